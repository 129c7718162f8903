// The office readers over archives built in memory: flat text, blocks with
// heading levels, sheet rows, and the XML walking rules they share.
#include <gtest/gtest.h>

#include "core/plugins/attachments/office.h"
#include "tests/core/extraction/fixtures.h"

namespace zuvo::attachments {
namespace {

using extraction_test::docx_of;
using extraction_test::xlsx_of;
using extraction_test::zip_of;

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string para(const std::string& text, const std::string& style = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return p + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

TEST(OfficeDocxText, ParagraphsRunsAndMarkup) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld\n"},
      {"<w:p/><w:p></w:p>", "\n"},  // self-closing adds nothing, an empty pair one line feed
      {"<w:p><w:r><w:t>tab</w:t><w:tab/><w:br/><w:t>break</w:t></w:r></w:p>", "tabbreak\n"},
      {"<w:p><w:r><w:t xml:space=\"preserve\"> a &amp; b &#x263A; </w:t></w:r></w:p>", " a & b \u263a \n"},
      // An undeclared entity drops that one text event; the walk goes on.
      {"<w:p><w:r><w:t>lost &nbsp; word</w:t><w:t>kept</w:t></w:r></w:p>", "kept\n"},
      {"<w:p><w:r><w:t><![CDATA[hidden]]>seen<!-- no --></w:t></w:r></w:p>", "seen\n"},
      // A malformed document keeps what came before the fault.
      {"<w:p><w:r><w:t>first</w:t></w:r></w:p><w:p><w:t>second</w:r></w:p>", "first\nsecond"},
      {"<t>bare</t><p></p>", "bare\n"},  // elements by their local name
  };
  for (const auto& c : cases) {
    auto text = read_docx_text(view(docx_of(c.body)));
    ASSERT_TRUE(text) << c.body;
    EXPECT_EQ(*text, c.text) << c.body;
  }
}

TEST(OfficeDocxText, UnreadableArchivesFail) {
  EXPECT_FALSE(read_docx_text(view(std::string("not a zip archive at all"))));
  EXPECT_FALSE(read_docx_text(view(zip_of({{"word/other.xml", "<w:p/>"}}))));
  EXPECT_TRUE(read_docx_blocks(view(zip_of({{"word/other.xml", "<w:p/>"}})), 1000).empty());
}

TEST(OfficeDocxBlocks, HeadingsAndParagraphs) {
  const std::string body = para("  Intro  ", "Heading2") + "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr>"
                           "<w:r><w:t>   </w:t></w:r></w:p>" + para("plain") + para("Top", "Title") +
                           para("deep", "Heading 12");
  auto blocks = read_docx_blocks(view(docx_of(body)), 1000);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], (DocxBlock{"  Intro  ", 2}));
  EXPECT_EQ(blocks[1], (DocxBlock{"plain", std::nullopt}));  // no style inherited from the blank one
  EXPECT_EQ(blocks[2], (DocxBlock{"Top", 1}));
  EXPECT_EQ(blocks[3], (DocxBlock{"deep", 6}));
}

TEST(OfficeDocxBlocks, StyleValuesToLevels) {
  struct Case {
    const char* style;
    std::optional<uint8_t> level;
  } cases[] = {{"Title", 1},         {"heading 0", 1},   {"heading7", 6},      {"heading256", std::nullopt},
               {"Heading1", 1},      {"heading 2", 2},   {"Heading300", std::nullopt}, {"heading", std::nullopt},
               {"heading +", std::nullopt}, {"heading +3", 3}, {"Überschrift1", std::nullopt}, {" TITLE ", 1}};
  for (const auto& c : cases) EXPECT_EQ(heading_level_from_style(c.style), c.level) << c.style;
}

TEST(OfficeDocxBlocks, TheLimitEndsTheWalk) {
  std::string body;
  for (int i = 0; i < 1005; ++i) body += para("p" + std::to_string(i));
  auto blocks = read_docx_blocks(view(docx_of(body)), 1000);
  ASSERT_EQ(blocks.size(), 1000u);
  EXPECT_EQ(blocks.back().text, "p999");
}

