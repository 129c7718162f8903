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
