// Vault deletion (open and locked vaults, partial sweeps, refusals) and the
// vault-label erase, hide flag and key-store probe over a memory keychain.
#include "lifecycle_fixture.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/platform.h"
#include "core/plugins/vault_delete/commands.h"
#include "core/vault_label/label.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_delete;
using DK = VaultDeleteErrorKind;

// Swaps in a platform whose keychain lives in memory, so a test can seed entries and switch the
// store off. The base fixture is set up before the swap and torn down after the platform is put
// back.
class LifecycleDelete : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    replace_platform({.keychain = keychain_});
  }
  void TearDown() override {
    replace_platform({});
    LifecycleFixture::TearDown();
  }
  // Runs the deletion coroutine to its end and gives back its result. The context is a named local
  // so that it outlives the run, and the qualified name is needed because a bare vault_delete
  // would find both the namespace and the function.
  Result<void, VaultDeleteError> del(const std::string& id) {
    auto c = ctx();
    return run(vault_delete::vault_delete(c, id));
  }
  // Shared with the platform, so what a test changes here is what the deletion sees. GoogleTest
  // builds a new fixture for each test, so entries from one test do not reach the next.
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
};

// Vault a is deleted while b stands beside it to show that the removal keeps to one folder. The
// file in notes makes the sweep go below the top level.
TEST_F(LifecycleDelete, UnlockedVaultIsRemovedWithItsLabelAndEveryVaultLocked) {
  CreatedVault a = create(), b = create();
  unlock_test::write_file(a.root / "notes" / "x.note", "sealed");
  unlock_test::write_file(a.root / "vault.label", "label");
  keychain_->entries[a.id_text] = Bytes(32, 1);
  ASSERT_TRUE(unlock(a, "correct horse battery"));
  ASSERT_TRUE(del(a.id_text));
  EXPECT_FALSE(fs::exists(a.root));
  EXPECT_TRUE(fs::exists(b.root));
  EXPECT_FALSE(keychain_->entries.count(a.id_text));
  EXPECT_EQ(state_.slots.kind(a.id), SlotKind::Empty);
  EXPECT_TRUE(hooks_->called("clear_search_state"));
  // With the folder gone and the slot empty, the same id is simply unknown. This differs from an
  // unlocked vault whose folder vanished, which ends as PartialDelete.
  EXPECT_EQ(del(a.id_text).error().kind, DK::VaultNotFound);
}

TEST_F(LifecycleDelete, LockedVaultWithLostCredentialsAndRefusals) {
  CreatedVault a = create();
  // Ids are matched by their exact text: the upper-case spelling of an existing vault finds
  // nothing.
  std::string upper = a.id_text;
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(del(upper).error().kind, DK::VaultNotFound);
  // A well-formed id that belongs to no vault gets the same answer as a misspelled one.
  EXPECT_EQ(del(fmt_vault_id(*new_uuid_v7())).error().kind, DK::VaultNotFound);
  {
    // The permit is held just for this block. It must be released before the deletion further
    // down, which would otherwise also end as VaultBusyAuth.
    auto permit = state_.auth_permits.try_take();
    EXPECT_EQ(del(a.id_text).error().kind, DK::VaultBusyAuth);
  }
  // The refusals above must not have started any removal.
  EXPECT_TRUE(fs::exists(a.root / "vault.meta"));
  LogCapture logs;
  write_bytes(a.root / "vault.meta", Bytes(40, 7));  // damaged: no account hash
  // The vault was never unlocked here and its metadata is damaged, yet deletion goes through. The
  // missing hash costs one log record, not the deletion.
  ASSERT_TRUE(del(a.id_text));
  EXPECT_FALSE(fs::exists(a.root));
  EXPECT_EQ(logs.with("reason", "account_number_hash_unavailable").size(), 1u);
}

