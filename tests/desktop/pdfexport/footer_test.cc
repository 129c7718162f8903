// The footer stamper on hand-written, cairo and qpdf-rewritten documents:
// what each page's contents and resources become, the layout numbers, the
// fitting and encoding of the title, and the refusals.
#include <gtest/gtest.h>

// qpdf 11 without the PointerHolder compatibility layer.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <dlfcn.h>

#include <cstring>
#include <regex>

#include "desktop/headless_driver.h"
#include "desktop/plugins/pdf_export/footer.h"
#include "desktop/pdfexport/pdf_fixtures.h"

namespace zuvo::desktop::pdf_export {
namespace {

namespace fs = std::filesystem;
using pdf_test::Bytes;

// The library reads the buffer in place: it lives as long as the document.
struct Loaded {
  // Held by pointer so that the address given to qpdf stays the same when a Loaded is returned or
  // moved. Members are destroyed in reverse order, so the handles go first, then the document,
  // then the buffer it reads from.
  std::unique_ptr<Bytes> bytes;
  std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
  std::vector<QPDFObjectHandle> pages;
};
Loaded load(Bytes b) {
  Loaded l;
  // The bytes must reach their final place on the heap before processMemoryFile takes the pointer.
  l.bytes = std::make_unique<Bytes>(std::move(b));
  l.pdf->setSuppressWarnings(true);
  l.pdf->processMemoryFile("out", reinterpret_cast<const char*>(l.bytes->data()), l.bytes->size());
  l.pages = l.pdf->getAllPages();
  return l;
}
std::string data_of(QPDFObjectHandle s) {
  // Decodes the stream's filters, so a compressed stream and a plain one with the same content
  // compare equal.
  auto buf = s.getStreamData(qpdf_dl_all);
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// The footer a page ended with, and the check that it wraps the page.
std::string footer_of(QPDFObjectHandle page) {
  // A stamped page's contents are an array: a stream with "q", the page's own streams, then the
  // footer, which begins with "Q". That pair restores the graphics state, so a colour or transform
  // the page leaves set does not reach the footer.
  QPDFObjectHandle c = page.getKey("/Contents");
  EXPECT_TRUE(c.isArray());
  // EXPECT does not end the function, so this return keeps the item lookups below within the
  // array. The caller then sees an empty footer and fails its own comparison.
  if (!c.isArray() || c.getArrayNItems() < 2) return {};
  EXPECT_EQ(data_of(c.getArrayItem(0)), "q\n");
  return data_of(c.getArrayItem(c.getArrayNItems() - 1));
}

// For inputs that have to be accepted. A refusal is recorded with its error name and yields empty
// bytes; tests about refusals call stamp_footer directly.
Bytes stamped(const Bytes& in, std::string_view title) {
  auto out = stamp_footer(in, title);
  EXPECT_TRUE(out.has_value()) << (out ? "" : footer_stamp_error_name(out.error()));
  return out ? *out : Bytes{};
}

// A temporary folder for the tests that pass files to outside programs such as qpdf and pdftotext.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = headless_test::make_root("pdf-footer"); }
  void TearDown() override { headless_test::remove_root(dir_); }
  // qpdf's own structural check of a written file.
  bool qpdf_check(const Bytes& b) {
    pdf_test::write_file(dir_ / "check.pdf", b);
    // Only exit status 0 counts. qpdf ends with 3 when it has just warnings, so a file that merely
    // draws warnings fails here, whereas qpdf_rewrite in the fixtures accepts that status.
    return std::system(("qpdf --check " + (dir_ / "check.pdf").string() + " >/dev/null 2>&1").c_str()) == 0;
  }
  fs::path dir_;
};

using FooterStamp = Scratch;

TEST_F(FooterStamp, WorkedExampleOnEveryPage) {
  Bytes out = stamped(pdf_test::pages_pdf(3), "Plan");
  ASSERT_TRUE(qpdf_check(out));
  Loaded l = load(out);
  ASSERT_EQ(l.pages.size(), 3u);
  // Traced for page 2 of 3 on a 612 pt wide sheet: the title starts at the 56.7 margin. The label
  // "2 / 3" is 17.514 wide at 9 pt, so it starts at 612 - 56.7 - 17.514 = 537.786, written as
  // 537.79.
  EXPECT_EQ(footer_of(l.pages[1]),
            "Q\nq\n0.42 0.42 0.39 rg\nBT\n/Ftr0 9 Tf\n56.7 28 Td\n(Plan) Tj\nET\n"
            "BT\n/Ftr0 9 Tf\n537.79 28 Td\n(2 / 3) Tj\nET\nQ\n");
  for (auto& page : l.pages) {
    QPDFObjectHandle contents = page.getKey("/Contents");
    // The opening stream, the page's single own stream and the footer; the next check finds the
    // page's text still in the middle.
    ASSERT_EQ(contents.getArrayNItems(), 3);
    EXPECT_NE(data_of(contents.getArrayItem(1)).find("(Page "), std::string::npos);
    QPDFObjectHandle font = page.getKey("/Resources").getKey("/Font").getKey("/Ftr0");
    EXPECT_EQ(font.getKey("/BaseFont").getName(), "/Helvetica");
    EXPECT_EQ(font.getKey("/Subtype").getName(), "/Type1");
    EXPECT_EQ(font.getKey("/Encoding").getName(), "/WinAnsiEncoding");
    // Helvetica is one of the standard 14 fonts, so it may be named without a descriptor or an
    // embedded font file.
    EXPECT_FALSE(font.hasKey("/FontDescriptor"));
    // The page's own font stays beside the footer's.
    EXPECT_TRUE(page.getKey("/Resources").getKey("/Font").hasKey("/F1"));
  }
  // One font object and one opening stream serve every page.
  EXPECT_EQ(l.pages[0].getKey("/Resources").getKey("/Font").getKey("/Ftr0").getObjGen(),
            l.pages[2].getKey("/Resources").getKey("/Font").getKey("/Ftr0").getObjGen());
  EXPECT_EQ(l.pages[0].getKey("/Contents").getArrayItem(0).getObjGen(),
            l.pages[2].getKey("/Contents").getArrayItem(0).getObjGen());
}

// The page's position on the sheet as a reader sees it.
TEST_F(FooterStamp, TextSitsWhereAReaderFindsIt) {
  Bytes out = stamped(pdf_test::pages_pdf(3), "Plan");
  pdf_test::write_file(dir_ / "plan.pdf", out);
  ASSERT_EQ(std::system(("pdftotext -f 2 -l 2 -bbox-layout " + (dir_ / "plan.pdf").string() + " " +
                         (dir_ / "plan.html").string())
                            .c_str()),
            0);
  std::ifstream in(dir_ / "plan.html");
  std::string html((std::istreambuf_iterator<char>(in)), {});
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  // Keyed by the word, so a repeated word keeps only its last box. On page 2 the "2" stands in
  // both the body and the label, which is why the checks use "3": it occurs once and ends the
  // label.
  std::map<std::string, std::array<double, 4>> boxes;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it)
    boxes[(*it)[5]] = {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])};
  ASSERT_TRUE(boxes.contains("Plan")) << html;
  ASSERT_TRUE(boxes.contains("3")) << html;
  EXPECT_NEAR(boxes["Plan"][0], 56.7, 0.3);
  EXPECT_NEAR(612 - boxes["3"][2], 56.7, 0.3);
  // Same line, its box reaching down to about the 28 pt baseline.
  EXPECT_NEAR(boxes["Plan"][3], boxes["3"][3], 0.01);
  // pdftotext measures y from the top of the sheet, so the distance from the bottom is 792 minus
  // yMax. The box also takes in the descenders below the baseline, hence the wider tolerance.
  EXPECT_NEAR(792 - boxes["Plan"][3], 28, 2.5);
}

