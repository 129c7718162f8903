// A plain PDF of N pages, each forty lines of Times text in its own content
// stream, for the benchmarks over large documents.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pdf_bench {

// Builds the whole file in memory from numbered objects: four shared ones come first, then a page
// object and its content stream for each page, and after them the xref table of byte offsets and
// the trailer. Entry objs[i] is written as object i + 1, so the references inside the strings
// depend on the order of the pushes. two_hundred_pages() builds one such document on its first
// call and hands out that same copy afterwards.
inline std::vector<std::uint8_t> document(int pages) {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
                                   "<< /Font << /F1 3 0 R >> >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    // Page i is object 5 + 2 * i and its stream the next one: the first page is 5 with stream 6.
    const int page = static_cast<int>(objs.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 4 0 R /Contents " +
                   std::to_string(page + 1) + " 0 R >>");
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += "BT /F1 11 Tf 72 " + std::to_string(740 - line * 16) + " Td (Line " + std::to_string(line) +
              " of page " + std::to_string(i + 1) + ", some ordinary words of a note) Tj ET\n";
    objs.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  // Filled in last, as kids is complete only now.
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // The format wants entries of exactly 20 bytes; the space before the newline makes up the
    // count.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

inline const std::vector<std::uint8_t>& two_hundred_pages() {
  static const auto doc = document(200);
  return doc;
}

}  // namespace pdf_bench
