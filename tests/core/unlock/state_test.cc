// Tests of the vault runtime state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/plugins/vault_unlock/errors.h"
#include "core/plugins/vault_unlock/events.h"
#include "core/plugins/vault_unlock/ids.h"
#include "core/plugins/vault_unlock/state.h"
#include "protocol/subkey.h"
#include "core/unlock/unlock_fixtures.h"
#include "core/task.h"

namespace zuvo::vault_unlock {
namespace {

using unlock_test::key_of;
using unlock_test::make_unlocked;
using unlock_test::test_keypair;
using unlock_test::vid;

// A fresh state must answer each query with an absent or Empty value instead of throwing, and a
// relock with no slot to remove must still finish.
TEST(UnlockState, EmptyStateAnswersNothing) {
  VaultRuntimeState s;
  EXPECT_FALSE(s.active_vault_id());
  EXPECT_FALSE(s.focused_vault_id());
  EXPECT_EQ(s.slot_kind(vid(1)), SlotKind::Empty);
  {
    // The guard has to end with this block. A writer waits for live guards, so keeping it any
    // longer would leave the blocking relock below stuck.
    auto g = s.active_slot_read();
    // With no vault unlocked the guard still names an id, the legacy one, and looking that up
    // gives an Empty slot. Callers can therefore use a guard without first checking for an active
    // vault.
    EXPECT_EQ(g.vault_id(), legacy_vault_id());
    EXPECT_EQ(slot_kind_of(s.lookup_vault_slot(g)), SlotKind::Empty);
  }
  EXPECT_FALSE(s.active_key_guard());
  // No read permit was left behind: a writer gets through.
  s.cache_vault_label(vid(1), "x");
  // Needs the slot table for writing, so it would block here if any query above had kept its read
  // permit.
  block_on(s.force_relock_slot(vid(1)));
  EXPECT_FALSE(s.active_owner_key());
}

// Installing a second vault under another id pushes out the unlocked one and hands it back, so the
// caller receives the old keys and one unlocked vault remains.
TEST(UnlockState, LockThenUnlockKeepsOneUnlockedVault) {
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(1), make_unlocked(1)));
  Key32 secret = key_of(9);
  s.stash_person_join_secret(secret);
  // Read after the first install and the stash, so the difference of 1 checked below comes from
  // the second install alone.
  uint64_t gen = s.person_session_generation();
  Slot displaced = block_on(s.install_unlocked_slot(vid(2), make_unlocked(2)));
  ASSERT_EQ(slot_kind_of(displaced), SlotKind::Unlocked);
  // make_unlocked(1) fills the items key with the byte 1, which identifies the returned slot as
  // that of vid(1).
  EXPECT_EQ(std::get<UnlockedSlot>(displaced).items_key, key_of(1));
  EXPECT_EQ(s.slot_kind(vid(1)), SlotKind::Empty);
  EXPECT_EQ(s.active_vault_id(), vid(2));
  EXPECT_EQ(s.person_session_generation(), gen + 1);
  EXPECT_TRUE(s.person_join_secret());  // the join secret survives an install
}

// When the id is already present, the slot that comes back is the one replaced under that id:
// items key 1 is returned and items key 2 stays in the table.
TEST(UnlockState, ReinstallOfSameIdReturnsReplacedSlot) {
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(3), make_unlocked(1)));
  Slot replaced = block_on(s.install_unlocked_slot(vid(3), make_unlocked(2)));
  ASSERT_EQ(slot_kind_of(replaced), SlotKind::Unlocked);
  EXPECT_EQ(std::get<UnlockedSlot>(replaced).items_key, key_of(1));
  auto keys = s.unlocked_items_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->items_key, key_of(2));
}