TEST_F(FooterStamp, MediaBoxShapes) {
  // Inherited from the page-tree root, given upside down, or as references.
  const std::vector<std::string> inherited = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 300 400] >>",
      "<< /Type /Page /Parent 2 0 R >>"};
  Loaded a = load(stamped(pdf_test::make_pdf(inherited), "T"));
  // The page has no box of its own and takes 300 x 400 from its parent, so the label starts at 300
  // - 56.7 - 17.514 = 225.786.
  const double label_x = 300 - 56.7 - text_width("1 / 1");
  EXPECT_NE(footer_of(a.pages[0]).find(format_pdf_number(label_x) + " 28 Td\n(1 / 1)"), std::string::npos);

  Loaded b = load(stamped(pdf_test::pages_pdf(1, "[612 792 0 0]"), "T"));
  Loaded c = load(stamped(pdf_test::pages_pdf(1, "[0 0 612 792]"), "T"));
  // Opposite corners in either order describe the same sheet, so both footers must match to the
  // byte.
  EXPECT_EQ(footer_of(b.pages[0]), footer_of(c.pages[0]));

  Loaded d = load(stamped(pdf_test::pages_pdf(1, "[10 20 310.5 220]"), "T"));
  // The footer is placed from the box's lower left corner and not from the origin: 10 + 56.7 =
  // 66.7 across and 20 + 28 = 48 up.
  EXPECT_NE(footer_of(d.pages[0]).find("66.7 48 Td\n(T) Tj"), std::string::npos);

  // References at two levels: the page's box is object 4, and the third number inside that array
  // is object 5, which holds 612.
  const std::vector<std::string> by_reference = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox 4 0 R >>", "[0 0 5 0 R 792]", "612"};
  EXPECT_TRUE(stamp_footer(pdf_test::make_pdf(by_reference), "T").has_value());
}

