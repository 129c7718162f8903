#include "core/plugins/sync/membership/shared_migration.h"

#include "core/log.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/vault_migrate/migration.h"
#include "protocol/hex.h"
#include "protocol/vault_head.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;

template <typename T = B2bMigrationResult>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

// Sets the flag unless it is set already (nothing is written then).
asio::awaitable<bool> arm_rebase_flag(VaultIo& io, const Path& root) {
  auto armed = co_await arm_rekey_rebase(io, root);
  if (armed) co_return true;
  log_event(LogLevel::Warn, kCommandsTarget,
            {{"message",
              "the re-base flag could not be persisted; the next cycle will refuse the server's head as a forgery "
              "instead of re-basing"},
             {"stage", "arm_rekey_rebase"},
             {"error_kind", "Internal"},
             {"error", sync_state_error_name(armed.error())}});
  co_return false;
}

// The last head accepted here is still the owner-tier (MAC) one: no
// re-based head has landed since the migration.
asio::awaitable<bool> head_still_owner_tier(VaultIo& io, const Path& root) {
  auto head = co_await io.read_prefix(root / "vault.head-state", 6);
  co_return head && head->size() == 6 && (*head)[5] == kVaultHeadMacKind;
}

}  // namespace

nlohmann::ordered_json b2b_migration_result_json(const B2bMigrationResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["group_key_epoch"] = r.group_key_epoch;
  j["singletons_migrated"] = r.singletons_migrated;
  return j;
}

asio::awaitable<Result<B2bMigrationResult, SyncCommandError>> start_b2b_migration(PersonContext& ctx, Hooks* hooks,
                                                                                   std::string owner_display_name) {
  // 1. The owner's slot, read once; its guard stays held for the body.
  auto active = ctx.state.slots.active_vault_in(ctx.paths, GuardHold::Keep);
  if (!active)
    co_return fail(active.error() == ActiveVaultError::NotUnlocked ? E::NotEnrolled : E::Transport);
  if (!active->owner_key) co_return fail(E::NotOwner);
  // 2. The unlocked person.
  auto keypair = ctx.state.person.snapshot();
  if (!keypair) co_return fail(E::NotEnrolled);
  auto person_id = ctx.state.person.status();
  if (!person_id) co_return fail(E::NotEnrolled);
  // 3. Exclusive with unlock, password change, recovery, import and the rest.
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) co_return fail(E::Transport);
  // 4. The record as it is now.
  const VaultId id = active->id;
  const Path root = active->folder;
  auto before = co_await ctx.io.read(root / "vault.meta");
  if (!before) co_return fail(E::Transport);
  const Digest32 old_digest = sha256_digest(*before);

  // 5.
  vault_migrate::MigrationOwner owner{*keypair, *person_id, std::move(owner_display_name)};
  // 8. The flag is armed inside the move, once the new vault.meta is
  // written and while the journal still stands: a program stopped before
  // that leaves the journal to the next unlock, which arms it.
  bool armed = false;
  const vault_migrate::MetaWritten arm = [&]() -> asio::awaitable<void> {
    armed = co_await arm_rebase_flag(ctx.io, root);
  };
  auto migrated = co_await vault_migrate::run_b2b_migration(*active, ctx.io, owner, arm);
  active->guard.reset();
  // 6. Already shared: the stored epoch; the flag again while no re-based
  // head has been accepted (an earlier start may have failed to arm it).
  if (!migrated) {
    if (migrated.error() != vault_migrate::MigrationStepError::AlreadyShared) co_return fail(E::BadRequest);
    auto existing = decode_meta_gen6(*before);
    if (!existing) co_return fail(E::BadRequest);
    const bool owner_tier_head = co_await head_still_owner_tier(ctx.io, root);
    if (owner_tier_head) {
      if (!co_await arm_rebase_flag(ctx.io, root)) co_return fail(E::Internal);
    }
    co_return B2bMigrationResult{existing->group_key_epoch, 0};
  }

  // 7. The slot follows the new record and key tier.
  co_await ctx.state.slots.swap_meta_snapshot(id, old_digest, migrated->meta_digest);
  co_await ctx.state.slots.set_group_key(id, std::move(migrated->group_key));
  // 9. The carrier lets the person phrase open the vault; the quick-unlock
  // credential holds the owner-tier session and is dropped.
  if (auto again = ctx.state.person.status()) co_await write_person_vault_carrier(ctx, *again, *keypair);
  if (hooks) hooks->invalidate_quick_unlock(root);
  if (!armed) co_return fail(E::Internal);
  co_return B2bMigrationResult{vault_migrate::kMigratedGroupKeyEpoch, migrated->stores_migrated};
}

}  // namespace zuvo::sync
