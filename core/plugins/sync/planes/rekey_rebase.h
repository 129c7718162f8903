// What a cycle that publishes a head still owes after a local re-key: the
// account's SCRAM verifier once the re-based head has landed, and the
// tombstones of the blobs the re-key stranded on the server.
//
// While `rekey_rebase_pending` is set the pull keeps a served head that does
// not verify (by its id alone) so that this device can publish its re-based
// head on top of it. That tolerance ends when the re-based head has landed,
// and after kRekeyRebaseMaxCycles cycles that used it without landing one:
// a pending verifier replacement must not leave head verification off for
// good. Both calls block on the transport; the cycle runs them inline with
// its other wire requests, from the push of orchestrator.cc.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/vault_io.h"
#include "protocol/secure.h"

namespace zuvo::sync {

inline constexpr uint64_t kRekeyRebaseMaxCycles = 8;
inline constexpr int kRebaseFlagAttempts = 3;

// Sets the flag after a move into shared form (its count starts afresh);
// nothing is written when it is set already. A write is tried a few times;
// the last failure is the answer.
asio::awaitable<Result<void, SyncStateError>> arm_rekey_rebase(VaultIo& io, const Path& root);
// Whether the head last accepted in the vault folder is one of the shared
// form (signed), so a re-base after the move has landed here already.
asio::awaitable<bool> shared_head_accepted(VaultIo& io, const Path& root);

// Whether this cycle's pull may keep an unverifiable served head.
bool rekey_rebase_tolerates_head(const SyncState& state);
// Counts a cycle whose pull ran with the tolerance.
void note_rekey_rebase_pull(SyncState& state);

// After a push reply that carried a head id. Only when the flag was set at
// the start of the cycle: marks the re-based head as landed and, with the
// owner root key, replaces the verifier (user name: the vault id) with one
// derived from its server-authentication subkey. Success clears the
// re-base; a failure is logged and retried by the next publishing cycle. A
// vault in a person's namespace has no verifier of its own: its re-base
// clears once the head landed.
void replace_rekey_verifier(SyncTransport& transport, std::string_view token, std::span<const uint8_t, 16> vault_id,
                            const Key32* owner_root_key, bool pending_at_start, SyncState& state);

// Pushes one tombstone per well-formed pending element in a single request
// without a head. The list is cleared on success and on a refusal by the
// server, and kept for a later cycle on a transient failure. The answer is
// the number of tombstones the server confirmed.
uint64_t push_orphan_tombstones(SyncTransport& transport, std::string_view token, SyncState& state);

}  // namespace zuvo::sync