// A recovering vault can have the focus but is never the active one. Its smaller id, vid(1), does
// not help it once vid(7) is unlocked: focus and active id both move to vid(7).
TEST(UnlockState, ActiveVaultIsSmallestUnlockedId) {
  VaultRuntimeState s;
  // The first key is the one recovering_slot_key returns at the end of the test.
  block_on(s.insert_slot(vid(1), RecoveringSlot{key_of(5), key_of(6), {}, 0}));
  EXPECT_EQ(s.focused_vault_id(), vid(1));
  EXPECT_FALSE(s.active_vault_id());
  EXPECT_EQ(s.focused_slot_kind(), SlotKind::Recovering);
  // Member installs do not displace in this test; only ordering matters.
  block_on(s.install_unlocked_slot(vid(7), make_unlocked(7)));
  EXPECT_EQ(s.active_vault_id(), vid(7));
  EXPECT_EQ(s.focused_vault_id(), vid(7));
  // The install left the recovering slot in the table; its key is still readable next to the
  // unlocked vault.
  EXPECT_EQ(s.recovering_slot_key(), key_of(5));
}

// A member install carries the person session generation its caller saw earlier. If the session
// has moved on since, the install must fail as a whole, leaving neither a slot nor a changed
// activity clock.
TEST(UnlockState, MemberInstallWithStaleGenerationChangesNothing) {
  VaultRuntimeState s;
  uint64_t gen = s.person_session_generation();
  s.lock_person_session();  // moves the generation
  uint64_t base = s.activity_base_ms();
  // gen was read before the lock, so it no longer matches and the call returns false.
  auto r = block_on(s.install_member_unlocked_slot(vid(4), make_unlocked(4, false, true), std::nullopt, gen));
  EXPECT_FALSE(r);
  EXPECT_EQ(s.slot_kind(vid(4)), SlotKind::Empty);
  EXPECT_EQ(s.activity_base_ms(), base);
  // The 42 becomes the first byte of the person id, which is what the status check below reads
  // back.
  MemberPersonIdentity id{PersonId{42}, test_keypair(), std::nullopt, std::string("t")};
  // The same install passes with the current generation. The slot is built without an owner key
  // and with a group key, hence no active owner key but present group tier keys.
  auto ok = block_on(s.install_member_unlocked_slot(vid(4), make_unlocked(4, false, true), std::move(id),
                                                    s.person_session_generation()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.person_session_status()->at(0), 42);
  EXPECT_FALSE(s.active_owner_key());
  EXPECT_TRUE(s.group_tier_keys());
}

// The digest is replaced only if the caller names the one now stored. With 1 stored, a swap
// expecting 2 is a silent no-op, while a swap expecting 1 stores 3.
TEST(UnlockState, SwapMetaSnapshotIsCompareAndSwap) {
  VaultRuntimeState s;
  auto slot = make_unlocked(1);
  // Gives the slot a known starting digest, equal to `right` below.
  slot.meta_digest.fill(1);
  block_on(s.install_unlocked_slot(vid(1), std::move(slot)));
  Digest32 wrong, right, next;
  wrong.fill(2);
  right.fill(1);
  next.fill(3);
  block_on(s.swap_meta_snapshot(vid(1), wrong, next));
  EXPECT_EQ(s.active_owner_keys()->meta_digest, right);
  block_on(s.swap_meta_snapshot(vid(1), right, next));
  EXPECT_EQ(s.active_owner_keys()->meta_digest, next);
}

// A slot with only an owner key is in the Owner tier. Once a group key is set, the Group tier wins
// and carries that key, 77 here.
TEST(UnlockState, KeyTierPrefersGroupKey) {
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(1), make_unlocked(1)));
  EXPECT_EQ(s.active_key_tier()->kind, KeyTier::Kind::Owner);
  block_on(s.set_group_key(vid(1), key_of(77)));
  auto tier = s.active_key_tier();
  EXPECT_EQ(tier->kind, KeyTier::Kind::Group);
  EXPECT_EQ(tier->key, key_of(77));
  // With neither an owner nor a group key there is no tier to choose, and slot_key_tier throws
  // instead of returning an unusable key.
  UnlockedSlot bare;
  EXPECT_THROW(slot_key_tier(bare), std::logic_error);
}