TEST_F(FooterStamp, RefusesWhatItCannotStamp) {
  struct Case {
    const char* what;
    Bytes pdf;
    FooterStampError want;
  };
  // One broken trait per document, so the expected error can have only one cause. The boxes fail
  // through zero width, zero height, a missing number, an entry that is no number, and a box that
  // is absent from both the page and its parent.
  const std::vector<Case> cases = {
      {"zero width", pdf_test::pages_pdf(1, "[100 0 100 792]"), FooterStampError::PageGeometry},
      {"negative height after normalising is impossible; zero height", pdf_test::pages_pdf(1, "[0 5 612 5]"),
       FooterStampError::PageGeometry},
      {"three numbers", pdf_test::pages_pdf(1, "[0 0 612]"), FooterStampError::PageGeometry},
      {"a name in the box", pdf_test::pages_pdf(1, "[0 0 /W 792]"), FooterStampError::PageGeometry},
      {"no box anywhere",
       pdf_test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R >>"}),
       FooterStampError::PageGeometry},
      {"no pages", pdf_test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
       FooterStampError::NoPages},
      {"not a PDF", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, FooterStampError::Parse},
      {"empty", Bytes{}, FooterStampError::Parse},
  };
  for (const auto& c : cases) {
    auto out = stamp_footer(c.pdf, "T");
    // error() may be read only when there is no value, so an accepted document has to end the test
    // here.
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error(), c.want) << c.what << ": " << footer_stamp_error_name(out.error());
  }
  // A rewrite by qpdf of a document without pages is refused the same way.
  Bytes none = pdf_test::qpdf_rewrite(
      pdf_test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
      "--object-streams=generate", dir_);
  // qpdf_rewrite returns no bytes when the program fails, and empty input is refused as Parse.
  // Stopping here keeps a failed rewrite from looking like a wrong answer by the stamper.
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(stamp_footer(none, "T").error(), FooterStampError::NoPages);
}

