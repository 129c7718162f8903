// Small files the extraction tests build in memory: a ZIP archive of stored
// entries and a one-page PDF with or without a text layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zuvo::extraction_test {

// Files are put together as strings, byte by byte, without an archive or PDF library. zip_of lays
// out archives for docx_of and xlsx_of, and pdf_of_objects lays out the PDF for pdf_of. Both
// writers note where a part starts before appending it, because the directory or table near the
// end points back by absolute offset; bytes inserted later would break those offsets. crc32
// supplies the checksum that zip_of stores in both headers of an entry.
inline uint32_t crc32(const std::string& s) {
  // Built on the first call and reused by later ones.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end gives an empty entry the checksum 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as ZIP requires, and bits above the sixteenth are dropped. Through put32,
// 0x04034b50 comes out as 50 4B 03 04, the "PK" signature.
inline void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// Entries stored without compression, in the order given.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is written, since the directory must point at the header and
    // not at the data.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data), size = static_cast<uint32_t>(data.size());
    put32(out, 0x04034b50); put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
    // The size goes in twice, as compressed and uncompressed length, which are equal for stored
    // data.
    put32(out, crc); put32(out, size); put32(out, size); put16(out, static_cast<uint32_t>(name.size())); put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014b50); put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0);
    put16(central, 0); put16(central, 0); put32(central, crc); put32(central, size); put32(central, size);
    put16(central, static_cast<uint32_t>(name.size())); put16(central, 0); put16(central, 0); put16(central, 0);
    put16(central, 0); put32(central, 0); put32(central, offset);
    central += name;
  }
  const uint32_t central_at = static_cast<uint32_t>(out.size());
  out += central;
  // This record is 22 bytes with no comment after it, so it starts at the archive's size minus 22.
  // The entry count is written twice, at offsets 8 and 10, in 16 bits each, so 65,535 entries are
  // the most it can state.
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size())); put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size())); put32(out, central_at); put16(out, 0);
  return out;
}

inline std::string docx_of(const std::string& body) {
  return zip_of({{"word/document.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                  "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                      body + "</w:body></w:document>"}});
}

// The shared strings part is left out when empty. A cell with t="s" names its string by position
// from 0, in the order of the <si> elements.
inline std::string xlsx_of(const std::string& shared, const std::string& sheet_data,
                           const std::string& sheet_name = "xl/worksheets/sheet1.xml") {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!shared.empty()) entries.push_back({"xl/sharedStrings.xml", "<sst>" + shared + "</sst>"});
  entries.push_back({sheet_name, "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"});
  return zip_of(entries);
}

// A PDF file of objects 1.. in order, object 1 the catalog, with its
// cross-reference table.
inline std::string pdf_of_objects(const std::vector<std::string>& objs) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // One more than the objects given, for the free entry of object 0 that heads the table.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    std::string n = std::to_string(o);
    // Each entry must be exactly 20 bytes, as readers find them by multiplication; hence the zero
    // padding and the space before the newline. Object 1 follows the 9-byte header, so its entry
    // starts 0000000009.
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// One page of text lines in Helvetica; no lines gives a page with a grey
// image and no text (a scan).
inline std::string pdf_of(const std::vector<std::string>& lines) {
  std::vector<std::string> objs;
  // The order of the pushes fixes the object numbers: 3 is the page, 4 its content, and 5 the font
  // or the image the page names.
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  std::string content;
  if (lines.empty()) {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im1 5 0 R >> >> "
                   "/Contents 4 0 R >>");
    content = "q 100 0 0 100 0 0 cm /Im1 Do Q";
  } else {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                   "/Contents 4 0 R >>");
    content = "BT /F1 12 Tf 72 720 Td 14 TL";
    // T* moves down by the 14 points set with TL. The text is inserted unescaped, so its
    // parentheses must balance.
    for (const auto& l : lines) content += " (" + l + ") Tj T*";
    content += " ET";
  }
  // The length covers the content alone, not the newline before endstream.
  objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  if (lines.empty()) {
    // One byte for each of 100 x 100 pixels, matching the width, height and 8 bits declared below.
    const std::string pixels(100 * 100, '\x80');
    objs.push_back("<< /Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray "
                   "/BitsPerComponent 8 /Length " + std::to_string(pixels.size()) + " >>\nstream\n" + pixels +
                   "\nendstream");
  } else {
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  }
  return pdf_of_objects(objs);
}

}  // namespace zuvo::extraction_test