std::string cell(const std::string& ref, const std::string& v, bool shared = false) {
  return "<c r=\"" + ref + "\"" + (shared ? " t=\"s\"" : "") + "><v>" + v + "</v></c>";
}

TEST(OfficeXlsxRows, CellsByColumn) {
  const std::string shared = "<si><t>zero</t></si><si/><si><r><t>two</t></r><r><t>!</t></r></si>";
  const std::string rows = "<row r=\"1\">" + cell("B1", "b") + cell("D1", "d") + "</row>" +
                           "<row r=\"2\">" + cell("A2", "2", true) + cell("B2", "7", true) + cell("C2", " +1 ", true) +
                           "</row>" + "<row r=\"3\">" + cell("IV3", "last") + cell("IW3", "out") +
                           cell("AAAAA3", "far") + "</row>" + "<row/>" + "<row><c><v>first</v></c><c><v>again</v></c></row>";
  auto got = read_xlsx_rows(view(xlsx_of(shared, rows)), 1000);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (XlsxRow{"", "b", "", "d"}));
  EXPECT_EQ(got[1], (XlsxRow{"two!", "", ""}));  // 7 is past the three strings; the empty item counts
  ASSERT_EQ(got[2].size(), 256u);
  EXPECT_EQ(got[2][255], "last");
  EXPECT_EQ(got[3], (XlsxRow{"again"}));  // no reference: column A, replaced
}

TEST(OfficeXlsxRows, SheetNameLimitAndUnfinishedRow) {
  EXPECT_TRUE(read_xlsx_rows(view(xlsx_of("", "<row>" + cell("A1", "x") + "</row>", "xl/worksheets/data.xml")), 10)
                  .empty());
  std::string many;
  for (int i = 1; i <= 12; ++i) many += "<row>" + cell("A" + std::to_string(i), std::to_string(i)) + "</row>";
  auto capped = read_xlsx_rows(view(xlsx_of("", many)), 10);
  ASSERT_EQ(capped.size(), 10u);
  EXPECT_EQ(capped.back(), (XlsxRow{"10"}));
  // The worksheet ends inside a row: that row still counts.
  const std::string cut = zip_of({{"xl/worksheets/sheet1.xml",
                                   "<worksheet><sheetData><row>" + cell("A1", "a") + "</row><row>" + cell("B2", "b")}});
  auto tail = read_xlsx_rows(view(cut), 1000);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1], (XlsxRow{"", "b"}));
  EXPECT_TRUE(read_xlsx_rows(view(std::string("PK junk")), 1000).empty());
}

// Inline strings, as many writers save text cells, and their rich-text runs
// are the cell's text; a value beside them does not replace it.
TEST(OfficeXlsxRows, InlineStringsAndRuns) {
  struct Case {
    const char* cell;
    const char* text;
  } cases[] = {
      {"<c r=\"A1\" t=\"inlineStr\"><is><t>heron</t></is></c>", "heron"},
      {"<c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>grey</t></r><r><t xml:space=\"preserve\"> heron</t></r></is></c>",
       "grey heron"},
      {"<c r=\"A1\" t=\"inlineStr\"><is><t>a&amp;b</t></is></c>", "a&b"},
      {"<c r=\"A1\" t=\"inlineStr\"><is/></c>", ""},
      {"<c r=\"A1\" t=\"inlineStr\"><v>9</v><is><t>kept</t></is></c>", "kept"},
      {"<c r=\"A1\"><v>12.5</v></c>", "12.5"},
  };
  for (const auto& c : cases) {
    auto got = read_xlsx_rows(view(xlsx_of("", std::string("<row>") + c.cell + "</row>")), 1000);
    ASSERT_EQ(got.size(), 1u) << c.cell;
    EXPECT_EQ(got[0], (XlsxRow{c.text})) << c.cell;
  }
  // Text outside a cell's inline string is not its text.
  auto stray = read_xlsx_rows(view(xlsx_of("", "<row><c r=\"B1\"><v>1</v></c><t>loose</t></row>")), 1000);
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0], (XlsxRow{"", "1"}));
}

