// The document readers' bounds on the shape of a file, on documents built in
// memory: a page tree nested deeper or naming more pages than is read, an
// archive listing more entries than is read, and scanned pages whose images
// together inflate past the document's image bound. Each ends in its
// failure, and a document just within each bound reads as before.
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/attachments/doc_text.h"
#include "core/plugins/attachments/extract.h"
#include "tests/core/extraction/fixtures.h"

namespace zuvo::attachments {
namespace {

using extraction_test::pdf_of_objects;

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A chain of `depth` page-tree nodes above one page of text; with `loop`
// the deepest node also names the top one among its kids.
std::string page_chain(size_t depth, bool loop = false) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>"};
  for (size_t level = 0; level < depth; ++level) {
    const size_t n = 2 + level;
    std::string kids = std::to_string(n + 1) + " 0 R";
    if (loop && level + 1 == depth) kids += " 2 0 R";
    objs.push_back("<< /Type /Pages" + (level ? " /Parent " + std::to_string(n - 1) + " 0 R" : std::string()) +
                   " /Kids [" + kids + "] /Count 1 >>");
  }
  const size_t page = depth + 2;
  objs.push_back("<< /Type /Page /Parent " + std::to_string(page - 1) +
                 " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(page + 2) +
                 " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
  const std::string body = "BT /F1 12 Tf 72 700 Td (Harbour) Tj ET";
  objs.push_back("<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return pdf_of_objects(objs);
}

// One page of text named `times` times by the one page-tree node.
std::string page_named(size_t times) {
  std::string kids;
  for (size_t i = 0; i < times; ++i) kids += "3 0 R ";
  const std::string body = "BT /F1 12 Tf 72 700 Td (Harbour) Tj ET";
  return pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(times) + " >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
                         ">> /Contents 4 0 R >>",
                         "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream",
                         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

TEST(PdfPageTreeBounds, ATreeNestedTooDeeplyOrNamingTooManyPagesIsRefusedBeforeItIsWalked) {
  struct Case {
    const char* what;
    std::string pdf;
    std::optional<PdfTextFailure> failure;  // none: the page's text is read
  } cases[] = {
      {"a tree of ordinary depth", page_chain(6), std::nullopt},
      {"1024 levels", page_chain(1024), std::nullopt},
      {"1025 levels", page_chain(1025), PdfTextFailure::PagesTooDeep},
      // The PDF library's walk of this one ran out of stack.
      {"30000 levels", page_chain(30000), PdfTextFailure::PagesTooDeep},
      {"a loop through the top", page_chain(40, true), PdfTextFailure::Load},
      {"one page named three times", page_named(3), std::nullopt},
      {"one page named 262,145 times", page_named(262145), PdfTextFailure::TooManyPages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = read_pdf_text(view(c.pdf), 1 << 20);
    size_t images = 0;
    const auto scanned = read_pdf_page_images(
        view(c.pdf), 50, 1, [&](const PdfPageImage&) { ++images; }, [] { return false; });
    if (c.failure) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), *c.failure);
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error(), *c.failure);
      EXPECT_EQ(extract_attachment_text("application/pdf", "a.pdf", view(c.pdf)).status, ExtractionStatus::Failed);
    } else {
      ASSERT_TRUE(text) << static_cast<int>(text.error());
      EXPECT_NE(text->find("Harbour"), std::string::npos) << *text;
      EXPECT_TRUE(scanned);
    }
    EXPECT_EQ(images, 0u);
  }
}

TEST(PdfPageTreeBounds, EachRefusalHasASentence) {
  for (PdfTextFailure f : {PdfTextFailure::Load, PdfTextFailure::Text, PdfTextFailure::TooLarge,
                           PdfTextFailure::PagesTooDeep, PdfTextFailure::TooManyPages}) {
    const std::string sentence = pdf_text_failure_message(f);
    EXPECT_TRUE(sentence.starts_with("The ")) << sentence;
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
  }
  EXPECT_STRNE(pdf_text_failure_message(PdfTextFailure::PagesTooDeep),
               pdf_text_failure_message(PdfTextFailure::TooManyPages));
  EXPECT_STRNE(zip_read_failure_message(ZipReadFailure::TooManyEntries), zip_read_failure_message(ZipReadFailure::Open));
}

// "Ez" and "FY" hash alike in the ZIP library's table of names, and so do
// all names made of them block for block.
std::string colliding_name(uint32_t bits) {
  std::string name;
  for (int i = 0; i < 16; ++i) name += (bits >> i) & 1 ? "Ez" : "FY";
  return name;
}

// A word-processing document with `others` more empty entries.
std::string docx_among(size_t others, bool colliding) {
  std::vector<std::pair<std::string, std::string>> entries{
      {"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>Harbour</w:t></w:r></w:p></w:body></w:document>"}};
  for (size_t i = 0; i < others; ++i)
    entries.push_back({colliding ? colliding_name(static_cast<uint32_t>(i)) : "media/" + std::to_string(i), ""});
  return extraction_test::zip_of(entries);
}

TEST(OfficeArchiveBounds, AnArchiveListingMoreEntriesThanAreReadIsRefusedBeforeItIsOpened) {
  struct Case {
    const char* what;
    std::string zip;
    bool read;
  } cases[] = {
      {"8192 entries", docx_among(8191, false), true},
      {"8192 entries, names sharing a hash", docx_among(8191, true), true},
      {"8193 entries", docx_among(8192, false), false},
      // Half a minute an opening in the ZIP library.
      {"65,535 entries, names sharing a hash", docx_among(65534, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = read_zip_entries(view(c.zip), {"word/document.xml", "[Content_Types].xml"}, 4096);
    const auto text = read_docx_text(view(c.zip));
    if (c.read) {
      ASSERT_TRUE(entries);
      ASSERT_EQ(entries->size(), 2u);
      ASSERT_TRUE((*entries)[0]);
      EXPECT_NE((*entries)[0]->find("Harbour"), std::string::npos);
      ASSERT_FALSE((*entries)[1]);
      EXPECT_EQ((*entries)[1].error(), ZipReadFailure::NoEntry);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, "Harbour\n");
    } else {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error(), ZipReadFailure::TooManyEntries);
      EXPECT_FALSE(text);
      EXPECT_EQ(extract_attachment_text("", "a.docx", view(c.zip)).status, ExtractionStatus::Failed);
    }
  }
}

// The count the archive's directory gives is what is bounded, whichever of
// its two counts (this disk's, all disks') says more.
TEST(OfficeArchiveBounds, EitherCountOfTheDirectoryIsBounded) {
  const std::string zip = docx_among(8191, false);
  const size_t end = zip.size() - 22;
  for (size_t field : {end + 8, end + 10}) {
    SCOPED_TRACE(field - end);
    std::string claimed = zip;
    claimed[field] = '\x01';
    claimed[field + 1] = '\x20';  // 8193
    const auto entries = read_zip_entries(view(claimed), {"word/document.xml"}, 4096);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), ZipReadFailure::TooManyEntries);
  }
}