// For an owner tier the flag chooses between two derivations that give different keys. For a group
// tier the derivation is fixed, so setting a group key changes the subkey and the flag no longer
// matters.
TEST(UnlockState, SingletonSubkeysFollowTheTier) {
  KeyTier owner{KeyTier::Kind::Owner, key_of(1)};
  Key32 v1 = singleton_subkey(owner, false, subkey_label::kPreferences);
  Key32 v2 = singleton_subkey(owner, true, subkey_label::kPreferences);
  EXPECT_FALSE(v1 == v2);
  // Pins the flagged owner derivation to derive_subkey_v2 over the tier's own key.
  EXPECT_EQ(v2, derive_subkey_v2(key_of(1).span(), SubkeyLabel::Prefs));
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(1), make_unlocked(1)));
  Key32 before = singleton_subkey(*s.active_key_tier(), true, subkey_label::kPreferences);
  block_on(s.set_group_key(vid(1), key_of(50)));
  auto group = *s.active_key_tier();
  Key32 after = singleton_subkey(group, true, subkey_label::kPreferences);
  EXPECT_FALSE(before == after);
  EXPECT_EQ(after, singleton_subkey(group, false, subkey_label::kPreferences));  // the flag plays no part
  // The group derivation takes a translated label index, not the label constant: 8 for attachment
  // text and 21 for the dictionary sync id, the same numbers GroupLabelTranslation expects.
  EXPECT_EQ(singleton_subkey(group, true, subkey_label::kAttachmentText), derive_subkey_v2_for(key_of(50).span(), 8));
  EXPECT_EQ(singleton_subkey(group, true, subkey_label::kPersonalDictionarySyncId),
            derive_subkey_v2_for(key_of(50).span(), 21));
  // This label has no group index, so asking for its group subkey throws.
  EXPECT_THROW(singleton_subkey(group, true, subkey_label::kAttachmentIdMac), std::logic_error);
}

// Labels without a group index must give an empty result and not some default number, since a
// wrong index would silently derive another label's key.
TEST(UnlockState, GroupLabelTranslation) {
  EXPECT_EQ(group_label_index(subkey_label::kAttachmentText), 8u);
  EXPECT_EQ(group_label_index(subkey_label::kPersonalDictionarySyncId), 21u);
  EXPECT_EQ(group_label_index(subkey_label::kGraphLayout), 13u);
  EXPECT_FALSE(group_label_index(subkey_label::kAttachmentIdMac));
  EXPECT_FALSE(group_label_index(16));
  EXPECT_FALSE(group_label_index(29));
}

// Relocking does more than remove a slot: the person session and the cached label and icon of the
// id are dropped even when the table holds nothing for it. The Empty slot returned tells the
// caller that nothing was removed.
TEST(UnlockState, ForceRelockOfAbsentIdStillClearsSession) {
  VaultRuntimeState s;
  PersonKeypair kp = test_keypair();
  // A fresh state is at generation 0, so 0 is accepted here.
  ASSERT_TRUE(s.install_person_session(0, std::nullopt, std::move(kp), PersonId{1}, std::nullopt));
  s.cache_vault_label(vid(5), "five");
  s.cache_vault_icon(vid(5), "icon");
  Slot removed = block_on(s.force_relock_slot(vid(5)));
  EXPECT_EQ(slot_kind_of(removed), SlotKind::Empty);
  EXPECT_FALSE(s.person_session_status());
  EXPECT_FALSE(s.cached_vault_label(vid(5)));
  EXPECT_FALSE(s.cached_vault_icon(vid(5)));
}