// One long shared string named by many cells is a copy in each: the rows
// end once their texts pass 8 MiB, the cell that crossed kept.
TEST(OfficeXlsxRows, SharedStringCopiesEndAtTheirCap) {
  const std::string shared = "<si><t>" + std::string(1 << 20, 'w') + "</t></si>";
  std::string rows;
  for (int r = 1; r <= 40; ++r) rows += "<row>" + cell("A" + std::to_string(r), "0", true) + "</row>";
  auto got = read_xlsx_rows(view(xlsx_of(shared, rows)), 1000);
  EXPECT_EQ(got.size(), 9u);
  for (const auto& row : got) EXPECT_EQ(row.at(0).size(), size_t(1) << 20);
  auto text = read_xlsx_text(view(xlsx_of(shared, rows)), 3 << 20);
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), size_t(5) << 20);
}

TEST(OfficeXlsxText, CellsTabbedRowsOnLines) {
  const std::string shared = "<si><t>tern</t></si>";
  const std::string rows = "<row>" + cell("A1", "0", true) + cell("C1", "3") + "</row><row/><row>" +
                           "<c r=\"B3\" t=\"inlineStr\"><is><t>puffin</t></is></c></row>";
  EXPECT_EQ(read_xlsx_text(view(xlsx_of(shared, rows)), 1 << 20), "tern\t3\npuffin\n");
  EXPECT_FALSE(read_xlsx_text(view(std::string("PK junk")), 1 << 20));
  EXPECT_FALSE(read_xlsx_text(view(xlsx_of("", "<row/>", "xl/worksheets/data.xml")), 1 << 20));
}

// The archive's declared sizes are checked against its bytes: a central
// directory that claims more entries than it has room for, lies past the
// end record or is missing, an entry compressed by a method office files do
// not use, or one claiming more compressed bytes than the archive holds.
TEST(OfficeArchive, DeclaredSizesAgainstTheBytes) {
  const std::string good = docx_of("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
  ASSERT_TRUE(read_docx_text(view(good)));
  const size_t end = good.size() - 22;
  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    std::string z = good;
    for (uint8_t b : bytes) z[at++] = static_cast<char>(b);
    return z;
  };
  const size_t central = good.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  struct Case {
    const char* what;
    std::string zip;
  } cases[] = {
      {"entries beyond the directory", patched(end + 8, {0xff, 0xff, 0xff, 0xff})},
      {"directory past its end", patched(end + 16, {0xff, 0xff, 0xff, 0x00})},
      {"directory larger than the file", patched(end + 12, {0xff, 0xff, 0xff, 0x7f})},
      {"no end record", good.substr(0, end)},
      {"bzip2 entry", patched(central + 10, {12, 0})},
      {"compressed size past the file", patched(central + 20, {0xff, 0xff, 0xff, 0x7f})},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_docx_text(view(c.zip))) << c.what;
}

TEST(OfficeXml, AttributesAndEvents) {
  auto attrs = xml_attributes(" a=\"1\" broken b = '2' c=\"x>y\"");
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[1].name, "b");
  EXPECT_EQ(attrs[1].raw_value, "2");
  EXPECT_EQ(attrs[2].raw_value, "x>y");
  XmlPull xml("<!DOCTYPE x [<!ENTITY e \"v\">]><?pi x?><a k=\"v\"><b/>t</a>");
  using K = XmlEvent::Kind;
  std::vector<K> kinds;
  for (XmlEvent e = xml.next(); e.kind != K::Eof && e.kind != K::Error; e = xml.next()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Start, K::Empty, K::Text, K::End}));
  EXPECT_FALSE(xml_unescape("&e;"));
  EXPECT_EQ(*xml_unescape("&lt;&#65;&gt;"), "<A>");
}

}  // namespace
}  // namespace zuvo::attachments
