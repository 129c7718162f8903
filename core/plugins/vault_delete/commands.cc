// The "vault-delete" plug-in.
#include "core/plugins/vault_delete/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/command_table.h"
#include "core/platform.h"
#include "core/session/ids.h"
#include "core/sync_cycle_lock.h"
#include "core/task.h"
#include "core/vault_label/label.h"
#include "core/vault_sweep.h"
#include "protocol/hex.h"

namespace zuvo::vault_delete {
namespace fs = std::filesystem;
using lifecycle::J;
using Kind = VaultDeleteErrorKind;

namespace {

void log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLogTarget, fields);
}

std::optional<AccountHash> account_hash_of(const Path& root) {
  auto bytes = fs_sync::read_file(root / "vault.meta");
  if (!bytes) return std::nullopt;
  auto meta = parse_vault_meta(*bytes);
  if (!meta) return std::nullopt;
  return meta->vault_id;
}

// The open vault's sync cycle writes into its folder: one under way is
// waited for, at most 80 times 25 ms, and whoever holds the lock then keeps
// the next one off until the folder is gone. A cycle that outlasts the wait
// finds the folder gone and writes nothing.
asio::awaitable<SemaphoreGuard> wait_for_cycle() {
  // The first try comes before any sleep, so an idle cycle costs no delay. If every try fails, the
  // guard comes back empty and the caller goes on without the lock.
  SemaphoreGuard held = sync_cycle_mutex().try_lock();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; !held && i < 80; ++i) {
    timer.expires_after(std::chrono::milliseconds(25));
    co_await timer.async_wait(asio::use_awaitable);
    held = sync_cycle_mutex().try_lock();
  }
  co_return held;
}

// Turns a sweep's failure count into the command's outcome: 0 is success, while 3 becomes
// PartialDelete with remaining_count 3.
Result<void, VaultDeleteError> from_sweep(uint64_t failed) {
  if (failed == 0) return {};
  return std::unexpected(VaultDeleteError{Kind::PartialDelete, failed});
}

}  // namespace

J to_json(const VaultDeleteError& e) {
  // Indexed by the enum's value, so the names must keep the order of VaultDeleteErrorKind.
  static constexpr const char* kNames[] = {"VaultBusyAuth", "VaultNotUnlocked", "VaultNotFound", "PartialDelete", "Io"};
  J j{{"kind", kNames[static_cast<size_t>(e.kind)]}};
  if (e.kind == Kind::PartialDelete) j["detail"] = J{{"remaining_count", e.remaining_count}};
  if (e.kind == Kind::Io) j["detail"] = lifecycle::io_error_detail(e.io);
  return j;
}

uint64_t vault_sweep_unlink(const Path& dir) {
  // Work that began before the deletion may still put a file in or take one
  // away while the sweep runs: the sweep goes over the folder again while
  // it is there and a pass still removed something, and once it is gone
  // nothing is left, whatever a pass found taken first.
  constexpr int kPasses = 8;
  struct stat st {};
  // If the folder cannot be examined there is nothing to repeat for: a single sweep runs and its
  // failure count is the answer.
  if (::lstat(dir.c_str(), &st) != 0) return zuvo::vault_sweep_unlink(dir, false).failure_kinds.size();
  uint64_t failed = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    SweepOutcome outcome = zuvo::vault_sweep_unlink(dir, false);
    failed = outcome.failure_kinds.size();
    if (failed == 0) return 0;
    // Failures in this pass do not matter once the folder itself is gone. Only ENOENT proves that;
    // another lstat error leaves the count standing.
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return 0;
    // A pass that removed nothing would most likely fail the same way again, so the count it left
    // is returned without using up the remaining passes.
    if (outcome.removed == 0) break;
  }
  return failed;
}

