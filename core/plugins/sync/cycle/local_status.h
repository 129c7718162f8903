// What sync has not finished for the active vault (notes the server has not
// received, a vault.meta waiting for upload, changes waiting to go out) and
// the reset that makes the device forget its sync bookkeeping.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/session/slots.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::sync {

struct UnsyncedEdits {
  std::vector<std::string> note_ids;  // hyphenated, ascending
  bool tracking = false;
  bool credential_pending = false;
};

// No entry under the id, or another nonce text (compared byte for byte).
bool is_note_unsynced(const SyncState& state, std::string_view id_hex, std::string_view nonce_hex);

asio::awaitable<Result<UnsyncedEdits, SyncConfigError>> unsynced_edits(const VaultPathProvider& provider, VaultIo& io,
                                                                       VaultRuntimeState& state);
nlohmann::ordered_json unsynced_edits_json(const UnsyncedEdits& e);

// Whether the vault at `root` holds changes made here that a cycle with
// push intent sends: a note the server has not taken at the nonce its file
// carries, or a deletion queued for a note on record whose file is gone;
// an attachment blob not taken at its file's nonce, or a queued attachment
// deletion; and, with the unlocked vault's keys (the sealed stores' sync
// ids come from them), a sealed store its plane would push: preferences,
// themes, dictionary, attachments catalog, member names, device bindings,
// and the person's chats, agent memory and personality. A note beside a
// conflict copy waits for its user instead, and a queue or sync state that
// does not read is no change waiting (the cycle fails on them and says so).
// Reads every note, attachment and record header, and opens a store only
// where its plane looks inside (once per change of the store): for the
// loop's runs and the status, not per keystroke.
asio::awaitable<bool> holds_unsent_changes(VaultIo& io, Path root, const ActiveVault* vault = nullptr);

// The files and folder the reset removes, in its order (the token first,
// the marker last, both through their own stores).
inline constexpr std::string_view kResetFiles[] = {
    "sync-state.json",          "vault.head-state",         "pending-tombstones", "pending-attachment-tombstones",
    "pending-chats-tombstones", "pending-memory-tombstones",
};

// Under the cycle lock: removes the sync token, the sync state, the head
// state, the deletion queues, the conflict copies and the meta marker. An
// absent file counts as removed; the first other failure ends it (false).
asio::awaitable<bool> reset_local_sync(VaultIo& io, Path root);

}  // namespace zuvo::sync
