// The editor's toolbar, slash menu and key bindings in the real window:
// arranged on the settings page, used with real keys, and still in effect
// after a restart, with vim's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

// Runs editor_menus.js twice on one vault root, telling the script by RUN which pass it is in. The
// first pass reports the toolbar before and after arranging it, then the results of keys, buttons
// and the slash menu. The second starts a new window on the same root and must find the first
// pass's arrangement, so the order of the runs matters.
TEST(EditorMenusWindow, ToolbarSlashMenuAndKeysFollowTheSettingsAndAreKept) {
  std::string why;
  if (!wt::window_available(&why) || !wt::keys_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-editor-menus", "# Harbour\nberths\n");
  const auto shots = wt::shots_dir("editor-menus");
  auto first = wt::run_window(v.root, "editor_menus.js", v.params + " const RUN = 1;", shots, 240, "", true);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  const json defaults = {"bold", "italic", "strikethrough", "code", "link", "heading-1", "heading-2", "heading-3",
                         "bullet-list", "numbered-list", "task", "quote", "code-block", "rule"};
  EXPECT_EQ(s["before"], defaults);
  // Italic is gone and task now stands before numbered-list, leaving 13 of the 14 defaults.
  EXPECT_EQ(s["after"], json({"bold", "strikethrough", "code", "link", "heading-1", "heading-2", "heading-3",
                              "bullet-list", "task", "numbered-list", "quote", "code-block", "rule"}));
  EXPECT_EQ(s["byKey"], "**mast**");
  EXPECT_EQ(s["oldKey"], "keel") << "Ctrl+B no longer makes bold";
  EXPECT_EQ(s["byButton"], "**keel**");
  // With an empty menu the Quote check below would pass for nothing, as 0 == 0.
  ASSERT_TRUE(s["slash"].is_array() && !s["slash"].empty()) << s.dump();
  const auto& menu = s["slash"];
  // The label's position, or the menu's size when it is absent.
  const auto at = [&](const char* label) { return std::find(menu.begin(), menu.end(), label) - menu.begin(); };
  EXPECT_EQ(at("Quote"), static_cast<long>(menu.size())) << "hidden: " << menu.dump();
  EXPECT_LT(at("Heading 2"), at("Heading 1")) << menu.dump();
  EXPECT_EQ(s["bySlash"], "## Deck");
  EXPECT_EQ(s["vim"], true);

  auto second = wt::run_window(v.root, "editor_menus.js", v.params + " const RUN = 2;", shots, 240, "", true);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  // Compared with what the first run reported, so this checks that the arrangement was kept.
  EXPECT_EQ(t["before"], s["after"]);
  EXPECT_EQ(t["titleOfBold"], "Bold (Ctrl+Shift+B)");
  EXPECT_EQ(t["vim"], true);
  EXPECT_EQ(t["vimDeleted"], true);
  wt::remove_root(v.root);
}

}  // namespace
