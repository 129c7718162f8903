// The outbox drain's local decision: a record whose rotation never
// committed is discarded, one whose re-key journal still waits for the
// unlock's replay is left alone, and a record written by a removal that is
// still under way (the removal holds every quiesce permit) is never taken
// for an abandoned one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "core/plugins/sync/membership/rotation_outbox.h"
#include "core/singleton_quiesce.h"
#include "core/unlock/unlock_harness.h"
#include "core/unlock/vault_writer.h"

namespace zuvo::unlock_test {
namespace {

using sync::RotationOutbox;

class RotationDrain : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    UnlockedSlot slot;
    slot.items_key = key_of(0x21);
    slot.owner_key = key_of(0x22);
    slot.group_key = key_of(0x23);
    run(state.install_unlocked_slot(vault_id, std::move(slot)));
    write_meta(3);
    RotationOutbox o;
    o.account_hash_hex = std::string(32, 'a');
    o.retired_epoch = 3;
    o.replacement_epoch = 4;
    o.removed_person_id_hex = std::string(32, 'd');
    o.pending = {{std::string(32, 'b'), "AAEC"}};
    ASSERT_TRUE(run(sync::write_rotation_outbox(io, root, o)));
  }
  // A "ZUV6" vault.meta at `epoch`.
  void write_meta(uint64_t epoch) {
    auto ext = parse_vault_meta_ext(write_vault(Gen::ZUV6, "pw").meta);
    ASSERT_TRUE(ext);
    ext->group_key_epoch = epoch;
    auto bytes = encode_vault_meta_gen6(*ext);
    ASSERT_TRUE(bytes);
    write_file(root / "vault.meta", std::string(bytes->begin(), bytes->end()));
  }
  bool outbox_kept() const { return fs::exists(root / "vault.rotation-outbox"); }
};

TEST_F(RotationDrain, ARecordWhoseRotationNeverCommittedGoesWithoutAPersonOrServer) {
  auto drained = run(sync::drain_rotation_outbox(*paths, io, state));
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
  EXPECT_FALSE(outbox_kept());
}

// A rotation that never committed after one whose packages had not all got
// through: the record goes back to the epoch the vault stays at, with what
// the committed rotations still owe, and is kept until it is delivered (no
// person identity is held here). Only the packages of that epoch count.
TEST_F(RotationDrain, ARecordThatNeverCommittedLeavesWhatEarlierRotationsOwe) {
  struct Case {
    const char* name;
    uint64_t kept_at;  // the epoch the inherited packages were kept for
    bool inherits_removal;
    bool kept;
  };
  const Case cases[] = {{"packages of the epoch it stays at", 3, false, true},
                        {"stale packages and a removal still owed", 2, true, true},
                        {"stale packages only", 2, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotationOutbox o;
    o.account_hash_hex = std::string(32, 'a');
    o.retired_epoch = c.kept_at;
    o.replacement_epoch = 4;
    o.reclaim_sync_ids_hex = {std::string(32, '1')};
    o.removed_person_id_hex = std::string(32, 'd');
    o.pending = {{std::string(32, 'b'), "AAEC"}};
    o.inherited_pending = {{std::string(32, 'b'), "AwQF"}, {std::string(32, 'c'), "BgcI"}};
    if (c.inherits_removal) o.inherited_removals = {std::string(32, 'e')};
    ASSERT_TRUE(run(sync::write_rotation_outbox(io, root, o)));
    auto drained = run(sync::drain_rotation_outbox(*paths, io, state));
    if (!c.kept) {
      ASSERT_TRUE(drained);
      EXPECT_FALSE(*drained);
      EXPECT_FALSE(outbox_kept());
      continue;
    }
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error(), sync::SyncCommandError::NotEnrolled);
    auto left = run(sync::read_rotation_outbox(io, root));
    ASSERT_TRUE(left && *left);
    EXPECT_EQ((*left)->replacement_epoch, 3u);
    EXPECT_EQ((*left)->retired_epoch, 0u);  // nothing of its own to retire
    EXPECT_FALSE((*left)->removed_person_id_hex);
    EXPECT_EQ((*left)->pending, c.kept_at == 3 ? o.inherited_pending : std::vector<sync::PendingRotationPackage>{});
    EXPECT_EQ((*left)->inherited_removals, o.inherited_removals);
    EXPECT_TRUE((*left)->inherited_pending.empty());
  }
}

TEST_F(RotationDrain, APendingJournalLeavesTheRecordForTheReplay) {
  write_file(root / ".rekey-journal", "journaled vault.meta");
  auto drained = run(sync::drain_rotation_outbox(*paths, io, state));
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
  EXPECT_TRUE(outbox_kept());
}

// The removal has written its record and not yet its vault.meta: the drain
// waits for the permits, then finds the rotation committed and keeps what
// it could not send (no person identity is held here).
TEST_F(RotationDrain, ARecordOfARemovalUnderWayIsKeptForItsCommit) {
  QuiesceGuard removal = run(quiesce_exclusive());
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, sync::drain_rotation_outbox(*paths, io, state), asio::use_future);
  for (int i = 0; i < 20; ++i) {
    ctx.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(outbox_kept());

  write_meta(4);
  removal.release();
  ctx.run();
  auto drained = fut.get();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), sync::SyncCommandError::NotEnrolled);
  EXPECT_TRUE(outbox_kept());
}

}  // namespace
}  // namespace zuvo::unlock_test