// An install or a conditional lock takes effect only with the current generation, and a successful
// install advances it by one. A late caller still holding g can then neither replace nor lock the
// newer session.
TEST(UnlockPersonSession, GenerationGuardsInstalls) {
  VaultRuntimeState s;
  uint64_t g = s.person_session_generation();
  EXPECT_TRUE(s.install_person_session(g, std::nullopt, test_keypair(), PersonId{1}, std::nullopt));
  // Refused because the first install moved the generation to g + 1; person 1 stays in place.
  EXPECT_FALSE(s.install_person_session(g, std::nullopt, test_keypair(), PersonId{2}, std::nullopt));
  EXPECT_EQ(s.person_session_status()->at(0), 1);
  // The same stale value must not end the session either.
  EXPECT_FALSE(s.lock_person_session_if_generation(g));
  EXPECT_TRUE(s.person_session_status());
  EXPECT_TRUE(s.lock_person_session_if_generation(g + 1));
  EXPECT_FALSE(s.person_session_status());
  EXPECT_FALSE(s.unlocked_person_identity());
}

// The mark that the user locked the person session outlives the clearing of that session, and a
// successful install removes it.
TEST(UnlockPersonSession, UserLockedSurvivesClearUntilInstall) {
  VaultRuntimeState s;
  s.mark_person_user_locked();
  s.lock_person_session();
  EXPECT_TRUE(s.person_user_locked());
  // The generation is read at the call because the lock above moved it; a value saved at the start
  // of the test would be refused.
  EXPECT_TRUE(s.install_person_session(s.person_session_generation(), std::nullopt, test_keypair(), PersonId{},
                                       std::nullopt));
  EXPECT_FALSE(s.person_user_locked());
}

TEST(UnlockPersonSession, SnapshotIsIndependentCopyAndPublicPartLaidOut) {
  VaultRuntimeState s;
  PersonKeypair kp = test_keypair(5);
  // Taken before the key pair is moved into the session, as kp must not be relied on afterwards.
  auto pub_keys = kp.public_keys();
  ASSERT_TRUE(s.install_person_session(0, std::nullopt, std::move(kp), PersonId{9}, std::nullopt));
  {
    auto snap = s.person_session_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->public_keys(), pub_keys);
  }  // the copy is wiped here; the session keeps its own
  // Still the same keys after the snapshot is gone, which would fail if the snapshot shared the
  // session's storage.
  EXPECT_EQ(s.person_session_snapshot()->public_keys(), pub_keys);
  auto pub = s.unlocked_person_identity();
  ASSERT_EQ(pub->size(), kPersonPublicIdentitySize);
  // The public identity starts with the person id, here with first byte 9, and the public key
  // bytes follow from offset 16.
  EXPECT_EQ((*pub)[0], 9);
  auto bytes = pub_keys.to_bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), pub->begin() + 16));
}

// Clearing with nothing stashed is allowed, and a second stash replaces the first instead of being
// refused.
TEST(UnlockPersonSession, JoinSecretStashKeepsLatest) {
  VaultRuntimeState s;
  s.clear_person_join_secret();
  Key32 a = key_of(1), b = key_of(2);
  s.stash_person_join_secret(a);
  s.stash_person_join_secret(b);
  EXPECT_EQ(*s.person_join_secret(), key_of(2));
  EXPECT_EQ(b, Key32{});  // the caller's copy is wiped
}

// Activity is kept as milliseconds since a base that the first measurement sets. With base 1000,
// time 4000 is 3000 ms idle; activity at 3500 is stored as 2500, so 4000 is then 500 ms idle.
TEST(UnlockActivity, ClockOperations) {
  VaultRuntimeState s;
  EXPECT_EQ(s.activity_idle_ms(1000), 0u);  // first measurement sets the base
  EXPECT_EQ(s.activity_base_ms(), 1000u);
  EXPECT_EQ(s.activity_idle_ms(4000), 3000u);
  s.record_activity(3500);
  EXPECT_EQ(s.last_activity_ms(), 2500u);
  EXPECT_EQ(s.activity_idle_ms(4000), 500u);
  // Subtracting the base from 10 would wrap around in unsigned arithmetic, so the value is held at
  // 0.
  s.record_activity(10);  // a time before the base counts as 0
  EXPECT_EQ(s.last_activity_ms(), 0u);
  EXPECT_EQ(s.auto_lock_seconds(), 300u);
}

