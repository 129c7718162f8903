// Vault repair and the residue scan through zuvo_headless on real folders:
// what is counted and removed, the refusals, and a link to an outside
// folder removed with its target left alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/vault_registry.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::call;

// Each test builds its own temporary root and lays files in one vault folder by hand, without a
// real vault, since only the names and kinds of entries matter here.
class VaultRepairHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("repair");
    dir_ = root_ / "data" / "quvant.desktop" / "vaults" / "01900000-0000-7000-8000-00000000abcd";
  }
  void TearDown() override {
    std::error_code ec;
    // The partial-delete test takes write permission from "notes"; without it back, the cleanup
    // could not delete the file inside. The error code overload keeps a missing "notes" from
    // throwing in the other tests.
    fs::permissions(dir_ / "notes", fs::perms::owner_all, ec);
    zuvo::headless_test::remove_root(root_);
  }
  // Calls go in as one batch and answers are matched by position, so a scan placed after a repair
  // sees what that repair left.
  std::vector<json> run(std::vector<json> calls, const std::string& prefix = "") {
    std::vector<std::string> lines;
    for (const auto& c : calls) lines.push_back(c.dump());
    return zuvo::headless_test::answers_of(zuvo::headless_test::run_lines(root_, lines, prefix));
  }
  static json scan() { return call("vault-repair|vault_residue_scan"); }
  static json repair() { return call("vault-repair|vault_repair"); }
  fs::path root_, dir_;
};

TEST_F(VaultRepairHost, EmptiesTheDefaultFolderAndLeavesALinkTargetAlone) {
  // Nothing there yet.
  auto none = run({scan(), repair()});
  // With no vault folder at all, the scan still succeeds with 0, while the repair answers an
  // error.
  EXPECT_EQ(none, (std::vector<json>{{{"ok", 0}}, {{"error", {{"kind", "NothingToRepair"}}}}}));
  fs::create_directories(dir_ / "notes");
  std::ofstream(dir_ / "vault.meta.tmp") << "x";
  std::ofstream(dir_ / "notes" / "01900000-0000-7000-8000-000000000001.zuv") << "sealed";
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.md") << "keep me";
  fs::create_directory_symlink(outside, dir_ / "to_outside");
  // Four entries lie below the folder: "vault.meta.tmp", "notes", the .zuv inside it and
  // "to_outside". Following the link would add "keep.md" and give 5.
  auto out = run({scan(), repair(), scan(), repair()});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (json{{"ok", 4}}));  // the folder "notes" counts, the link counts once
  EXPECT_EQ(out[1], (json{{"ok", 4}}));
  EXPECT_EQ(out[2], (json{{"ok", 0}}));
  EXPECT_EQ(out[3], (json{{"error", {{"kind", "NothingToRepair"}}}}));
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(fs::exists(outside / "keep.md"));
  EXPECT_NE(zuvo::headless_test::read_log(root_).find("vault_repaired"), std::string::npos);
}

TEST_F(VaultRepairHost, AFolderWithVaultMetaIsRefused) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "vault.meta") << "meta";
  auto out = run({scan(), repair()});
  // The scan does not refuse a folder with "vault.meta"; it counts that file as 1. Only the repair
  // refuses.
  EXPECT_EQ(out, (std::vector<json>{{{"ok", 1}}, {{"error", {{"kind", "VaultPresent"}}}}}));
  EXPECT_TRUE(fs::exists(dir_ / "vault.meta"));
}

TEST_F(VaultRepairHost, AnEntryThatCannotGoIsReportedAndTheRestRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directories(dir_ / "notes");
  std::ofstream(dir_ / "notes" / "01900000-0000-7000-8000-000000000001.zuv") << "sealed";
  std::ofstream(dir_ / "vault.prefs.tmp") << "x";
  // Without write permission "notes" can be listed and entered, but nothing in it can be unlinked.
  fs::permissions(dir_ / "notes", fs::perms::owner_read | fs::perms::owner_exec);
  auto out = run({repair()});
  ASSERT_EQ(out.size(), 1u);
  // Of three entries one goes; the .zuv stays, and so does "notes", which is not empty.
  EXPECT_EQ(out[0], (json{{"error", {{"kind", "PartialDelete"}, {"detail", {{"remaining_count", 2}}}}}}));
  EXPECT_FALSE(fs::exists(dir_ / "vault.prefs.tmp"));
}

}  // namespace
