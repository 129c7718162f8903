// Each side panel shows its tabs in one row; the menu beside it reaches
// every tab, and the tab chosen there is scrolled into view.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

TEST(TabRowsWindow, EachPanelShowsOneRowOfTabsAndItsMenuReachesEveryTab) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-tabs", "# Bay\n");
  auto r = wt::run_window(v.root, "tab_rows.js", v.params, wt::shots_dir("window-tabs"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  ASSERT_GE(s["rows"].size(), 2u) << s.dump();
  for (const auto& row : s["rows"]) EXPECT_EQ(row[1], 1) << row.dump();
  const auto& names = s["menuNames"];
  EXPECT_NE(std::find(names.begin(), names.end(), json("Agent")), names.end()) << names.dump();
  EXPECT_EQ(s["agentShown"], true);
  EXPECT_EQ(s["agentTabInView"], true);
  wt::remove_root(v.root);
}

}  // namespace
