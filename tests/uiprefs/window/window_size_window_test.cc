// The window's size and the navigation panel's tab across a restart: set
// in one run, they come back once the vault is unlocked in the next, and
// the vault's stored workspace holds them beside the open note.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(WindowSizeWindow, TheSizeGivenComesBackAfterARestart) {
  std::string why;
  if (!wt::window_available(&why) || !wt::keys_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-window-size", "# Harbour\n");
  const auto shots = wt::shots_dir("window-size");
  auto first = wt::run_window(v.root, "window_size.js", v.params + " const RUN = 1;", shots, 240, "", true);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  EXPECT_NE(s["before"]["width"], s["after"]["width"]) << s.dump();

  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto stored = ht::run_calls(v.root, {unlock, ht::call("workspace|workspace_read")});
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[1].contains("ok") && stored[1]["ok"].is_string()) << stored[1].dump();
  const json descriptor = json::parse(stored[1]["ok"].get<std::string>());
  EXPECT_EQ(descriptor["window"], s["after"]) << descriptor.dump();
  EXPECT_EQ(descriptor["leftTab"], "tags") << descriptor.dump();

  auto second = wt::run_window(v.root, "window_size.js", v.params + " const RUN = 2;", shots, 240, "", true);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["before"], s["before"]) << "the window opens at its first size before the vault is open";
  EXPECT_EQ(t["after"], s["after"]) << t.dump();
  EXPECT_EQ(t["leftTab"], "tab-tags");
  wt::remove_root(v.root);
}

}  // namespace
