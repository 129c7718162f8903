// The command that makes the owner's vault shared: its gates, the slot and
// the re-base flag after the body ran, a repeated start, and a flag that
// cannot be written.
#include <gtest/gtest.h>

#include "core/plugins/sync/membership/shared_migration.h"
#include "core/plugins/sync/state/sync_state.h"
#include "protocol/vault_meta_generation.h"
#include "tests/core/vault_migrate/migration_fixture.h"

namespace zuvo::migration_test {
namespace {

using sync::SyncCommandError;

// Hooks that remember which vault folders lost their quick-unlock credential.
class InvalidationHooks final : public NoopHooks {
 public:
  void invalidate_quick_unlock(const Path& dir) override { invalidated.push_back(dir); }
  std::vector<Path> invalidated;
};

class StartMigration : public MigrationFixture {
 protected:
  void SetUp() override {
    MigrationFixture::SetUp();
    write_meta();
    write_stores();
  }
  void hold_person() {
    ASSERT_TRUE(state.person.install(state.person.generation(), std::nullopt, owner_person.copy(), person_id,
                                     std::nullopt));
  }
  Result<sync::B2bMigrationResult, SyncCommandError> start(std::string name = "Ada") {
    sync::PersonContext pc{*paths, io, state};
    return run(sync::start_b2b_migration(pc, &quick, std::move(name)));
  }
  sync::SyncState sync_state() {
    auto s = run(sync::load_sync_state(local_vault_io(), root));
    EXPECT_TRUE(s);
    return s ? *s : sync::SyncState{};
  }
  InvalidationHooks quick;
};

TEST_F(StartMigration, TheGatesRefuseBeforeAnythingIsWritten) {
  const Bytes before = read_all(root / "vault.meta");
  EXPECT_EQ(start().error(), SyncCommandError::NotEnrolled) << "no vault unlocked";
  unlock_vault();
  EXPECT_EQ(start().error(), SyncCommandError::NotEnrolled) << "no person identity held";
  hold_person();
  {
    auto held = state.auth_permits.try_take();  // an unlock or password change running
    EXPECT_EQ(start().error(), SyncCommandError::Transport);
  }
  EXPECT_EQ(read_all(root / "vault.meta"), before);
  EXPECT_FALSE(fs::exists(root / "sync-state.json"));
  EXPECT_TRUE(quick.invalidated.empty());
}

TEST_F(StartMigration, TheSlotFollowsTheFlagIsArmedAndARepeatAnswersTheStoredEpoch) {
  unlock_vault();
  hold_person();
  auto out = start();
  ASSERT_TRUE(out) << sync::sync_command_error_name(out.error());
  EXPECT_EQ(out->group_key_epoch, 1u);
  EXPECT_EQ(out->singletons_migrated, 8u);
  EXPECT_EQ(sync::b2b_migration_result_json(*out).dump(), R"({"group_key_epoch":1,"singletons_migrated":8})");

  const Bytes after = read_all(root / "vault.meta");
  EXPECT_EQ(read_vault_meta_generation(after), VaultMetaGeneration::Zuv6);
  auto active = state.slots.active_vault();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->meta_digest, sha256_digest(after)) << "the slot holds the new record's digest";
  ASSERT_TRUE(active->group_key);
  EXPECT_EQ(active->tier.kind, KeyTier::Kind::Group);
  EXPECT_TRUE(active->owner_key) << "the owner keeps the owner key";
  EXPECT_TRUE(sync_state().rekey_rebase_pending);
  EXPECT_EQ(quick.invalidated, std::vector<Path>{root});

  // Again: nothing migrates, the flag is set already and the file is not
  // written again.
  const auto written_at = fs::last_write_time(root / "sync-state.json");
  const std::string text = unlock_test::read_file(root / "sync-state.json");
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->group_key_epoch, 1u);
  EXPECT_EQ(again->singletons_migrated, 0u);
  EXPECT_EQ(read_all(root / "vault.meta"), after);
  EXPECT_EQ(unlock_test::read_file(root / "sync-state.json"), text);
  EXPECT_EQ(fs::last_write_time(root / "sync-state.json"), written_at);
}

TEST_F(StartMigration, AFlagThatCannotBeWrittenFailsTheCommandAndARepeatArmsIt) {
  unlock_vault();
  hold_person();
  // The owner-tier head this device accepted before the migration.
  unlock_test::write_file(root / "vault.head-state", std::string("ZUH1\x01\x01", 6) + std::string(40, 'h'));
  int refused = 0;
  io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() != "sync-state.json") return std::nullopt;
    ++refused;
    return IoFailureKind::NoSpace;
  };
  test_support::LogCapture log;
  auto out = start();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SyncCommandError::Internal);
  EXPECT_EQ(refused, sync::kRebaseFlagAttempts);
  size_t warned = 0;
  for (const auto& e : log.all()) warned += e.field("stage") == "arm_rekey_rebase";
  EXPECT_EQ(warned, 1u) << "one warning after the last attempt";
  // The body's work stays: the vault is shared, the slot follows it.
  EXPECT_EQ(read_vault_meta_generation(read_all(root / "vault.meta")), VaultMetaGeneration::Zuv6);
  EXPECT_TRUE(state.slots.active_vault()->group_key);
  EXPECT_FALSE(sync_state().rekey_rebase_pending);

  io.fail_write = nullptr;
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->singletons_migrated, 0u);
  EXPECT_TRUE(sync_state().rekey_rebase_pending) << "no re-based head yet: the repeat arms the flag";

  // Once a re-based (person- or device-signed) head was accepted, a repeat
  // does not arm it again.
  sync::SyncState cleared = sync_state();
  cleared.rekey_rebase_pending = false;
  ASSERT_TRUE(run(sync::write_sync_state(local_vault_io(), root, cleared)));
  unlock_test::write_file(root / "vault.head-state", std::string("ZUH1\x01\x03", 6) + std::string(40, 'h'));
  ASSERT_TRUE(start());
  EXPECT_FALSE(sync_state().rekey_rebase_pending);
}

}  // namespace
}  // namespace zuvo::migration_test
