// The vault's life on the page in the real window: creation with its words
// confirmed, PIN quick unlock, password change, recovery by phrase, hidden
// names and deletion behind a typed confirmation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(VaultLifecycleSmoke, PinPasswordChangeRecoveryAndDeletionOnThePage) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-lifecycle");
  auto run = wt::run_window(root, "vault_lifecycle.js", "", wt::shots_dir("vault-lifecycle"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["wrongWordBack"], true);
  EXPECT_EQ(s["vaultsAfterWrong"], 0) << "a wrong word creates nothing";
  EXPECT_EQ(s["pinState"], "Quick unlock is set up (pin).");
  EXPECT_EQ(s["pinFieldCleared"], true);
  EXPECT_EQ(s["pinUnlocked"], "Unlocked with PIN");
  EXPECT_EQ(s["changed"], "changed");
  EXPECT_EQ(s["changeFieldsCleared"], true);
  EXPECT_EQ(s["pinHiddenAfterRemoval"], true);
  EXPECT_TRUE(s.contains("oldRefused")) << s.dump();
  EXPECT_EQ(s["recovered"], "Recovered: the vault is open under its new password");
  EXPECT_TRUE(s.value("hiddenName", "").starts_with("Vault ")) << s.dump();
  EXPECT_EQ(s["deleteDisabledEarly"], true);
  EXPECT_EQ(s["deleted"], "Vault deleted");
  // Nothing of the vault is left on the device.
  const fs::path vaults = root / "data" / "quvant.desktop" / "vaults";
  std::size_t left = 0;
  if (fs::exists(vaults))
    for (const auto& e : fs::directory_iterator(vaults)) left += e.is_directory();
  EXPECT_EQ(left, 0u);
  ::zuvo::headless_test::remove_root(root);
}

}  // namespace
