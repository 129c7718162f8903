// Classification, the record builder and the extractors by kind, with the
// PDF text layer checked against pdftotext's reading of the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/plugins/attachments/extract.h"
#include "tests/core/extraction/fixtures.h"

namespace zuvo::attachments {
namespace {

using extraction_test::docx_of;
using extraction_test::pdf_of;
using extraction_test::xlsx_of;

// Tables of cases drive the attachment extractors through their public calls and compare kind,
// status, source, text and count. Inputs are literals or documents from the fixture builders,
// passed through view as a pointer and a length, so zero bytes inside a ZIP or PDF do not end
// them. The tests share no state; the one file written to disk, a PDF for the pdftotext process,
// is removed by the test that wrote it.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A recognised type wins over the name and is matched without regard to case, outer blanks or
// parameters. Otherwise the extension decides, or the whole name if it has no dot: image/gif with
// "anim" is Unsupported, while the same type with "scan.JPEG" is an Image.
TEST(ExtractionKinds, ByTypeThenName) {
  using K = ExtractionKind;
  struct Case {
    const char* type;
    const char* name;
    K kind;
  } cases[] = {
      {"Text/Plain; charset=utf-8", "", K::Text},
      {"  application/PDF ", "", K::Pdf},
      {"application/octet-stream", "Report.DOCX", K::Docx},
      {"application/octet-stream", "notes.Markdown", K::Text},
      {"application/x-unknown", "pdf", K::Pdf},
      {"text/html", "page.bin", K::Text},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "a.bin", K::Xlsx},
      {"application/octet-stream", "Tally.XLSX", K::Xlsx},
      {"image/gif", "anim", K::Unsupported},
      {"image/gif", "scan.JPEG", K::Image},
      {"IMAGE/WEBP", "", K::Image},
      {"", "log", K::Text},
      {"audio/wav", "Voice note.wav", K::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(extraction_kind_for(c.type, c.name), c.kind) << c.type << " " << c.name;
}

TEST(ExtractionRecord, NormalisesCountsAndCuts) {
  auto spaces = normalize_extracted_text(" \n\t \u3000\n", ExtractionSource::Text);
  EXPECT_EQ(spaces.status, ExtractionStatus::Empty);
  EXPECT_EQ(spaces.text, "");
  // The count is of characters, not bytes, and is taken before blanks are dropped: two spaces, two
  // newlines, a tab and U+3000 make 6, though the text comes out empty.
  EXPECT_EQ(spaces.char_count, 6u);

  auto accent = normalize_extracted_text("e\u0301", ExtractionSource::Docx);
  EXPECT_EQ(accent.text, "\u00e9");
  // The letter and its combining accent are composed into one character before counting, so two
  // code points give a count of 1.
  EXPECT_EQ(accent.char_count, 1u);
  EXPECT_EQ(accent.source_format, ExtractionSource::Docx);

  auto big = normalize_extracted_text(std::string(2'000'000, 'a'), ExtractionSource::Text);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.text.size(), 1'048'576u);
  // Truncation shortens the text but not the count, which still tells the full length of the
  // input.
  EXPECT_EQ(big.char_count, 2'000'000u);

  auto exact = normalize_extracted_text(std::string(1'048'576, 'a'), ExtractionSource::Text);
  // The limit of 1,048,576 bytes is inclusive: a text of exactly that size is not marked as cut.
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.text.size(), 1'048'576u);

