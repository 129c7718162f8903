// The name a person gives a vault when creating it is what the picker lists,
// at once, after the window is started again, and after the first unlock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(VaultNameWindow, TheNameGivenAtCreationIsListedBeforeTheFirstUnlock) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto root = ht::make_root("window-vault-name");
  auto made = wt::run_window(root, "vault_name.js", "const NAME = 'Tide tables';", wt::shots_dir("window-vault-name"));
  ASSERT_TRUE(made.steps_error.empty()) << made.steps_error << "\n" << wt::read_text(root / "window.err.log");
  EXPECT_EQ(made.probe["steps"]["created"], "Tide tables");
  EXPECT_EQ(made.probe["steps"]["selected"], "Selected: Tide tables");
  // Started again: nothing of the name was only in the page.
  auto again = wt::run_window(root, "vault_name.js", "", wt::shots_dir("window-vault-name-restart"));
  ASSERT_TRUE(again.steps_error.empty()) << again.steps_error << "\n" << wt::read_text(root / "window.err.log");
  EXPECT_EQ(again.probe["steps"]["afterRestart"], "Tide tables");
  EXPECT_EQ(again.probe["steps"]["afterUnlock"], "Tide tables") << "the first unlock keeps the name";
  wt::remove_root(root);
}

}  // namespace
