// Tests of the vault runtime state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/plugins/vault_unlock/errors.h"
#include "core/session/events.h"
#include "core/session/ids.h"
#include "core/session/state.h"
#include "protocol/subkey.h"
#include "core/unlock/unlock_fixtures.h"
#include "core/unlock/unlock_harness.h"
#include "core/task.h"

namespace zuvo::vault_unlock {
namespace {

using unlock_test::key_of;
using unlock_test::make_unlocked;
using unlock_test::test_keypair;
using unlock_test::vid;

TEST(UnlockState, EmptyStateAnswersNothing) {
  VaultRuntimeState s;
  EXPECT_FALSE(s.slots.active_id());
  EXPECT_FALSE(s.slots.focused_id());
  EXPECT_EQ(s.slots.kind(vid(1)), SlotKind::Empty);
  {
    auto g = s.slots.read_active();
    EXPECT_EQ(g.vault_id(), legacy_vault_id());
    EXPECT_EQ(slot_kind_of(s.slots.lookup(g)), SlotKind::Empty);
  }
  EXPECT_FALSE(s.slots.active_vault(GuardHold::Keep));
  // No read permit was left behind: a writer gets through.
  s.labels.cache_label(vid(1), "x");
  block_on(s.force_relock_slot(vid(1)));
  EXPECT_FALSE(s.slots.active_vault());
}

TEST(UnlockState, LockThenUnlockKeepsOneUnlockedVault) {
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(1), make_unlocked(1)));
  Key32 secret = key_of(9);
  s.person.stash_join_secret(secret);
  uint64_t gen = s.person.generation();
  Slot displaced = block_on(s.install_unlocked_slot(vid(2), make_unlocked(2)));
  ASSERT_EQ(slot_kind_of(displaced), SlotKind::Unlocked);
  EXPECT_EQ(std::get<UnlockedSlot>(displaced).items_key, key_of(1));
  EXPECT_EQ(s.slots.kind(vid(1)), SlotKind::Empty);
  EXPECT_EQ(s.slots.active_id(), vid(2));
  EXPECT_EQ(s.person.generation(), gen + 1);
  EXPECT_TRUE(s.person.join_secret());  // the join secret survives an install
}

TEST(UnlockState, ReinstallOfSameIdReturnsReplacedSlot) {
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(3), make_unlocked(1)));
  Slot replaced = block_on(s.install_unlocked_slot(vid(3), make_unlocked(2)));
  ASSERT_EQ(slot_kind_of(replaced), SlotKind::Unlocked);
  EXPECT_EQ(std::get<UnlockedSlot>(replaced).items_key, key_of(1));
  auto keys = s.slots.active_vault();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->items_key, key_of(2));
}

TEST(UnlockState, ActiveVaultIsSmallestUnlockedId) {
  VaultRuntimeState s;
  block_on(s.slots.insert(vid(1), RecoveringSlot{key_of(5), key_of(6), {}, 0}));
  EXPECT_EQ(s.slots.focused_id(), vid(1));
  EXPECT_FALSE(s.slots.active_id());
  EXPECT_EQ(s.slots.focused_kind(), SlotKind::Recovering);
  // Member installs do not displace in this test; only ordering matters.
  block_on(s.install_unlocked_slot(vid(7), make_unlocked(7)));
  EXPECT_EQ(s.slots.active_id(), vid(7));
  EXPECT_EQ(s.slots.focused_id(), vid(7));
  EXPECT_EQ(s.slots.recovering_key(), key_of(5));
}