// One permit exists at a time. A second request is answered at once with nothing instead of
// waiting, and releasing the first permit makes the next request succeed.
TEST(UnlockActivity, AuthPermitIsTryOnly) {
  VaultRuntimeState s;
  auto p = s.try_auth_permit();
  ASSERT_TRUE(p);
  EXPECT_FALSE(s.try_auth_permit());
  p.reset();
  EXPECT_TRUE(s.try_auth_permit());
}

// Builds an application folder with one staged import copy, and beside it a Downloads folder that
// repeats the import-staging name. A cleanup that went by folder name alone would delete the
// user's vault there.
class UnlockImportStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("unlock-staging-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run under the same name may have left behind.
    std::filesystem::remove_all(root);
    app = root / "app";
    std::filesystem::create_directories(app / "import-staging" / "copy1");
    std::filesystem::create_directories(root / "Downloads" / "import-staging" / "users-vault");
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before a test looks for it.
    std::ofstream(root / "Downloads" / "import-staging" / "users-vault" / "vault.meta") << "x";
    // Staged copies are recognised relative to this folder, so it must be set before anything is
    // discarded.
    state.set_application_dir(app);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root, app;
  VaultRuntimeState state;
};

// Closing the import sources empties both slots but deletes just the folder under the
// application's staging directory; a source opened in place keeps its files.
TEST_F(UnlockImportStaging, CloseAllRemovesOnlyOwnStagedCopies) {
  EventCapture cap;
  ImportSourceSlot staged{(app / "import-staging" / "copy1").string(), 0, key_of(1), key_of(2), {}, 0};
  ImportSourceSlot in_place{(root / "Downloads" / "import-staging" / "users-vault").string(), 0, key_of(3),
                            key_of(4), {}, 0};
  block_on(state.insert_slot(vid(1), std::move(staged)));
  block_on(state.insert_slot(vid(2), std::move(in_place)));
  block_on(state.close_all_import_sources());
  EXPECT_FALSE(std::filesystem::exists(app / "import-staging" / "copy1"));
  EXPECT_TRUE(std::filesystem::exists(root / "Downloads" / "import-staging" / "users-vault" / "vault.meta"));
  EXPECT_EQ(state.slot_kind(vid(1)), SlotKind::Empty);
  auto ev = cap.find("import_sources_closed_on_teardown");
  ASSERT_EQ(ev.size(), 1u);
  // The count covers both closed slots, including the one whose folder was left alone.
  EXPECT_EQ(std::get<uint64_t>(ev[0].fields[1].value), 2u);
  cap.clear();
  // With no import slot left the call reports nothing; the capture was cleared first so that the
  // earlier event cannot be mistaken for a new one.
  block_on(state.close_all_import_sources());
  EXPECT_TRUE(cap.find("import_sources_closed_on_teardown").empty());
}

