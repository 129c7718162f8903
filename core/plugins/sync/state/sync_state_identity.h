// The identity members of a vault's "sync-state.json" (account hash, device
// id, the vault.meta baseline) written by enrolment and joining. Every other
// member is kept exactly as found; a file that is not a valid sync state is
// refused, never overwritten.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "core/plugins/sync/state/sync_state.h"
#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

struct SyncStateIdentity {
  std::string account_hash_hex;
  std::string device_id_hex;
  // The join's server vault.meta, recorded as the baseline (hex of its
  // SHA-256); none leaves the baseline as it is.
  std::optional<Bytes> meta_baseline;
};

struct SyncStateUndecodable {};
using SyncStateUpdateError = std::variant<IoFailureKind, SyncStateUndecodable>;
std::string sync_state_update_error_name(const SyncStateUpdateError& e);

asio::awaitable<Result<void, SyncStateUpdateError>> record_sync_identity(VaultIo& io, Path root,
                                                                         SyncStateIdentity identity);

// The two identity members as they were before an enrolment recorded its
// device; put back when the server refused that enrolment.
struct PriorSyncIdentity {
  std::optional<std::string> account_hash_hex;
  std::optional<std::string> device_id_hex;
};
// None when the file cannot be read or decoded (nothing to put back).
asio::awaitable<std::optional<PriorSyncIdentity>> read_prior_sync_identity(VaultIo& io, Path root);
asio::awaitable<Result<void, SyncStateUpdateError>> restore_sync_identity(VaultIo& io, Path root,
                                                                          PriorSyncIdentity prior);

// Logs the refusal as the enrolment and the join do ("operation" names the
// caller).
void log_sync_state_update_error(std::string_view target, std::string_view operation,
                                 const SyncStateUpdateError& e);

}  // namespace zuvo::sync
