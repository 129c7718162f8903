// Identity members of "sync-state.json".
#include "core/plugins/sync/state/sync_state_identity.h"

#include "core/log.h"
#include "protocol/hex.h"

namespace zuvo::sync {

// Sets the account hash and device id in a vault's sync state, and takes them back when an
// enrolment is refused. The order is read_prior_sync_identity, then record_sync_identity, then
// restore_sync_identity with what was read first. Both writers go through update_sync_state, so
// load, change and write happen under the one writer lock, and their failures come back as either
// an I/O kind or "undecodable".
std::string sync_state_update_error_name(const SyncStateUpdateError& e) {
  if (auto* io = std::get_if<IoFailureKind>(&e)) return std::string(io_failure_kind_name(*io));
  return "Undecodable";
}

namespace {
// The io field means something only with Kind::Io; for Json it is just the filler Other, so it is
// dropped here.
SyncStateUpdateError update_error(const SyncStateError& e) {
  if (e.kind == SyncStateError::Kind::Io) return SyncStateUpdateError(e.io);
  return SyncStateUpdateError(SyncStateUndecodable{});
}
}  // namespace

asio::awaitable<Result<void, SyncStateUpdateError>> record_sync_identity(VaultIo& io, Path root,
                                                                         SyncStateIdentity identity) {
  // Capturing by reference holds because identity lives in this coroutine's frame, which outlasts
  // the awaited update.
  auto updated = co_await update_sync_state(io, std::move(root), [&identity](SyncState& state) {
    state.account_hash_hex = identity.account_hash_hex;
    state.device_id_hex = identity.device_id_hex;
    if (identity.meta_baseline) state.meta_baseline_hex = sha256_hex(*identity.meta_baseline);
    return true;
  });
  if (!updated) co_return std::unexpected(update_error(updated.error()));
  co_return Result<void, SyncStateUpdateError>{};
}

// Takes no lock. An absent file loads as the default record, so the answer is then a value with
// both members empty, not none; restoring that value clears both members again.
asio::awaitable<std::optional<PriorSyncIdentity>> read_prior_sync_identity(VaultIo& io, Path root) {
  auto state = co_await load_sync_state(io, std::move(root));
  if (!state) co_return std::nullopt;
  co_return PriorSyncIdentity{state->account_hash_hex, state->device_id_hex};
}

asio::awaitable<Result<void, SyncStateUpdateError>> restore_sync_identity(VaultIo& io, Path root,
                                                                          PriorSyncIdentity prior) {
  auto updated = co_await update_sync_state(io, std::move(root), [&prior](SyncState& state) {
    // Answering false skips the write when both members already match; if either differs, both are
    // put back together.
    if (state.account_hash_hex == prior.account_hash_hex && state.device_id_hex == prior.device_id_hex) return false;
    state.account_hash_hex = prior.account_hash_hex;
    state.device_id_hex = prior.device_id_hex;
    return true;
  });
  if (!updated) co_return std::unexpected(update_error(updated.error()));
  co_return Result<void, SyncStateUpdateError>{};
}

void log_sync_state_update_error(std::string_view target, std::string_view operation, const SyncStateUpdateError& e) {
  std::string error = sync_state_update_error_name(e);
  if (std::holds_alternative<SyncStateUndecodable>(e)) {
    log_event(LogLevel::Error, target,
              {{"message",
                "sync-state.json exists and did not parse; refusing rather than overwriting a record a human has to "
                "look at"},
               {"stage", "update_sync_state.read"},
               {"operation", operation},
               {"error_kind", "Internal"},
               {"error", error}});
    return;
  }
  log_event(LogLevel::Warn, target,
            {{"message", "device identity could not be persisted; refusing rather than leaving a token with no identity"},
             {"stage", "update_sync_state.write"},
             {"operation", operation},
             {"error_kind", "Internal"},
             {"error", error}});
}

}  // namespace zuvo::sync
