// One sync cycle of the active vault, from the entry that serialises cycles
// to the events that tell the interface what changed:
//
//   run_sync_cycle: cycle lock -> prepare_cycle -> cycle state task on a
//   worker (transport, sync state, orchestrator with up to three runs,
//   vault.meta adoption, state write) -> finish_cycle (events, index,
//   time stamps)
//
// A vault with a namespace (person-held) runs as the person: its namespace
// is the account (every request through AccountScopedTransport,
// core/plugins/sync/state/engine.h), the person id the actor, the token that
// of "person-auth.json"; a pushing cycle checks the person's listing at most
// every ten minutes and publishes a vault the server lost again. The body is
// core/plugins/sync/planes/orchestrator.h; the desktop shell binds the cycle
// commands in sync_cycle_runtime.cc.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/planes/orchestrator.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::sync {

enum class CycleMode : uint8_t { Normal = 0, PullOnly = 1, VerifyHoldActive = 2 };

// Index order; 3 and 11 share a name.
enum class CycleErrorKind : uint8_t {
  RateLimited = 0, AuthFailed = 1, DeviceRevoked = 2, SyncFailedTransport = 3, TlsFailure = 4, QuotaExceeded = 5,
  PayloadTooLarge = 6, Frozen = 7, StorageFull = 8, DeviceKeyMissing = 9, IdentityLocked = 10, SyncFailed = 11,
  // After the loop's own 12 and 13: a rotation cannot be taken because the
  // vault's retired keys ("vault.retired-keys") cannot be read.
  RetiredKeysUnreadable = 14,
};
std::string_view cycle_error_kind_name(CycleErrorKind k);
CycleErrorKind cycle_error_kind(const SyncError& e);

struct CycleReport {
  BodyOutcome body;
  std::optional<std::string> pull_only_reason;
  bool credential_ambiguous = false;
  // The server's vault.meta is at a later group-key epoch: the rotation's
  // adoption takes it once the cycle is done.
  bool newer_epoch_served = false;
  std::vector<std::string> live_merged;  // open notes that took a remote change
};

struct CycleOutcome {
  enum class Form : uint8_t { NotConfigured, NotReady, Failed, Completed };
  Form form = Form::NotReady;
  CycleErrorKind kind = CycleErrorKind::SyncFailed;  // with Failed
  std::optional<SyncError> error;                    // the cycle's own error, when it reached the worker
  CycleReport report;                                // with Completed
};

// What the cycle needs of the host beyond storage: the planes of other
// features, the shell's hooks and the open live sessions (none: no note is
// open live).
struct CycleHost {
  const VaultPathProvider& provider;
  VaultIo& io;
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  std::vector<CyclePlane*> planes;
  std::shared_ptr<live::LiveRegistry> live;
};

asio::awaitable<CycleOutcome> run_sync_cycle(CycleHost& host, bool push_intent);
// The server's copies of the deletions this device holds on record and no
// longer has a note file of, by note id, as read under this vault's keys
// now: a member's removal re-keys them with the rest, so that the remaining
// devices can still open them. Empty when sync is not set up; none when a
// read failed.
using ServedDeletions = std::map<notes::NoteId, Bytes>;
asio::awaitable<std::optional<ServedDeletions>> served_deletions_on_record(CycleHost& host);

// The sync times of the active vault's state, without the cycle lock.
struct CycleStamps {
  std::optional<uint64_t> last_success_at_ms;
  std::optional<uint64_t> last_upload_at_ms;
};
asio::awaitable<CycleStamps> cycle_precheck(const VaultPathProvider& provider, VaultIo& io, VaultRuntimeState& state);

enum class MetaAdoption : uint8_t { Unchanged = 0, Published = 1, Adopted = 2, Merged = 3, NotAdopted = 4,
                                    CredentialAmbiguous = 5, NewerEpoch = 6 };
// Reconciles the local vault.meta with the server's copy. With the vault's
// root key, an adopted record keeps the local membership roster's rows the
// server's lacks (the union, sealed again and published by the next cycle).
// A shared vault's record (both copies of one extended generation) moves at
// one group-key epoch: the side that alone moved wins, a lower server epoch
// is refused, a higher one is NewerEpoch and left untouched here for the
// rotation's adoption, which re-keys the local files before it writes it. Only a device
// holding the group key publishes; a served record is taken only when its
// roster verifies as the owner's of `roster` (this device's verified one).
// `token` reads the server copy; uploads carry `working`'s owner member
// token when it holds one, else `token`.
asio::awaitable<MetaAdoption> adopt_vault_meta(VaultIo& io, Path root, SyncTransport& t, std::string token,
                                               SyncState& working, bool publishing_allowed,
                                               const Key32* root_key = nullptr, const Key32* group_key = nullptr,
                                               const VerifiedRoster* roster = nullptr);


}  // namespace zuvo::sync
