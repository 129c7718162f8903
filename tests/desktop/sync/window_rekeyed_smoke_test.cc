// Device B of an account whose vault device A makes shared, in the real
// window (zuvo_desktop under Xvfb) over the folders a zuvo_headless run
// enrolled against zuvo_test_server: B's cycle finds the vault re-keyed,
// the window says so and shows the unlock form, and the password opens the
// re-keyed vault.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::synccycle_test {
namespace {

namespace wt = window_test;
const std::vector<std::string> kCheap = {"ZUVO_TEST_PERSON_KDF=cheap"};

Bytes file_bytes(const fs::path& p) {
  const std::string t = sync_test::read_text(p);
  return Bytes(t.begin(), t.end());
}

class SyncEndsRekeyedWindow : public TwoDevices {};

TEST_F(SyncEndsRekeyedWindow, TheWindowSaysTheVaultWasRekeyedAndItsUnlockOpensIt) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  enrol_a(kCheap);
  ASSERT_FALSE(HasFatalFailure());
  join_b(kCheap);
  const std::string plans = a_->create("# Plans\n\nthe owner's private line\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(plans), "# Plans\n\nthe owner's private line\n");

  // One person on both devices; A makes the vault shared and publishes it.
  one_person_on_both_devices();
  ASSERT_FALSE(HasFatalFailure());
  share_vault_from_a();
  ASSERT_FALSE(HasFatalFailure());

  const std::string params = "const VAULT = " + json(id_b_).dump() + ", PASSWORD = " + json(kPassword).dump() + ";";
  auto run = wt::run_window(dir_ / "b", "rekeyed_elsewhere.js", params, wt::shots_dir("sync-window-rekeyed"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["sentence"],
            "This vault was re-keyed on another device and is locked: unlock it with its password to go on syncing.");
  EXPECT_EQ(s["unlockShown"], true);
  EXPECT_EQ(s["passwordFocused"], true);
  EXPECT_EQ(s["notesShown"], false);
  EXPECT_EQ(s["reopened"], "Plans");
  EXPECT_EQ(read_vault_meta_generation(file_bytes(dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b_ / "vault.meta")), VaultMetaGeneration::Zuv6)
      << "the unlock adopted the shared vault.meta";
}

}  // namespace
}  // namespace zuvo::synccycle_test