TEST(UnlockState, MemberInstallWithStaleGenerationChangesNothing) {
  VaultRuntimeState s;
  uint64_t gen = s.person.generation();
  s.person.lock();  // moves the generation
  uint64_t base = s.activity.base_ms();
  auto r = block_on(s.install_member_unlocked_slot(vid(4), make_unlocked(4, false, true), std::nullopt, gen));
  EXPECT_FALSE(r);
  EXPECT_EQ(s.slots.kind(vid(4)), SlotKind::Empty);
  EXPECT_EQ(s.activity.base_ms(), base);
  MemberPersonIdentity id{PersonId{42}, test_keypair(), std::nullopt, std::string("t")};
  auto ok = block_on(s.install_member_unlocked_slot(vid(4), make_unlocked(4, false, true), std::move(id),
                                                    s.person.generation()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.person.status()->at(0), 42);
  auto member = s.slots.active_vault();
  ASSERT_TRUE(member);
  EXPECT_FALSE(member->owner_key);
  EXPECT_TRUE(member->group_only());
}

TEST(UnlockState, TheActiveVaultIsReadWholeWithItsFolder) {
  VaultRuntimeState s;
  unlock_test::TestPaths paths("/tmp/zuvo-active-vault");
  EXPECT_EQ(s.slots.active_vault_in(paths).error(), ActiveVaultError::NotUnlocked);
  auto slot = make_unlocked(3);
  slot.meta_digest.fill(7);
  block_on(s.install_unlocked_slot(vid(3), std::move(slot)));
  block_on(s.slots.set_group_key(vid(3), key_of(30)));
  auto active = s.slots.active_vault_in(paths, GuardHold::Keep);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, vid(3));
  EXPECT_EQ(active->folder, std::filesystem::path("/tmp/zuvo-active-vault") / "vaults" / fmt_vault_id(vid(3)));
  EXPECT_EQ(active->items_key, key_of(3));
  EXPECT_EQ(active->owner_key, key_of(103));
  EXPECT_EQ(active->tier.kind, KeyTier::Kind::Group);  // the group key wins the tier
  EXPECT_EQ(active->tier.key, key_of(30));
  EXPECT_EQ(active->meta_digest[0], 7);
  ASSERT_TRUE(active->guard && active->guard->held());
  EXPECT_EQ(active->guard->vault_id(), vid(3));
  active->guard.reset();  // a writer gets through once the guard is gone
  block_on(s.slots.swap_meta_snapshot(vid(3), {}, {}));
  paths.has_base = false;
  EXPECT_EQ(s.slots.active_vault_in(paths).error(), ActiveVaultError::RootUnresolved);
  EXPECT_FALSE(s.slots.active_vault()->guard);  // released unless asked
}

TEST(UnlockState, SwapMetaSnapshotIsCompareAndSwap) {
  VaultRuntimeState s;
  auto slot = make_unlocked(1);
  slot.meta_digest.fill(1);
  block_on(s.install_unlocked_slot(vid(1), std::move(slot)));
  Digest32 wrong, right, next;
  wrong.fill(2);
  right.fill(1);
  next.fill(3);
  block_on(s.slots.swap_meta_snapshot(vid(1), wrong, next));
  EXPECT_EQ(s.slots.active_vault()->meta_digest, right);
  block_on(s.slots.swap_meta_snapshot(vid(1), right, next));
  EXPECT_EQ(s.slots.active_vault()->meta_digest, next);
}

TEST(UnlockState, KeyTierPrefersGroupKey) {
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(1), make_unlocked(1)));
  EXPECT_EQ(s.slots.active_vault()->tier.kind, KeyTier::Kind::Owner);
  block_on(s.slots.set_group_key(vid(1), key_of(77)));
  auto active = s.slots.active_vault();
  EXPECT_EQ(active->tier.kind, KeyTier::Kind::Group);
  EXPECT_EQ(active->tier.key, key_of(77));
  UnlockedSlot bare;
  EXPECT_THROW(slot_key_tier(bare), std::logic_error);
}

TEST(UnlockState, SingletonSubkeysFollowTheTier) {
  KeyTier owner{KeyTier::Kind::Owner, key_of(1)};
  Key32 v1 = singleton_subkey(owner, false, subkey_label::kPreferences);
  Key32 v2 = singleton_subkey(owner, true, subkey_label::kPreferences);
  EXPECT_FALSE(v1 == v2);
  EXPECT_EQ(v2, derive_subkey_v2(key_of(1).span(), SubkeyLabel::Prefs));
  VaultRuntimeState s;
  block_on(s.install_unlocked_slot(vid(1), make_unlocked(1)));
  Key32 before = singleton_subkey(s.slots.active_vault()->tier, true, subkey_label::kPreferences);
  block_on(s.slots.set_group_key(vid(1), key_of(50)));
  auto group = s.slots.active_vault()->tier.copy();
  Key32 after = singleton_subkey(group, true, subkey_label::kPreferences);
  EXPECT_FALSE(before == after);
  EXPECT_EQ(after, singleton_subkey(group, false, subkey_label::kPreferences));  // the flag plays no part
  EXPECT_EQ(singleton_subkey(group, true, subkey_label::kAttachmentText), derive_subkey_v2_for(key_of(50).span(), 8));
  EXPECT_EQ(singleton_subkey(group, true, subkey_label::kPersonalDictionarySyncId),
            derive_subkey_v2_for(key_of(50).span(), 21));
  EXPECT_THROW(singleton_subkey(group, true, subkey_label::kAttachmentIdMac), std::logic_error);
}

TEST(UnlockState, GroupLabelTranslation) {
  EXPECT_EQ(group_label_index(subkey_label::kAttachmentText), 8u);
  EXPECT_EQ(group_label_index(subkey_label::kPersonalDictionarySyncId), 21u);
  EXPECT_EQ(group_label_index(subkey_label::kGraphLayout), 13u);
  EXPECT_FALSE(group_label_index(subkey_label::kAttachmentIdMac));
  EXPECT_FALSE(group_label_index(16));
  EXPECT_FALSE(group_label_index(29));
}