  // A three-byte character starting at byte 1,048,574 is left out whole.
  auto straddle = normalize_extracted_text(std::string(1'048'574, 'a') + "\u20ac" + "tail", ExtractionSource::Text);
  EXPECT_TRUE(straddle.truncated);
  // The euro sign would fill bytes 1,048,574 to 1,048,576, one past the last index that fits, so
  // the cut falls back to its first byte.
  EXPECT_EQ(straddle.text.size(), 1'048'574u);
}

TEST(ExtractionEntries, EachKindToItsStatus) {
  const std::string docx = docx_of("<w:p><w:r><w:t>Quarterly harbour report</w:t></w:r></w:p>");
  // Cells B1 and A2 are absent. The expected text "1\ttern\npuffin\n" shows that such gaps add no
  // tab: A1 and C1 are parted by a single one, and B2 starts its line. C1 holds 0, the position of
  // "tern" among the shared strings.
  const std::string xlsx = xlsx_of("<si><t>tern</t></si>",
                                   "<row><c r=\"A1\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>0</v></c></row>"
                                   "<row><c r=\"B2\" t=\"inlineStr\"><is><t>puffin</t></is></c></row>");
  struct Case {
    const char* type;
    const char* name;
    std::string bytes;
    // Both columns agree in every row: the bare PNG signature and the PDF holding only an image
    // are Unsupported by either call.
    ExtractionStatus with_ocr;
    ExtractionStatus without_ocr;
    ExtractionSource source;
    // Null skips the text comparison, as for the PDF with a text layer, whose exact spacing is not
    // pinned here. An empty string is still compared.
    const char* text;
  } cases[] = {
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "r.docx", docx,
       ExtractionStatus::Ok, ExtractionStatus::Ok, ExtractionSource::Docx, "Quarterly harbour report\n"},
      {"application/octet-stream", "broken.docx", "PK not really", ExtractionStatus::Failed,
       ExtractionStatus::Failed, ExtractionSource::Docx, ""},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "s.xlsx", xlsx, ExtractionStatus::Ok,
       ExtractionStatus::Ok, ExtractionSource::Other, "1\ttern\npuffin\n"},
      {"application/octet-stream", "broken.xlsx", "PK not really", ExtractionStatus::Failed,
       ExtractionStatus::Failed, ExtractionSource::Other, ""},
      {"text/plain", "a.txt", "bad \xff byte", ExtractionStatus::Ok, ExtractionStatus::Ok, ExtractionSource::Text,
       "bad \uFFFD byte"},
      {"image/png", "p.png", "\x89PNG\r\n\x1a\n", ExtractionStatus::Unsupported, ExtractionStatus::Unsupported,
       ExtractionSource::Image, ""},
      {"application/pdf", "a.pdf", pdf_of({"Lantern inventory", "second line"}), ExtractionStatus::Ok,
       ExtractionStatus::Ok, ExtractionSource::Pdf, nullptr},
      {"application/pdf", "scan.pdf", pdf_of({}), ExtractionStatus::Unsupported, ExtractionStatus::Unsupported,
       ExtractionSource::Pdf, ""},
      {"application/pdf", "junk.pdf", "%PDF-1.7 not a document", ExtractionStatus::Failed, ExtractionStatus::Failed,
       ExtractionSource::Pdf, ""},
  };
  for (const auto& c : cases) {
    for (bool ocr : {true, false}) {
      ExtractedText t = ocr ? extract_attachment_text_with_ocr(c.type, c.name, view(c.bytes))
                            : extract_attachment_text(c.type, c.name, view(c.bytes));
      EXPECT_EQ(t.status, ocr ? c.with_ocr : c.without_ocr) << c.name << " ocr " << ocr;
      EXPECT_EQ(t.source_format, c.source) << c.name;
      EXPECT_FALSE(t.model_digest);
      if (c.text) {
        EXPECT_EQ(t.text, c.text) << c.name;
      }
      // No row here ends Empty, the status whose record can keep a count above zero, so whatever
      // is not Ok must count 0.
      if (t.status != ExtractionStatus::Ok) {
        EXPECT_EQ(t.char_count, 0u) << c.name;
      }
    }
  }
}

// Splits at whitespace and puts one space after each word, so line breaks and the form feed
// pdftotext puts after a page do not affect the comparison. Input of blanks alone gives an empty
// string.
std::string words_of(const std::string& s) {
  std::istringstream in(s);
  std::string w, out;
  while (in >> w) out += w + " ";
  return out;
}

TEST(ExtractionEntries, PdfTextLayerReadsAsPdftotextDoes) {
  // Balanced parentheses may stand unescaped in a PDF string, which lets this line pass through
  // pdf_of as it is.
  const std::string pdf = pdf_of({"The keeper logs (weather) daily", "Tide tables follow"});
  // The process id keeps test processes running side by side from writing the same file.
  const auto path = std::filesystem::temp_directory_path() / ("zuvo-pdf-" + std::to_string(::getpid()) + ".pdf");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before pdftotext opens it.
  std::ofstream(path, std::ios::binary) << pdf;
  std::string reference;
  if (FILE* p = ::popen(("pdftotext -q " + path.string() + " -").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) reference.append(buf, n);
    ::pclose(p);
  }
  // Removed before the first ASSERT, which would leave the test at once and the file behind.
  std::filesystem::remove(path);
  // If pdftotext is not installed, the shell started by popen prints nothing to the pipe, and the
  // test stops here instead of comparing against nothing.
  ASSERT_FALSE(words_of(reference).empty());
  ExtractedText t = extract_attachment_text("application/pdf", "", view(pdf));
  ASSERT_EQ(t.status, ExtractionStatus::Ok);
  EXPECT_EQ(words_of(t.text), words_of(reference));
}

TEST(ExtractionEphemeral, NameTypeAndStatus) {
  struct Case {
    // Outer blanks are trimmed from the name; one that is absent or all blank becomes "Untitled".
    std::optional<std::string_view> name;
    std::string bytes;
    const char* out_name;
    const char* status;
    const char* text;
    // Checked only where text is set. A blank file keeps its count: two spaces, a newline and a
    // space give 4 with status "empty".
    uint32_t count;
  } cases[] = {
      {std::nullopt, "plain words", "Untitled", "unsupported", "", 0},  // no type, no extension
      {"   ", "plain words", "Untitled", "unsupported", "", 0},
      {"  memo.txt ", "plain words", "memo.txt", "ok", "plain words", 11},
      {"blank.txt", "  \n ", "blank.txt", "empty", "", 4},
      {"x.bin", pdf_of({"Ferry times"}), "x.bin", "ok", nullptr, 0},  // a PDF by its bytes
      {"photo", "\x89PNG\r\n\x1a\nrest", "photo", "unsupported", "", 0},
  };
  for (const auto& c : cases) {
    // No content type is passed, so the name and the bytes alone decide how the file is read.
    EphemeralExtraction e = extract_ephemeral_file(c.name, view(c.bytes));
    EXPECT_EQ(e.name, c.out_name);
    EXPECT_EQ(e.status, c.status) << c.out_name;
    if (c.text) {
      EXPECT_EQ(e.text, c.text) << c.out_name;
      EXPECT_EQ(e.char_count, c.count) << c.out_name;
    } else {
      EXPECT_NE(e.text.find("Ferry"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zuvo::attachments