// discard_import_staging_dir deletes recursively, so it must refuse any path that could lead
// outside a staging folder. The last step shows the accepted case of a staging folder inside a
// vault's own folder.
TEST_F(UnlockImportStaging, RefusesLinksRelativePathsAndForeignParents) {
  // The link sits directly in the staging folder but points at the user's vault; following it
  // would delete vault.meta.
  std::filesystem::create_directory_symlink(root / "Downloads" / "import-staging" / "users-vault",
                                            app / "import-staging" / "link");
  state.discard_import_staging_dir((app / "import-staging" / "link").string());
  state.discard_import_staging_dir("import-staging/copy1");
  // Starts inside the staging folder but resolves to the application folder itself, so a check on
  // the text prefix alone would let the whole folder go.
  state.discard_import_staging_dir((app / "import-staging" / ".." / "import-staging" / "..").string());
  EXPECT_TRUE(std::filesystem::exists(root / "Downloads" / "import-staging" / "users-vault" / "vault.meta"));
  EXPECT_TRUE(std::filesystem::exists(app / "import-staging" / "copy1"));
  std::filesystem::create_directories(app / "vaults" / "018f0000-0000-7000-8000-000000000001" / "import-staging" / "c");
  state.discard_import_staging_dir(
      (app / "vaults" / "018f0000-0000-7000-8000-000000000001" / "import-staging" / "c").string());
  EXPECT_FALSE(std::filesystem::exists(app / "vaults" / "018f0000-0000-7000-8000-000000000001" / "import-staging" / "c"));
}

// An error without extra data has no "detail" member at all. The exact strings can be compared
// because nlohmann::json writes object keys in sorted order, "detail" before "kind".
TEST(UnlockErrors, RecordsSerialiseByKind) {
  EXPECT_EQ(to_json(VaultUnlockError::of(VaultUnlockErrorKind::VaultAlreadyUnlocked)).dump(),
            R"({"kind":"VaultAlreadyUnlocked"})");
  EXPECT_EQ(to_json(VaultUnlockError::io(IoFailureKind::NotFound)).dump(),
            R"({"detail":{"io_error_kind":"NotFound"},"kind":"IoError"})");
  // Sizes go in as KiB and come out as MiB: 4194304 / 1024 = 4096 and 2097152 / 1024 = 2048.
  auto k = VaultUnlockError::kdf_memory(4194304, 2097152);
  EXPECT_EQ(to_json(k)["detail"]["required_mib"], 4096);
  EXPECT_EQ(to_json(k)["detail"]["available_mib"], 2048);
  // The division rounds down, so 1023 KiB is reported as 0 MiB.
  EXPECT_EQ(VaultUnlockError::kdf_memory(8192, 1023).available_mib, 0u);
  EXPECT_EQ(to_json(VaultStatusError{IoFailureKind::Other}).dump(), R"({"detail":{"io_error_kind":"Other"},"kind":"IoError"})");
}

// A write that stores nothing counts as a full disk, but an exceeded quota falls under Other. Raw
// errno values in the generic category must reach the same kinds as the enum.
TEST(UnlockErrors, OsErrorClassification) {
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::StorageFull), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::WriteZero), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::PermissionDenied), IoFailureKind::PermissionDenied);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::TimedOut), IoFailureKind::Other);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::QuotaExceeded), IoFailureKind::Other);
  EXPECT_EQ(io_failure_kind_of(std::error_code(ENOSPC, std::generic_category())), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind_of(std::error_code(EACCES, std::generic_category())), IoFailureKind::PermissionDenied);
}

// Only the exact text that fmt_vault_id produces is accepted, so that one id has one spelling.
// Upper case, a version digit other than 7, a misplaced hyphen, empty text and an absent value are
// all refused.
TEST(UnlockIds, FormatAndStrictParse) {
  auto id = parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(id);
  EXPECT_EQ(fmt_vault_id(*id), "018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(parse_vault_id("018F3A2B-1C4D-7E5F-8A9B-0C1D2E3F4A5B"));
  EXPECT_FALSE(parse_vault_id("018f3a2b-1c4d-4e5f-8a9b-0c1d2e3f4a5b"));  // version 4
  // The length and the digits are unchanged; only the first hyphen has moved by one place.
  EXPECT_FALSE(parse_vault_id("018f3a2b1-c4d-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(parse_vault_id(""));
  EXPECT_FALSE(parse_vault_id(std::nullopt));
  EXPECT_EQ(fmt_vault_id(legacy_vault_id()), "00000000-0000-7000-8000-777777777777");
}

}  // namespace
}  // namespace zuvo::vault_unlock