// Removes the vault in one of two ways. With a slot in the table, the slot is dropped and the
// folder swept under the table's write lock; with none, the presence of vault.meta alone allows
// the sweep, and no key is needed. Both end in the shared clean-up, which locks the vaults and
// erases the label and the carrier file. The auth permit and, if it was won, the sync cycle lock
// are held across the sweep.
asio::awaitable<Result<void, VaultDeleteError>> vault_delete(LifecycleContext& ctx, std::string vault_id_text) {
  auto id = parse_vault_id(std::string_view(vault_id_text));
  if (!id) co_return std::unexpected(VaultDeleteError::of(Kind::VaultNotFound));
  auto root_opt = vault_root_or_default(ctx.provider, *id);
  if (!root_opt) co_return std::unexpected(VaultDeleteError{Kind::Io});
  Path root = *root_opt;
  co_await ctx.hooks->quiesce_backups(ctx.state);
  auto hash_job = [root] { return account_hash_of(root); };
  // Read before the sweep, which takes vault.meta away. A failed job counts the same as an
  // unreadable file, and neither stops the deletion: the hash only decides whether a warning is
  // logged at the end.
  auto hash_joined = co_await run_blocking(std::move(hash_job));
  std::optional<AccountHash> hash = hash_joined ? *hash_joined : std::nullopt;
  // Taken without waiting, so a second authentication operation makes the command answer
  // VaultBusyAuth at once, before any file is touched.
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Debug, {{"message", "vault_delete rejected: another auth-pipeline op in flight"},
                          {"stage", "auth_permits"},
                          {"error_kind", "VaultBusyAuth"}});
    co_return std::unexpected(VaultDeleteError::of(Kind::VaultBusyAuth));
  }
  SemaphoreGuard cycle = co_await wait_for_cycle();
  Result<void, VaultDeleteError> outcome;
  // Stays true unless the open-slot arm really swept, so a lost race below still gets the check
  // for vault.meta.
  bool empty_arm = true;
  if (SlotKind k = ctx.state.slots.kind(*id); k != SlotKind::Empty) {
    // Open-slot arm: under one hold of the slot table's write lock, drop the
    // slot and the person session, then sweep the folder.
    enum class Arm { Raced, Swept, Panicked };
    // The job runs on another thread. The pointer to the state stays good because this coroutine
    // waits for the job, and the id and path are copied in.
    auto job = [state = &ctx.state, v = *id, root]() {
      return state->slots.with_write([&](std::map<VaultId, Slot>& slots) -> std::pair<Arm, uint64_t> {
        // The kind was read before the write lock was held, so the slot is looked up again here. A
        // slot that is missing, empty or an import source reports Raced with nothing changed.
        auto it = slots.find(v);
        if (it == slots.end() || std::holds_alternative<std::monostate>(it->second) ||
            std::holds_alternative<ImportSourceSlot>(it->second))
          return {Arm::Raced, 0};
        // The slot goes first and the write lock is kept until the sweep returns, so nobody can
        // put a slot for this vault back through the table while its files are disappearing.
        slots.erase(it);
        auto kp = state->person.lock();
        return {Arm::Swept, vault_sweep_unlink(root)};
      });
    };
    auto joined = co_await run_blocking(std::move(job));
    if (!joined) {
      log(LogLevel::Error, {{"message", "vault_delete spawn_blocking join failure"},
                            {"stage", "spawn_blocking_join"},
                            {"error_kind", "Io"}});
      co_return std::unexpected(VaultDeleteError{Kind::Io});
    }
    if (joined->first == Arm::Raced) {
      log(LogLevel::Debug, {{"message",
                             "vault_delete: slot raced to Empty during write-lock acquire (vault_lock?); falling through "
                             "to dispatch_empty_arm"},
                            {"stage", "slot_race"}});
    } else {
      empty_arm = false;
      outcome = from_sweep(joined->second);
      if (outcome) log(LogLevel::Info, {{"event", "vault_deleted"}, {"stage", "complete"}});
      else
        log(LogLevel::Warn, {{"message", "vault_delete completed with partial-fail"},
                             {"event", "vault_delete_partial"},
                             {"remaining_count", lifecycle::to_text(joined->second)}});
    }
  }
  if (empty_arm) {
    struct stat st {};
    // The presence of vault.meta is what makes a folder a vault here. If an earlier partial delete
    // removed that file but left others, and no slot is open, a second call answers VaultNotFound
    // and does not sweep the rest.
    if (::stat((root / "vault.meta").c_str(), &st) != 0) {
      log(LogLevel::Debug, {{"message", "vault_delete rejected: slot empty and vault.meta absent"},
                            {"stage", "slot_check"},
                            {"error_kind", "VaultNotFound"}});
      outcome = std::unexpected(VaultDeleteError::of(Kind::VaultNotFound));
    } else {
      log(LogLevel::Debug, {{"message",
                             "vault_delete proceeding: slot empty, vault.meta present (ZUVD-108-bis no-keys "
                             "lost-credentials path)"},
                            {"stage", "slot_check"},
                            {"slot_arm", "empty_meta_exists"}});
      auto job = [root] { return vault_sweep_unlink(root); };
      auto joined = co_await run_blocking(std::move(job));
      if (!joined) {
        log(LogLevel::Error, {{"message", "vault_delete spawn_blocking join failure (no-keys path)"},
                              {"stage", "spawn_blocking_join"},
                              {"error_kind", "Io"}});
        co_return std::unexpected(VaultDeleteError{Kind::Io});
      }
      outcome = from_sweep(*joined);
      if (outcome) log(LogLevel::Info, {{"event", "vault_deleted"}, {"stage", "complete"}});
      else
        log(LogLevel::Warn, {{"message", "vault_delete completed with partial-fail (no-keys path)"},
                             {"event", "vault_delete_partial"},
                             {"remaining_count", lifecycle::to_text(*joined)}});
    }
  }
  cycle.release();
  permit.reset();
  // A partial delete goes through the clean-up too, since the vault may already have lost files.
  // VaultNotFound skips it, so a mistaken id does not lock the vaults that are open.
  if (outcome || outcome.error().kind == Kind::PartialDelete) {
    co_await lifecycle::lock_all_vaults(ctx.state, *ctx.hooks, LockCause::VaultDeleted);
    vault_label::erase_vault_label_best_effort(*id, root, platform_keychain());
    // The device keychain of this build keeps no per-vault secrets: the
    // removal answers unavailable, which passes silently.
    if (!hash)
      log(LogLevel::Warn, {{"message",
                            "vault.meta yielded no account_number_hash, so the per-vault device-local secret could not "
                            "be addressed"},
                           {"stage", "vault_delete_device_secret"},
                           {"reason", "account_number_hash_unavailable"}});
    // The file is named after the vault id in lowercase hex. The result of unlink is ignored, as a
    // vault without a carrier file is no error.
    if (auto account = ctx.provider.account_dir())
      ::unlink((*account / "person-vault-carriers" / (hex_lower(ByteView(id->bytes)) + ".json")).c_str());
  }
  co_return outcome;
}

namespace {

asio::awaitable<CommandReply> delete_command(LifecycleContext& ctx, nlohmann::json& args) {
  std::optional<std::string> id;
  // A value that optional_text refuses and an absent one get the same reply, so vault_delete is
  // entered only with some text; whether that text is an id is decided there and answered as
  // VaultNotFound.
  if (!lifecycle::optional_text(args, "vaultId", &id) || !id) co_return std::unexpected(lifecycle::invalid_arg("vaultId"));
  auto r = co_await vault_delete(ctx, *id);
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return J(nullptr);
}

// The plug-in's commands, each with its handler.
constexpr lifecycle::CommandSet<LifecycleContext>::Entry kCommands[] = {
    {"vault_delete", delete_command},
};

}  // namespace

const lifecycle::CommandSet<LifecycleContext>& vault_delete_commands() {
  static constexpr lifecycle::CommandSet<LifecycleContext> kSet{kCommands};
  return kSet;
}

}  // namespace zuvo::vault_delete