TEST(UnlockState, ForceRelockOfAbsentIdStillClearsSession) {
  VaultRuntimeState s;
  PersonKeypair kp = test_keypair();
  ASSERT_TRUE(s.person.install(0, std::nullopt, std::move(kp), PersonId{1}, std::nullopt));
  s.labels.cache_label(vid(5), "five");
  s.labels.cache_icon(vid(5), "icon");
  Slot removed = block_on(s.force_relock_slot(vid(5)));
  EXPECT_EQ(slot_kind_of(removed), SlotKind::Empty);
  EXPECT_FALSE(s.person.status());
  EXPECT_FALSE(s.labels.label(vid(5)));
  EXPECT_FALSE(s.labels.icon(vid(5)));
}

TEST(UnlockPersonSession, GenerationGuardsInstalls) {
  VaultRuntimeState s;
  uint64_t g = s.person.generation();
  EXPECT_TRUE(s.person.install(g, std::nullopt, test_keypair(), PersonId{1}, std::nullopt));
  EXPECT_FALSE(s.person.install(g, std::nullopt, test_keypair(), PersonId{2}, std::nullopt));
  EXPECT_EQ(s.person.status()->at(0), 1);
  EXPECT_FALSE(s.person.lock_if_generation(g));
  EXPECT_TRUE(s.person.status());
  EXPECT_TRUE(s.person.lock_if_generation(g + 1));
  EXPECT_FALSE(s.person.status());
  EXPECT_FALSE(s.person.public_identity());
}

TEST(UnlockPersonSession, UserLockedSurvivesClearUntilInstall) {
  VaultRuntimeState s;
  s.person.mark_user_locked();
  s.person.lock();
  EXPECT_TRUE(s.person.user_locked());
  EXPECT_TRUE(s.person.install(s.person.generation(), std::nullopt, test_keypair(), PersonId{},
                                       std::nullopt));
  EXPECT_FALSE(s.person.user_locked());
}

TEST(UnlockPersonSession, SnapshotIsIndependentCopyAndPublicPartLaidOut) {
  VaultRuntimeState s;
  PersonKeypair kp = test_keypair(5);
  auto pub_keys = kp.public_keys();
  ASSERT_TRUE(s.person.install(0, std::nullopt, std::move(kp), PersonId{9}, std::nullopt));
  {
    auto snap = s.person.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->public_keys(), pub_keys);
  }  // the copy is wiped here; the session keeps its own
  EXPECT_EQ(s.person.snapshot()->public_keys(), pub_keys);
  auto pub = s.person.public_identity();
  ASSERT_EQ(pub->size(), kPersonPublicIdentitySize);
  EXPECT_EQ((*pub)[0], 9);
  auto bytes = pub_keys.to_bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), pub->begin() + 16));
}

TEST(UnlockPersonSession, JoinSecretStashKeepsLatest) {
  VaultRuntimeState s;
  s.person.clear_join_secret();
  Key32 a = key_of(1), b = key_of(2);
  s.person.stash_join_secret(a);
  s.person.stash_join_secret(b);
  EXPECT_EQ(*s.person.join_secret(), key_of(2));
  EXPECT_EQ(b, Key32{});  // the caller's copy is wiped
}

TEST(UnlockActivity, ClockOperations) {
  VaultRuntimeState s;
  EXPECT_EQ(s.activity.idle_ms(1000), 0u);  // first measurement sets the base
  EXPECT_EQ(s.activity.base_ms(), 1000u);
  EXPECT_EQ(s.activity.idle_ms(4000), 3000u);
  s.activity.record(3500);
  EXPECT_EQ(s.activity.last_ms(), 2500u);
  EXPECT_EQ(s.activity.idle_ms(4000), 500u);
  s.activity.record(10);  // a time before the base counts as 0
  EXPECT_EQ(s.activity.last_ms(), 0u);
  EXPECT_EQ(s.activity.auto_lock_seconds(), 300u);
}

TEST(UnlockActivity, AuthPermitIsTryOnly) {
  VaultRuntimeState s;
  auto p = s.auth_permits.try_take();
  ASSERT_TRUE(p);
  EXPECT_FALSE(s.auth_permits.try_take());
  p.reset();
  EXPECT_TRUE(s.auth_permits.try_take());
}

class UnlockImportStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("unlock-staging-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    app = root / "app";
    std::filesystem::create_directories(app / "import-staging" / "copy1");
    std::filesystem::create_directories(root / "Downloads" / "import-staging" / "users-vault");
    std::ofstream(root / "Downloads" / "import-staging" / "users-vault" / "vault.meta") << "x";
    state.staging.set_application_dir(app);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root, app;
  VaultRuntimeState state;
};