// The module is opened by its full path and must carry the entry; what the
// loader refuses is an answer, never a crash.
TEST_F(FooterStamp, TheStamperModuleOpensOnlyWithItsEntry) {
  EXPECT_TRUE(open_stamper(fs::path(ZUVO_BIN_DIR) / kStamperModuleFile).has_value());
  auto missing = open_stamper(dir_ / "absent.so");
  ASSERT_FALSE(missing.has_value());
  // The message has to name the file that could not be opened.
  EXPECT_NE(missing.error().find("absent.so"), std::string::npos) << missing.error();
  // This file exists but is no shared library, so the loader itself has to refuse it.
  pdf_test::write_file(dir_ / "garbage.so", Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'});
  EXPECT_FALSE(open_stamper(dir_ / "garbage.so").has_value());
  // A real library without the entry: the C library this test runs on.
  Dl_info libc{};
  // dladdr finds the library that holds an address, which gives the C library's path without a
  // fixed file name. It returns 0 on failure, unlike most calls of its kind.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::strlen), &libc), 0);
  auto other = open_stamper(libc.dli_fname);
  ASSERT_FALSE(other.has_value());
  // The message names the entry, which tells this case apart from a library that did not load at
  // all.
  EXPECT_NE(other.error().find(kStamperEntryName), std::string::npos) << other.error();
}

// Object numbers follow list positions from 1: pages are 3 to 5, the resources shared by the first
// two are 6, the drawing streams 7 and 8, the inherited resources 9, the referenced contents array
// 10, the font 11 and the inherited font dictionary 12.
TEST_F(FooterStamp, ContentsAndResourcesForms) {
  // No contents; an array of two; fonts that already use Ftr0; two pages
  // sharing one resources object; inherited resources.
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] /Resources 9 0 R >>",
      "<< /Type /Page /Parent 2 0 R /Resources 6 0 R >>",
      "<< /Type /Page /Parent 2 0 R /Resources 6 0 R /Contents [7 0 R 8 0 R] >>",
      "<< /Type /Page /Parent 2 0 R /Contents 10 0 R >>",
      "<< /Font << /Ftr0 11 0 R /Ftr1 11 0 R >> /ProcSet [/PDF /Text] >>",
      pdf_test::stream("0 0 1 rg"),
      pdf_test::stream("10 10 50 50 re f"),
      "<< /Font 12 0 R >>",
      "[7 0 R]",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      "<< /F9 11 0 R >>",
  };
  Loaded l = load(stamped(pdf_test::make_pdf(objs), "T"));
  ASSERT_EQ(l.pages.size(), 3u);
  // With no contents of its own, the page has just the opening stream and the footer.
  EXPECT_EQ(l.pages[0].getKey("/Contents").getArrayNItems(), 2);
  // Ftr0 and Ftr1 are taken in this page's fonts, so the footer uses the next free number. Reusing
  // a taken name would change the font of the page's own text.
  EXPECT_NE(footer_of(l.pages[0]).find("/Ftr2 9 Tf"), std::string::npos);
  QPDFObjectHandle second = l.pages[1].getKey("/Contents");
  // Opening stream, the page's two streams in their old order, footer. The order matters because
  // the first sets the colour with which the second fills.
  ASSERT_EQ(second.getArrayNItems(), 4);
  EXPECT_EQ(data_of(second.getArrayItem(1)), "0 0 1 rg");
  EXPECT_EQ(data_of(second.getArrayItem(2)), "10 10 50 50 re f");
  // A reference to an array of contents gives its elements.
  QPDFObjectHandle third = l.pages[2].getKey("/Contents");
  ASSERT_EQ(third.getArrayNItems(), 3);
  EXPECT_EQ(data_of(third.getArrayItem(1)), "0 0 1 rg");
  // The name is chosen for each page: this one's fonts hold only F9, so Ftr0 is free although the
  // other two pages needed Ftr2.
  EXPECT_NE(footer_of(l.pages[2]).find("/Ftr0 9 Tf"), std::string::npos);
  // The shared resources were copied per page; the original keeps its fonts.
  QPDFObjectHandle r0 = l.pages[0].getKey("/Resources"), r1 = l.pages[1].getKey("/Resources");
  // A direct dictionary belongs to its page alone, so adding the footer font to one page cannot
  // alter another that referred to the same object.
  EXPECT_FALSE(r0.isIndirect());
  EXPECT_FALSE(r1.isIndirect());
  EXPECT_TRUE(r0.hasKey("/ProcSet"));
  EXPECT_TRUE(r1.getKey("/Font").hasKey("/Ftr2"));
  // Inherited resources must be carried over into the page's own dictionary. One holding only the
  // footer font would hide the parent's, and the page would lose F9.
  EXPECT_TRUE(l.pages[2].getKey("/Resources").getKey("/Font").hasKey("/F9"));
}