// Work that began before the deletion puts a file in, or takes one the
// sweep listed, while the sweep runs (held once it has listed the folder):
// the folder still goes whole.
TEST_F(LifecycleDelete, SweepEndsWholeBesideAWriterAndAnotherRemover) {
#ifndef ZUVO_TEST_HOOKS
  // The skip returns from the test body. Without the hold point the wait for the .held file
  // further down would never end.
  GTEST_SKIP() << "the sweep's hold point is a test switch";
#endif
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/zuvo-sweep-race-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  unlock_test::write_file(dir / "notes" / "a", "1");
  unlock_test::write_file(dir / "vault.meta", "2");
  unlock_test::write_file(dir / "vault.dictionary", "3");
  // The gate sits beside the folder, not in it, so the sweep neither lists nor deletes it.
  const fs::path gate = dir.string() + "-gate";
  ::setenv("ZUVO_TEST_REMOVAL_STOP", ("hold:vault_sweep_listed:" + gate.string()).c_str(), 1);
  // The variable is set before this thread starts and cleared once the .held file shows that the
  // sweep has stopped at its hold point, so the sweep finds it in place.
  std::thread sweep([&] { EXPECT_EQ(vault_sweep_unlink(dir), 0u); });
  while (!fs::exists(gate.string() + ".held")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::unsetenv("ZUVO_TEST_REMOVAL_STOP");
  // The held sweep already has this name in its list. Finding it gone must not count as something
  // left behind, so the result is still 0.
  fs::remove(dir / "vault.dictionary");  // taken first by another remover
  // A new subfolder that the listing could not contain, so deleting the listed names alone would
  // leave the folder standing.
  unlock_test::write_file(dir / "attachments-text" / "b", "4");  // written meanwhile
  // Creating the gate lets the sweep go on. It comes after both changes, or they might miss the
  // window between listing and removal.
  unlock_test::write_file(gate, "open");
  sweep.join();
  EXPECT_FALSE(fs::exists(dir));
  fs::remove(gate);
  fs::remove(gate.string() + ".held");
}

TEST_F(LifecycleDelete, SweepCountsWhatStays) {
  char tmpl[] = "/tmp/zuvo-sweep-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  EXPECT_EQ(vault_sweep_unlink(dir / "gone"), 1u);  // an absent folder is one failed attempt
  unlock_test::write_file(dir / "notes" / "a", "1");
  unlock_test::write_file(dir / "vault.meta", "2");
  fs::create_symlink("/etc/hostname", dir / "link");
  EXPECT_EQ(vault_sweep_unlink(dir), 0u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists("/etc/hostname"));  // links are removed, never followed
  EXPECT_EQ(to_json(VaultDeleteError{DK::PartialDelete, 3}).dump(),
            R"({"kind":"PartialDelete","detail":{"remaining_count":3}})");
}

// The slot still holds the vault, so deletion gets as far as the sweep instead of answering
// VaultNotFound. The absent folder counts as one failed attempt, hence remaining_count 1, and the
// slot is emptied all the same.
TEST_F(LifecycleDelete, UnlockedVaultRemovedByHandIsPartial) {
  CreatedVault a = create();
  ASSERT_TRUE(unlock(a, "correct horse battery"));
  fs::remove_all(a.root);
  EXPECT_EQ(to_json(del(a.id_text).error()).dump(), R"({"kind":"PartialDelete","detail":{"remaining_count":1}})");
  EXPECT_EQ(state_.slots.kind(a.id), SlotKind::Empty);
}

// Adds nothing to the base; it gives the label tests their own suite name over the same memory
// keychain.
class LifecycleLabel : public LifecycleDelete {};

TEST_F(LifecycleLabel, EraseRemovesFileEvenWithoutStore) {
  CreatedVault a = create();
  unlock_test::write_file(a.root / "vault.label", "x");
  // The erase has two parts, the file and the key-store entry. A store that is down is reported,
  // but must not keep the file from going.
  keychain_->available = false;
  auto r = vault_label::erase_vault_label(a.id, a.root, *keychain_);
  EXPECT_EQ(r.error().error, vault_label::LabelError::KeychainUnavailable);
  EXPECT_FALSE(fs::exists(a.root / "vault.label"));
  keychain_->available = true;
  EXPECT_TRUE(vault_label::erase_vault_label(a.id, a.root, *keychain_));  // nothing there: done
}

// Both an object and a positional array are accepted, and a flag that is left out of either reads
// as false.
TEST_F(LifecycleLabel, HideFlagDecoding) {
  EXPECT_EQ(decode_hide_flag(R"({"hidden": true, "other": 1})"), true);
  EXPECT_EQ(decode_hide_flag("{}"), false);
  EXPECT_EQ(decode_hide_flag("[true]"), true);
  EXPECT_EQ(decode_hide_flag("[]"), false);
  // This checks that there is no value at all, which is not the same as a decoded false. A wrong
  // type, a repeated key and text after the object are each refused, while trailing white space is
  // allowed.
  EXPECT_FALSE(decode_hide_flag(R"({"hidden": "yes"})"));
  EXPECT_FALSE(decode_hide_flag(R"({"hidden": true, "hidden": false})"));
  EXPECT_FALSE(decode_hide_flag(R"({"hidden": true} x)"));
  EXPECT_EQ(decode_hide_flag("{\"hidden\": false}  \n"), false);
  EXPECT_EQ(hide_flag_to_json(true), "{\n  \"hidden\": true\n}");
}

TEST_F(LifecycleLabel, HidingErasesEveryLabelAndTheAccountRecord) {
  CreatedVault a = create(), b = create();
  for (auto* v : {&a, &b}) {
    unlock_test::write_file(v->root / "vault.label", "x");
    keychain_->entries[v->id_text] = Bytes(32, 2);
  }
  keychain_->entries["account-record"] = Bytes(32, 3);
  unlock_test::write_file(base_ / "account.json", "sealed");
  // No flag has been stored yet, and that reads as not hidden.
  EXPECT_EQ(*vault_label::hide_vault_names(*paths_), false);
  EXPECT_EQ(*vault_label::set_hide_vault_names(*paths_, false), false);
  EXPECT_TRUE(fs::exists(a.root / "vault.label"));  // clearing erases nothing
  LogCapture logs;
  EXPECT_EQ(*vault_label::set_hide_vault_names(*paths_, true), true);
  EXPECT_FALSE(fs::exists(a.root / "vault.label"));
  EXPECT_FALSE(fs::exists(b.root / "vault.label"));
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_FALSE(fs::exists(base_ / "account.json"));
  auto erased = logs.with("event", "vault_labels_erased");
  ASSERT_EQ(erased.size(), 1u);
  // One record covers the whole sweep, and its count is the two vaults a and b.
  EXPECT_EQ(erased[0].field("swept"), "2");
  EXPECT_EQ(*vault_label::hide_vault_names(*paths_), true);
  // Content that cannot be decoded reads as hidden, unlike a flag that was never stored, so damage
  // does not bring names back.
  unlock_test::write_file(base_ / "vault-names.json", "not json");
  EXPECT_EQ(*vault_label::hide_vault_names(*paths_), true);
  keychain_->available = false;
  EXPECT_EQ(vault_label::to_json(vault_label::set_hide_vault_names(*paths_, true).error()).dump(),
            R"({"kind":"KeychainUnavailable"})");
}

// The probe must not leave an entry of its own behind, whatever it does to find out whether the
// store works.
TEST_F(LifecycleLabel, KeyStoreProbeLeavesNothing) {
  EXPECT_TRUE(vault_label::label_key_store_available(*keychain_));
  EXPECT_TRUE(keychain_->entries.empty());
  keychain_->available = false;
  EXPECT_FALSE(vault_label::label_key_store_available(*keychain_));
}

}  // namespace
}  // namespace zuvo::lifecycle_test
