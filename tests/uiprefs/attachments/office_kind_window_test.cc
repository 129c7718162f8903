// Word documents and spreadsheets attached in the window: the list names
// them as such, though their stored type (read from the bytes alone) is the
// generic one, and a plain or damaged archive stays a file of that type.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"
#include "tests/core/extraction/fixtures.h"

namespace {

using nlohmann::json;
namespace ex = zuvo::extraction_test;
namespace wt = zuvo::window_test;

TEST(OfficeKindWindow, ADocumentAndASheetAreListedByKindAndOpenAsContents) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-office", "# Minutes\nsee below\n");
  const std::string zip = ex::zip_of({{"notes.txt", "loose notes"}});
  const std::pair<const char*, std::string> files[] = {
      {"minutes.docx", ex::docx_of("<w:p><w:r><w:t>Quorum reached</w:t></w:r></w:p>")},
      {"ledger.xlsx", ex::xlsx_of("", "<row r=\"1\"><c r=\"A1\"><v>4</v></c></row>")},
      {"bundle.zip", zip},
      {"broken.zip", zip.substr(0, zip.size() / 2)}};
  json paths = json::array();
  for (const auto& [name, bytes] : files) {
    std::ofstream(v.root / name, std::ios::binary) << bytes;
    paths.push_back((v.root / name).string());
  }
  auto r = wt::run_window(v.root, "office_kind.js", v.params + " const FILES = " + paths.dump() + ";",
                          wt::shots_dir("window-office"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_EQ(s["kinds"], json({{"minutes.docx", "Word document"},
                              {"ledger.xlsx", "Spreadsheet"},
                              {"bundle.zip", "application/octet-stream"},
                              {"broken.zip", "application/octet-stream"}}))
      << s.dump();
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(s["stored"][name], "application/octet-stream") << name << ": a stored type is read from the bytes";
  EXPECT_EQ(s["blocks"], json({"Quorum reached"})) << s.dump();
  wt::remove_root(v.root);
}

}  // namespace