TEST_F(UnlockImportStaging, CloseAllRemovesOnlyOwnStagedCopies) {
  EventCapture cap;
  ImportSourceSlot staged{(app / "import-staging" / "copy1").string(), 0, key_of(1), key_of(2), {}, 0};
  ImportSourceSlot in_place{(root / "Downloads" / "import-staging" / "users-vault").string(), 0, key_of(3),
                            key_of(4), {}, 0};
  block_on(state.slots.insert(vid(1), std::move(staged)));
  block_on(state.slots.insert(vid(2), std::move(in_place)));
  block_on(state.close_all_import_sources());
  EXPECT_FALSE(std::filesystem::exists(app / "import-staging" / "copy1"));
  EXPECT_TRUE(std::filesystem::exists(root / "Downloads" / "import-staging" / "users-vault" / "vault.meta"));
  EXPECT_EQ(state.slots.kind(vid(1)), SlotKind::Empty);
  auto ev = cap.find("import_sources_closed_on_teardown");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(ev[0].fields[1].value), 2u);
  cap.clear();
  block_on(state.close_all_import_sources());
  EXPECT_TRUE(cap.find("import_sources_closed_on_teardown").empty());
}

TEST_F(UnlockImportStaging, RefusesLinksRelativePathsAndForeignParents) {
  std::filesystem::create_directory_symlink(root / "Downloads" / "import-staging" / "users-vault",
                                            app / "import-staging" / "link");
  state.staging.discard((app / "import-staging" / "link").string());
  state.staging.discard("import-staging/copy1");
  state.staging.discard((app / "import-staging" / ".." / "import-staging" / "..").string());
  EXPECT_TRUE(std::filesystem::exists(root / "Downloads" / "import-staging" / "users-vault" / "vault.meta"));
  EXPECT_TRUE(std::filesystem::exists(app / "import-staging" / "copy1"));
  std::filesystem::create_directories(app / "vaults" / "018f0000-0000-7000-8000-000000000001" / "import-staging" / "c");
  state.staging.discard(
      (app / "vaults" / "018f0000-0000-7000-8000-000000000001" / "import-staging" / "c").string());
  EXPECT_FALSE(std::filesystem::exists(app / "vaults" / "018f0000-0000-7000-8000-000000000001" / "import-staging" / "c"));
}

TEST(UnlockErrors, RecordsSerialiseByKind) {
  EXPECT_EQ(to_json(VaultUnlockError::of(VaultUnlockErrorKind::VaultAlreadyUnlocked)).dump(),
            R"({"kind":"VaultAlreadyUnlocked"})");
  EXPECT_EQ(to_json(VaultUnlockError::io(IoFailureKind::NotFound)).dump(),
            R"({"detail":{"io_error_kind":"NotFound"},"kind":"IoError"})");
  auto k = VaultUnlockError::kdf_memory(4194304, 2097152);
  EXPECT_EQ(to_json(k)["detail"]["required_mib"], 4096);
  EXPECT_EQ(to_json(k)["detail"]["available_mib"], 2048);
  EXPECT_EQ(VaultUnlockError::kdf_memory(8192, 1023).available_mib, 0u);
  EXPECT_EQ(to_json(VaultStatusError{IoFailureKind::Other}).dump(), R"({"detail":{"io_error_kind":"Other"},"kind":"IoError"})");
}

TEST(UnlockErrors, OsErrorClassification) {
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::StorageFull), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::WriteZero), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::PermissionDenied), IoFailureKind::PermissionDenied);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::TimedOut), IoFailureKind::Other);
  EXPECT_EQ(io_failure_kind_of(OsIoErrorKind::QuotaExceeded), IoFailureKind::Other);
  EXPECT_EQ(io_failure_kind_of(std::error_code(ENOSPC, std::generic_category())), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind_of(std::error_code(EACCES, std::generic_category())), IoFailureKind::PermissionDenied);
}

TEST(UnlockIds, FormatAndStrictParse) {
  auto id = parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(id);
  EXPECT_EQ(fmt_vault_id(*id), "018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(parse_vault_id("018F3A2B-1C4D-7E5F-8A9B-0C1D2E3F4A5B"));
  EXPECT_FALSE(parse_vault_id("018f3a2b-1c4d-4e5f-8a9b-0c1d2e3f4a5b"));  // version 4
  EXPECT_FALSE(parse_vault_id("018f3a2b1-c4d-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(parse_vault_id(""));
  EXPECT_FALSE(parse_vault_id(std::nullopt));
  EXPECT_EQ(fmt_vault_id(legacy_vault_id()), "00000000-0000-7000-8000-777777777777");
}

}  // namespace
}  // namespace zuvo::vault_unlock
