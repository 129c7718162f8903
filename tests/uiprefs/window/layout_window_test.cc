// The side panels in the real window: their tabs shown, hidden and moved,
// their widths and folding, each set through the page and kept across a
// restart.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

// Runs layout.js twice on one vault: the first run reads the panels, changes them through the page
// and reads them again, and the second reads them at its start. What the first run reports after
// its changes must equal what the second reports before making any.
TEST(LayoutWindow, PanelTabsWidthsAndFoldingFollowThePageAndAreKept) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-layout", "# Harbour\n");
  const auto shots = wt::shots_dir("layout");
  auto first = wt::run_window(v.root, "layout.js", v.params + " const RUN = 1;", shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  EXPECT_EQ(s["before"]["left"], 272);
  EXPECT_EQ(s["before"]["right"], 256);
  // Held in a variable because both runs are compared with it, in order as well as content.
  const json left = {"search", "files", "tags", "graph", "attachments", "recording", "chats", "sync-status"};
  EXPECT_EQ(s["after"]["leftTabs"], left);
  EXPECT_EQ(s["after"]["left"], 320);
  // A folded panel measures 0 wide, down from the 256 it had at the start.
  EXPECT_EQ(s["after"]["right"], 0);
  EXPECT_EQ(s["afterTags"], "tab-graph");

  auto second = wt::run_window(v.root, "layout.js", v.params + " const RUN = 2;", shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"]["before"];
  EXPECT_EQ(t["leftTabs"], left);
  EXPECT_EQ(t["left"], 320);
  EXPECT_EQ(t["right"], 0);
  const auto right = t["rightTabs"];
  // The right panel is still folded here, but its tabs can be read: history was hidden and must be
  // missing, while links shows that the list is not simply empty.
  EXPECT_TRUE(std::find(right.begin(), right.end(), "history") == right.end()) << right.dump();
  EXPECT_TRUE(std::find(right.begin(), right.end(), "links") != right.end()) << right.dump();
  wt::remove_root(v.root);
}

}  // namespace