TEST_F(FooterStamp, PrintersAndRewrites) {
  struct Case {
    std::string what;
    Bytes pdf;
    size_t pages;
  };
  // The same drawing is used plain and rewritten. Object streams pack objects into compressed
  // streams, so those files cannot be read through a classic cross-reference table alone.
  const Bytes cairo = pdf_test::cairo_pdf(2);
  std::vector<Case> cases = {
      {"cairo", cairo, 2},
      {"cairo through object streams", pdf_test::qpdf_rewrite(cairo, "--object-streams=generate", dir_), 2},
      {"hand-written through object streams",
       pdf_test::qpdf_rewrite(pdf_test::pages_pdf(4), "--object-streams=generate", dir_), 4},
      {"qpdf linearised", pdf_test::qpdf_rewrite(pdf_test::pages_pdf(2), "--linearize", dir_), 2},
      {"qpdf with compressed streams", pdf_test::qpdf_rewrite(cairo, "--compress-streams=y --recompress-flate", dir_),
       2},
  };
  for (const auto& c : cases) {
    // An empty case means the qpdf program failed to produce the fixture, not that the stamper
    // refused it.
    ASSERT_FALSE(c.pdf.empty()) << c.what;
    // Parentheses delimit a PDF string and the backslash escapes, so this title would break the
    // footer's syntax if it were written as it is.
    Bytes out = stamped(c.pdf, "Quarterly (draft) \\ notes");
    ASSERT_TRUE(qpdf_check(out)) << c.what;
    Loaded l = load(out);
    ASSERT_EQ(l.pages.size(), c.pages) << c.what;
    // The last page's label shows the page count twice, for example "(4 / 4) Tj", so it checks the
    // numbering and the total together.
    const std::string label = "(" + std::to_string(c.pages) + " / " + std::to_string(c.pages) + ") Tj";
    EXPECT_NE(footer_of(l.pages.back()).find(label), std::string::npos) << c.what;
    EXPECT_NE(footer_of(l.pages[0]).find("(Quarterly \\(draft\\) \\\\ notes) Tj"), std::string::npos) << c.what;
  }
  // Stamping cairo's pages keeps their drawing intact beneath the footer.
  Loaded original = load(cairo);
  Loaded after = load(stamped(cairo, "Cairo"));
  for (size_t i = 0; i < 2; ++i) {
    QPDFObjectHandle was = original.pages[i].getKey("/Contents");
    QPDFObjectHandle now = after.pages[i].getKey("/Contents");
    ASSERT_EQ(now.getArrayNItems(), 3);
    // Both sides are decoded first, so what is compared is the drawing operators and not how they
    // were compressed.
    EXPECT_EQ(data_of(now.getArrayItem(1)), data_of(was.isArray() ? was.getArrayItem(0) : was));
  }
  pdf_test::write_file(dir_ / "cairo.pdf", stamped(cairo, "Cairo"));
  ASSERT_EQ(std::system(("pdftotext " + (dir_ / "cairo.pdf").string() + " " + (dir_ / "cairo.txt").string()).c_str()),
            0);
  std::ifstream in(dir_ / "cairo.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("2/2"), std::string::npos) << text;
}

// A page whose Contents is a stream written inside its dictionary is not
// PDF syntax; the library either reads something stampable or gives up, and
// either way nothing half-stamped comes out.
TEST_F(FooterStamp, InlineContentsStreamIsStampedOrRefused) {
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents << /Length 8 >>\nstream\n0 0 1 rg\n"
      "endstream >>"};
  auto out = stamp_footer(pdf_test::make_pdf(objs), "T");
  if (out) {
    ASSERT_TRUE(qpdf_check(*out));
    Loaded l = load(*out);
    EXPECT_NE(footer_of(l.pages[0]).find("(1 / 1) Tj"), std::string::npos);
  } else {
    // A refusal has to come before the writing stage, so Save is the one error that does not
    // count.
    EXPECT_NE(out.error(), FooterStampError::Save);
  }
}

