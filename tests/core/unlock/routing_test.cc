// Tests of unlock routing, auto-lock and storage health.
#include <gtest/gtest.h>

#include "core/plugins/vault_unlock/auto_lock.h"
#include "core/plugins/vault_unlock/events.h"
#include "core/plugins/vault_unlock/routing.h"
#include "core/plugins/vault_unlock/storage_health.h"
#include "core/unlock/unlock_fixtures.h"
#include "core/task.h"

namespace zuvo {
namespace {

// Names are matched whole and case-sensitively. "Lock", "unlock " with its trailing space and the
// empty string all give NotHandled, so a caller must pass the command name untouched.
TEST(UnlockRouting, ExactNamesOnly) {
  for (const char* name : {"lock", "unlock", "unlock_with_person_phrase", "vault_list", "vault_status",
                           "vault_slot_kind", "vault_active_id", "vault_is_unlocked", "vault_is_person_wrapped",
                           "vault_storage_health"})
    EXPECT_EQ(vault_unlock_route(name), VaultUnlockRoute::Task) << name;
  // Unlike the names in the loop, this one is expected to run inline rather than as a task.
  EXPECT_EQ(vault_unlock_route("report_user_activity"), VaultUnlockRoute::Inline);
  EXPECT_EQ(vault_unlock_route("Lock"), VaultUnlockRoute::NotHandled);
  EXPECT_EQ(vault_unlock_route("unlock "), VaultUnlockRoute::NotHandled);
  EXPECT_EQ(vault_unlock_route(""), VaultUnlockRoute::NotHandled);
}

TEST(UnlockHealth, LayoutGenerationNames) {
  // Two bytes begin like a real tag but are too short to name a generation. That is Unknown, which
  // is kept apart from Absent below.
  const uint8_t two[] = {'Z', 'U'};
  EXPECT_EQ(layout_generation_of(ByteView(two, 2)), VaultLayoutGeneration::Unknown);
  const uint8_t v7[] = {'Z', 'U', 'V', '7', 0};
  nlohmann::json j;
  write_vault_generation_json(layout_generation_of(v7), j);
  EXPECT_EQ(j.dump(), "\"ZUV7\"");
  // The same j is reused: the writer replaces the whole value, so nothing of "ZUV7" may remain.
  write_vault_generation_json(VaultLayoutGeneration::Absent, j);
  EXPECT_EQ(j.dump(), "\"absent\"");
}

TEST(UnlockAutoLock, HoldLastsSixtySeconds) {
  AutoLockHold hold;
  EXPECT_FALSE(hold.active(0));
  hold.set(true, 1000);
  // The hold starts at 1000 and lasts 60,000 ms. At 60999 it has run 59,999 ms and still counts;
  // at 61000 it is over, so the end is exclusive.
  EXPECT_TRUE(hold.active(60999));
  EXPECT_FALSE(hold.active(61000));
  hold.set(true, 1000);
  // Without this release the renewed hold would run until 61000, and the check at 2001 would find
  // it active.
  hold.set(false, 2000);
  EXPECT_FALSE(hold.active(2001));
}

TEST(UnlockAutoLock, ImportSourcesExpireOnePerPassSmallestIdFirst) {
  using unlock_test::key_of;
  using unlock_test::vid;
  VaultRuntimeState s;
  // Id 2 goes in before id 1, so expiring id 1 first proves order by id and not by insertion.
  block_on(s.insert_slot(vid(2), ImportSourceSlot{"", 0, key_of(1), key_of(2), {}, 0}));
  block_on(s.insert_slot(vid(1), ImportSourceSlot{"", 0, key_of(3), key_of(4), {}, 0}));
  block_on(s.insert_slot(vid(3), ImportSourceSlot{"", 0, key_of(5), key_of(6), {}, 10 * 60 * 1000}));
  vault_unlock::EventCapture cap;
  uint64_t now = 31 * 60 * 1000;
  EXPECT_TRUE(block_on(expire_import_source(s, now)));
  EXPECT_EQ(s.slot_kind(vid(1)), SlotKind::Empty);
  EXPECT_EQ(s.slot_kind(vid(2)), SlotKind::ImportSource);
  EXPECT_TRUE(block_on(expire_import_source(s, now)));
  EXPECT_EQ(s.slot_kind(vid(2)), SlotKind::Empty);
  EXPECT_FALSE(block_on(expire_import_source(s, now)));  // vid(3) is 21 minutes old
  EXPECT_EQ(cap.find("import_source_expired").size(), 2u);
}

TEST(UnlockAutoLock, RecoveringSlotExpiresByItsOwnAge) {
  using unlock_test::key_of;
  using unlock_test::vid;
  VaultRuntimeState s;
  block_on(s.insert_slot(vid(1), RecoveringSlot{key_of(1), key_of(2), {}, 1000}));
  // Age is counted from the slot's own stamp of 1000. One millisecond short of the limit the slot
  // stays; exactly at the limit it is taken, so the bound is inclusive.
  EXPECT_FALSE(block_on(s.take_expired_recovering_slot(1000 + kRecoveryTtlMs - 1, kRecoveryTtlMs)));
  EXPECT_TRUE(block_on(s.take_expired_recovering_slot(1000 + kRecoveryTtlMs, kRecoveryTtlMs)));
  EXPECT_FALSE(s.recovering_slot_key());
}

}  // namespace
}  // namespace zuvo