// `rows` rows of `row_bytes` zero bytes, deflated.
std::string blank_pixels(size_t row_bytes, uint32_t rows) {
  const std::string row(row_bytes, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::string out(1 << 20, '\0');
  size_t used = 0;
  for (uint32_t r = 0; r <= rows; ++r) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = r < rows ? static_cast<uInt>(row.size()) : 0;
    const int flush = r < rows ? Z_NO_FLUSH : Z_FINISH;
    do {
      if (out.size() - used < 65536) out.resize(out.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(out.size() - used);
      deflate(&z, flush);
      used = out.size() - z.avail_out;
    } while (z.avail_in > 0 || (flush == Z_FINISH && z.avail_out == 0));
  }
  deflateEnd(&z);
  out.resize(used);
  return out;
}

// RGB pixels of side x side, all zero, deflated.
std::string blank_rgb(uint32_t side) { return blank_pixels(size_t(side) * 3, side); }

// One page naming `images` distinct copies of the deflated image `blank`
// of side x side.
std::string scanned_page(size_t images, uint32_t side, const std::string& blank) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
  std::string names;
  for (size_t i = 0; i < images; ++i) names += "/Im" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R ";
  objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << " + names +
                 ">> >> /Contents 4 0 R >>");
  objs.push_back("<< /Length 0 >>\nstream\n\nendstream");
  for (size_t i = 0; i < images; ++i)
    objs.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                   std::to_string(side) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                   std::to_string(blank.size()) + " >>\nstream\n" + blank + "\nendstream");
  return pdf_of_objects(objs);
}

