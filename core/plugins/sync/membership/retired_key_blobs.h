// Attachment blobs sealed under the items key a device is about to retire.
// A member removal on one of the owner's devices re-keys what that device
// holds, but the server keeps every complete blob as it was uploaded: those
// uploaded before the removal stay sealed under the old items key. Before
// any remaining device (the owner's others, a member that stays) takes the
// new epoch it fetches the ones it lacks while it still holds the old key,
// so that the re-keying of its local files carries them over with the rest.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/state/engine.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/vault_io.h"

namespace zuvo::sync {

// The version the server listed of each blob changed since a cursor, by
// the blob id's lowercase hex.
using ListedVersions = std::map<std::string, uint64_t>;

// Whether a blob's content key opens under the items key: the AEAD of its
// key wrap, bound to the items key id and the attachment id. A blob that
// passes was sealed by a holder of that key.
bool attachment_key_wrap_opens(ByteView blob, const AttachmentId& id, const notes::NoteKeys& keys);

// Every change the server lists from `cursor`; when it no longer knows the
// cursor (or, past a reclaim, a page of a plain listing from the start), a
// reconciling listing from 0.
Result<PullPage, FetchError> retired_key_listing(SyncTransport& t, std::string_view token, uint64_t cursor);

// Lists the server's changes from `cursor` (from 0 when the server no
// longer knows it) and stores in the vault's attachment folder each listed
// blob that is not held there at the listed content nonce, once its key
// wrap opens under `keys`; one that does not open, or that the server no
// longer holds, is left out with a warning. False when the listing or a
// download fails or a listed blob is not yet whole on the server: the epoch
// is then not taken, and the next cycle tries again. `listed`, when given,
// gets the version of every blob the listing named. Makes its requests
// where it runs: await it on a blocking pool thread (run_future_blocking).
asio::awaitable<bool> fetch_blobs_under_retired_key(VaultIo& io, Path root, std::string endpoint,
                                                    std::optional<std::string> namespace_hex, std::string token,
                                                    uint64_t cursor, const notes::NoteKeys& keys,
                                                    ListedVersions* listed = nullptr);

// Before this device takes a newer epoch: a note it holds whose server
// copy is still the one it last synced (not listed since its cursor, or
// listed at the recorded version) went up or came down under the retired
// key, the only one this device held, and nobody sealed it again under the
// new one (a note the removing device did not hold, pushed here while the
// removal ran). No device that took the new epoch can open that copy. Its
// record keeps the version and loses its nonce and heads, so the next
// cycle takes the note for changed here and pushes it, sealed under the new
// key, on that version. `records`: what to judge by when an adoption has
// cleared the file's records already; else the file's own. Answers how
// many it marked, nothing when the sync state cannot be read or written.
asio::awaitable<std::optional<size_t>> mark_retired_note_copies(VaultIo& io, Path root, const ListedVersions& listed,
                                                                const BlobMap* records = nullptr);

// The fetch above for a vault no cycle is preparing (the member unlock's
// adoption): the endpoint of the sync configuration, the namespace and the
// cursor of the vault's sync state, and the bearer a cycle would send (the
// person's token in a namespace, else the vault's own). False as above, and
// when any of these cannot be read. Its requests run on a blocking pool
// thread.
asio::awaitable<bool> fetch_vault_blobs_under_retired_key(const VaultPathProvider& paths, VaultIo& io, Path root,
                                                          const notes::NoteKeys& keys);

// Whether the attachments catalog here may still lack rows of blobs held
// here: a shared vault whose sync state has no record of the catalog under
// the current group key (a rotation cleared it, or was just taken, and no
// cycle has brought the server's catalog since), or whose record names
// another copy of it than the one here (not merged yet). Blobs fetched
// under the retired key wait for their rows until then, and are no strays.
asio::awaitable<bool> attachment_rows_pending(VaultIo& io, Path root, const KeyTier& tier);

}  // namespace zuvo::sync