TEST(FooterText, TitleFittingAndTheLabel) {
  // Untitled for nothing or only white space (a no-break space included).
  for (std::string_view t : {"", "   ", "\xC2\xA0\t"}) {
    // Each of these titles is expected to be stamped, so the result is dereferenced without a
    // check.
    Loaded l = load(*stamp_footer(pdf_test::pages_pdf(1), t));
    EXPECT_NE(footer_of(l.pages[0]).find("(Untitled) Tj"), std::string::npos) << t;
  }
  // Too long: cut with an ellipsis, the label still 56.7 from the right.
  const std::string long_title(200, 'W');
  Loaded l = load(*stamp_footer(pdf_test::pages_pdf(1), long_title));
  const std::string footer = footer_of(l.pages[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(footer, m, std::regex(R"(\((W+)\x85\) Tj)")));
  // What the title may use: the width less two margins of 56.7, the label and a gap of 18, here
  // 612 - 113.4 - 17.514 - 18 = 463.086.
  const double available = 612 - 113.4 - text_width("1 / 1") - 18;
  // The two bounds together pin the cut: the shortened title with its ellipsis fits, and one more
  // W would not. Byte 0x85 is the ellipsis in WinAnsi.
  EXPECT_LE(text_width(m[1].str() + "\x85"), available);
  EXPECT_GT(text_width(m[1].str() + "W\x85"), available);
  EXPECT_NE(footer.find(format_pdf_number(612 - 56.7 - text_width("1 / 1")) + " 28 Td\n(1 / 1)"), std::string::npos);
  // So narrow that not even the ellipsis fits: the label alone.
  Loaded narrow = load(*stamp_footer(pdf_test::pages_pdf(1, "[0 0 150 200]"), "Title"));
  // Here 150 - 113.4 - 17.514 - 18 leaves 1.086 pt, less than the 9 pt the ellipsis takes, so the
  // title is dropped altogether.
  const std::string alone = footer_of(narrow.pages[0]);
  EXPECT_EQ(alone.find("(Title"), std::string::npos);
  EXPECT_EQ(alone.find("BT\n"), alone.rfind("BT\n")) << "one text object, the label's: " << alone;
  EXPECT_NE(alone.find("(1 / 1) Tj"), std::string::npos);

  // The limits of the fitting: a title with room to spare is unchanged, a width met exactly still
  // counts as fitting, the ellipsis may stand alone, and a width below the ellipsis gives an empty
  // string.
  EXPECT_EQ(fit_title("abc", 100), "abc");
  EXPECT_EQ(fit_title("abcdef", text_width("ab\x85")), "ab\x85");
  EXPECT_EQ(fit_title("abcdef", text_width("\x85")), "\x85");
  EXPECT_EQ(fit_title("abcdef", 1), "");
}

TEST(FooterText, EncodingEscapingAndNumbers) {
  struct Enc {
    std::string in, out;
  };
  const std::vector<Enc> enc = {
      {"Plan", "Plan"},
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xE2\x82\xAC 5 \xE2\x80\x94 \xE2\x80\xA6", "\x80 5 \x97 \x85"},
      {"\xC4\x9E\xC4\x9F\xC4\xB0\xC4\xB1\xC5\x9E\xC5\x9F", "GgIiSs"},
      {"a\tb\nc", "a?b?c"},
      {"\xE6\x97\xA5\xF0\x9F\x99\x82", "??"},
      {"\xC5\xB8\xC5\x93\xC5\xBD", "\x9F\x9C\x8E"},
  };
  for (const auto& e : enc) EXPECT_EQ(encode_win_ansi(e.in), e.out) << e.in;
  EXPECT_EQ(escape_pdf_string("a(b)c\\d"), "a\\(b\\)c\\\\d");
  // Widths are in thousandths of the 9 pt font size: two digits of 556, two spaces and a slash of
  // 278 make 1946, and 1946 * 9 / 1000 = 17.514.
  EXPECT_DOUBLE_EQ(text_width("2 / 3"), 17.514);
  // text_width takes text that is already encoded, so these are WinAnsi bytes and not UTF-8.
  EXPECT_DOUBLE_EQ(text_width("\x85\x97\x80"), (1000 + 1000 + 556) * 9 / 1000.0);
  // In WinAnsi these codes are the straight quote and the grave accent. Helvetica's built-in
  // encoding has curly quotes of width 222 there, so a table read by the built-in codes would
  // fail.
  EXPECT_DOUBLE_EQ(text_width("'`"), (191 + 333) * 9 / 1000.0);
  struct Num {
    double v;
    const char* text;
  };
  // At most two decimals, with trailing zeros and a bare point dropped. A small negative value
  // must round to "0" and not to "-0".
  for (const Num& n : std::vector<Num>{{9, "9"}, {56.7, "56.7"}, {28.0, "28"}, {537.786, "537.79"}, {100, "100"},
                                       {0.004, "0"}, {-0.001, "0"}, {12.5, "12.5"}})
    EXPECT_EQ(format_pdf_number(n.v), n.text) << n.v;
  // An empty title leaves out its whole text object, so the title position 1 appears nowhere,
  // while the label still stands at x 2 on baseline 3.
  EXPECT_EQ(footer_stream_text("Ftr3", "", 1, "1 / 1", 2, 3),
            "Q\nq\n0.42 0.42 0.39 rg\nBT\n/Ftr3 9 Tf\n2 3 Td\n(1 / 1) Tj\nET\nQ\n");
}

}  // namespace
}  // namespace zuvo::desktop::pdf_export
