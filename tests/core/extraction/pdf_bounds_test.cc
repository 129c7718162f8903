// The PDF text layer's bounds on documents built in memory: a page is
// measured as the text library draws it, its content streams read as one,
// so a string opened in one stream and shown in the next counts whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugins/attachments/extract.h"

namespace zuvo::attachments {
namespace {

std::string pdf_with_contents(const std::vector<std::string>& streams) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
  std::string refs;
  for (size_t i = 0; i < streams.size(); ++i) refs += std::to_string(5 + i) + " 0 R ";
  objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
                 "/Contents [" + refs + "] >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const auto& s : streams)
    objs.push_back("<< /Length " + std::to_string(s.size()) + " >>\nstream\n" + s + "\nendstream");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t a : at) {
    std::string n = std::to_string(a);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

ExtractedText read(const std::string& pdf) {
  return extract_attachment_text("application/pdf", "a.pdf",
                                 ByteView(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()));
}

TEST(PdfTextBounds, AStringRunningAcrossContentStreamsCountsWhole) {
  const ExtractedText split = read(pdf_with_contents({"BT /F1 12 Tf 72 700 Td (Har", "bour) Tj ET"}));
  ASSERT_EQ(split.status, ExtractionStatus::Ok);
  EXPECT_NE(split.text.find("Harbour"), std::string::npos) << split.text;
  // Three million letters shown at once are past what a page may show.
  const ExtractedText huge =
      read(pdf_with_contents({"BT /F1 1 Tf 10 10 Td (", std::string(3 << 20, 'A') + ") Tj ET"}));
  EXPECT_EQ(huge.status, ExtractionStatus::Failed);
  EXPECT_EQ(huge.text, "");
}

}  // namespace
}  // namespace zuvo::attachments
