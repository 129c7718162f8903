// A spreadsheet whose text cells are inline strings, one in rich-text runs,
// attached and embedded in the window: its grid shows the cells' text, and a
// search for a word of it finds the note with a hit that names the file.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"
#include "tests/core/extraction/fixtures.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

TEST(SheetSearchWindow, InlineStringCellsShowInTheGridAndASearchHitNamesTheSheet) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-sheet", "# Colony\ncounts attached\n");
  const auto file = v.root / "seabirds.xlsx";
  std::ofstream(file, std::ios::binary) << zuvo::extraction_test::xlsx_of(
      "<si><t>gannet</t></si>",
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>kittiwake</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t xml:space=\"preserve\">storm </t></r>"
      "<r><t>petrel</t></r></is></c><c r=\"C1\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>31</v></c></row>");
  auto r = wt::run_window(v.root, "sheet_search.js", v.params + " const FILE = " + json(file.string()).dump() + ";",
                          wt::shots_dir("window-sheet"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_EQ(s["grid"], json({{"kittiwake", "storm petrel", "gannet"}, {"31"}})) << s.dump();
  const json hit = {{"note", v.note_id}, {"title", "Colony"}, {"badge", "in the attachment seabirds.xlsx"}};
  EXPECT_EQ(s["kittiwake"], json::array({hit})) << s.dump();
  EXPECT_EQ(s["petrel"], json::array({hit})) << s.dump();
  wt::remove_root(v.root);
}

}  // namespace