// Images of 28 million pixels inflate to 84 MB each: twelve fit in the
// document's 1 GiB, the thirteenth is not inflated.
TEST(PdfImageBounds, ImagesInflatingPastTheDocumentsBoundStopTheReading) {
  constexpr uint32_t kSide = 5291;
  struct Case {
    size_t images;
    size_t handed;
    bool whole;
  } cases[] = {{12, 12, true}, {13, 12, false}};
  const std::string blank = blank_rgb(kSide);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    const std::string pdf = scanned_page(c.images, kSide, blank);
    size_t handed = 0;
    bool blank = true;
    const auto read = read_pdf_page_images(
        view(pdf), 50, 96,
        [&](const PdfPageImage& img) {
          ++handed;
          EXPECT_EQ(img.kind, PdfPageImage::Kind::Rgb);
          EXPECT_EQ(img.bytes.size(), size_t(kSide) * kSide * 3);
          blank = blank && img.bytes.front() == 0 && img.bytes.back() == 0;
        },
        [] { return false; });
    EXPECT_EQ(handed, c.handed);
    EXPECT_TRUE(blank);
    EXPECT_EQ(static_cast<bool>(read), c.whole);
    if (!c.whole) {
      EXPECT_EQ(read.error(), PdfTextFailure::TooLarge);
    }
  }
}

// Scans up to the image decoder's limits are read whole (600 dpi pages
// among them); past a side of 20000 pixels, or an RGB image of more than
// 256 MiB, the image is skipped before it is inflated.
TEST(PdfImageBounds, PageImagesWithinTheDecodersLimitsAreHandedOver) {
  struct Case {
    const char* what;
    uint32_t width, height;
    bool grey;
    bool handed;
  } cases[] = {
      {"600 dpi A4, grey", 4960, 7016, true, true},
      {"600 dpi letter, RGB", 5100, 6600, false, true},
      {"a side past 20000", 20001, 200, true, false},
      {"an RGB image past 256 MiB", 10000, 9000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t channels = c.grey ? 1 : 3;
    const std::string blank = blank_pixels(size_t(c.width) * channels, c.height);
    const std::string pdf = pdf_of_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> "
         "/Contents 4 0 R >>",
         "<< /Length 0 >>\nstream\n\nendstream",
         "<< /Type /XObject /Subtype /Image /Width " + std::to_string(c.width) + " /Height " +
             std::to_string(c.height) + " /ColorSpace " + (c.grey ? "/DeviceGray" : "/DeviceRGB") +
             " /BitsPerComponent 8 /Filter /FlateDecode /Length " + std::to_string(blank.size()) + " >>\nstream\n" +
             blank + "\nendstream"});
    std::vector<std::pair<uint32_t, uint32_t>> handed;
    const auto read = read_pdf_page_images(
        view(pdf), 50, 96,
        [&](const PdfPageImage& img) {
          handed.emplace_back(img.width, img.height);
          EXPECT_EQ(img.bytes.size(), size_t(c.width) * c.height * channels);
        },
        [] { return false; });
    EXPECT_TRUE(read);
    EXPECT_EQ(handed.size(), c.handed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zuvo::attachments
