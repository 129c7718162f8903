// The keyboard alone, with real key presses under a window manager: a
// note made, linked, found, moved, trashed and restored without the mouse.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace wt = zuvo::window_test;

TEST(KeyboardWalkWindow, ANoteMadeLinkedFoundMovedTrashedAndRestoredWithoutTheMouse) {
  std::string why;
  if (!wt::window_available(&why) || !wt::keys_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-keyboard-walk", "# Tides\nhigh at noon\n");
  auto run = wt::run_window(v.root, "keyboard_walk.js", v.params, wt::shots_dir("keyboard-walk"), 240, "", true);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["linked"], true);
  EXPECT_EQ(s["found"], true);
  EXPECT_EQ(s["moved"], "Harbour");
  const std::string text = s["restoredText"];
  EXPECT_NE(text.find("folder: Harbour"), std::string::npos) << text;
  EXPECT_EQ(text.find("trashed"), std::string::npos) << text;
  EXPECT_NE(text.find("[[Tides]] first"), std::string::npos) << text;
  EXPECT_EQ(s["listedAgain"], true);
  wt::remove_root(v.root);
}

}  // namespace
