// The PDF text layer's bounds on documents built in memory: a page is
// measured as the text library draws it, its content streams read as one,
// so a string opened in one stream and shown in the next counts whole. A
// page past a bound gives no text (a document of that page alone reads as a
// scan, "unsupported" without OCR); the document's other pages still do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugins/attachments/extract.h"
#include "tests/core/extraction/fixtures.h"

namespace zuvo::attachments {
namespace {

// One page drawing `streams` in `resources`, with `extra` objects numbered
// from 5 + streams.size().
std::string pdf_page(const std::vector<std::string>& streams, const std::string& resources = "/Font << /F1 4 0 R >>",
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
  std::string refs;
  for (size_t i = 0; i < streams.size(); ++i) refs += std::to_string(5 + i) + " 0 R ";
  objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << " + resources +
                 " >> /Contents [" + refs + "] >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const auto& s : streams)
    objs.push_back("<< /Length " + std::to_string(s.size()) + " >>\nstream\n" + s + "\nendstream");
  objs.insert(objs.end(), extra.begin(), extra.end());
  return extraction_test::pdf_of_objects(objs);
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr ExtractionStatus kPastABound = ExtractionStatus::Unsupported;

ExtractedText read(const std::string& pdf) {
  return extract_attachment_text("application/pdf", "a.pdf",
                                 ByteView(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()));
}

TEST(PdfTextBounds, AStringRunningAcrossContentStreamsCountsWhole) {
  const ExtractedText split = read(pdf_page({"BT /F1 12 Tf 72 700 Td (Har", "bour) Tj ET"}));
  ASSERT_EQ(split.status, ExtractionStatus::Ok);
  EXPECT_NE(split.text.find("Harbour"), std::string::npos) << split.text;
  // Three million letters shown at once are past what a page may show.
  const ExtractedText huge =
      read(pdf_page({"BT /F1 1 Tf 10 10 Td (", std::string(3 << 20, 'A') + ") Tj ET"}));
  EXPECT_EQ(huge.status, kPastABound);
  EXPECT_EQ(huge.text, "");
}

// The text library files each word into its line in order, searching from
// the line's start: words drawn back and forth cost the square of their
// number, so a page shows a bounded number of them.
TEST(PdfTextBounds, WordsShownBackAndForthAreBounded) {
  const std::string back_and_forth = "(left) Tj 300 0 Td (right) Tj -300 0 Td ";
  struct Case {
    size_t times;
    ExtractionStatus status;
  } cases[] = {{500, ExtractionStatus::Ok}, {3000, kPastABound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times);
    const ExtractedText t = read(pdf_page({"BT /F1 10 Tf 72 700 Td " + repeat(back_and_forth, c.times) + "ET"}));
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.text.find("right") != std::string::npos, c.status == ExtractionStatus::Ok) << t.text.substr(0, 80);
  }
}

// Each drawing of a form with resources of its own makes that form's fonts
// anew, and the text library searches every font it has met at each change
// of font: such drawings are counted, drawings in the page's fonts are not.
TEST(PdfTextBounds, AFormWithItsOwnFontsCountsEachDrawing) {
  const std::string own = "/Resources << /Font << /F1 4 0 R >> >> ";
  auto form = [](const std::string& resources) {
    const std::string body = "BT /F1 10 Tf 72 700 Td (Hi) Tj ET";
    return "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources + "/Length " +
           std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
  };
  struct Case {
    const char* what;
    std::string resources;
    size_t times;
    ExtractionStatus status;
  } cases[] = {
      {"its own fonts, drawn 100 times", own, 100, ExtractionStatus::Ok},
      {"its own fonts, drawn 2000 times", own, 2000, kPastABound},
      {"the page's fonts, drawn 2000 times", "", 2000, ExtractionStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExtractedText t =
        read(pdf_page({repeat("/X Do ", c.times)}, "/Font << /F1 4 0 R >> /XObject << /X 6 0 R >>", {form(c.resources)}));
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.text.find("Hi") != std::string::npos, c.status == ExtractionStatus::Ok);
  }
}

// Drawing a form costs the text library a state and a lookup however little
// the form holds, so drawings are counted even of a form that shows nothing.
TEST(PdfTextBounds, DrawingsOfAnEmptyFormAreCounted) {
  const std::string body = "0 0 m 1 1 l S";
  const std::string form = "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Length " +
                           std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
  struct Case {
    size_t times;
    ExtractionStatus status;
  } cases[] = {{15000, ExtractionStatus::Ok}, {25000, kPastABound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times);
    const ExtractedText t = read(pdf_page({"BT /F1 12 Tf 72 700 Td (Harbour) Tj ET", repeat("/X Do ", c.times)},
                                          "/Font << /F1 4 0 R >> /XObject << /X 7 0 R >>", {form}));
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.text.find("Harbour") != std::string::npos, c.status == ExtractionStatus::Ok);
  }
}

// Making a font reads its embedded file whole, and the text library makes
// each font of the resources it draws in: one file named by many fonts is
// read as often.
TEST(PdfTextBounds, AFontsFileIsCountedEachTimeTheFontIsMade) {
  const std::string file(1 << 20, ' ');
  const std::vector<std::string> objs{
      "<< /Type /Font /Subtype /Type1 /BaseFont /Lamp /FontDescriptor 7 0 R >>",
      "<< /Type /FontDescriptor /FontName /Lamp /Flags 32 /FontBBox [0 0 1 1] /ItalicAngle 0 /Ascent 1 /Descent 0 "
      "/CapHeight 1 /StemV 1 /FontFile 8 0 R >>",
      "<< /Length " + std::to_string(file.size()) + " >>\nstream\n" + file + "\nendstream"};
  struct Case {
    size_t fonts;
    ExtractionStatus status;
  } cases[] = {{8, ExtractionStatus::Ok}, {100, kPastABound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fonts);
    std::string fonts = "/F1 4 0 R";
    for (size_t i = 0; i < c.fonts; ++i) fonts += " /L" + std::to_string(i) + " 6 0 R";
    const ExtractedText t = read(pdf_page({"BT /F1 10 Tf 72 700 Td (Lamp room) Tj ET"}, "/Font << " + fonts + " >>", objs));
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.text.find("Lamp room") != std::string::npos, c.status == ExtractionStatus::Ok);
  }
}

TEST(PdfTextBounds, APagePastABoundIsSkippedAndTheOthersRead) {
  const std::vector<std::string> pages{"BT /F1 12 Tf 72 700 Td (Harbour) Tj ET",
                                       "BT /F1 1 Tf 10 10 Td (" + std::string(3 << 20, 'A') + ") Tj ET",
                                       "BT /F1 12 Tf 72 700 Td (Lighthouse) Tj ET"};
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>",
                                "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R] /Count 3 >>",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (size_t i = 0; i < pages.size(); ++i)
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(7 + i) + " 0 R >>");
  for (const auto& p : pages)
    objs.push_back("<< /Length " + std::to_string(p.size()) + " >>\nstream\n" + p + "\nendstream");
  const ExtractedText t = read(extraction_test::pdf_of_objects(objs));
  ASSERT_EQ(t.status, ExtractionStatus::Ok);
  EXPECT_NE(t.text.find("Harbour"), std::string::npos) << t.text;
  EXPECT_NE(t.text.find("Lighthouse"), std::string::npos) << t.text;
  EXPECT_EQ(t.text.find("AAAA"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::attachments
