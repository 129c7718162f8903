// The vault files a sync cycle keeps beside the notes:
//
//   pending-tombstones        note ids (32 lowercase hex) waiting to be
//                             pushed as deletions, sorted, one a line
//   conflicts/<hex>.zuv       the server's copy of a note that changed on
//   conflicts/<hex>.meta      both sides ("<version>\n<nonce hex>")
//   quarantine/<uuid>.zuv     local notes the server no longer holds
//
// The deletion queue is changed through queue_files.h, under the vault's one
// queue lock; a queue that exists but does not read is never rewritten.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/notes/record.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/result.h"

namespace zuvo::sync {

// Lenient: each line trimmed, empty ones dropped. None when the file exists
// but cannot be read or is not UTF-8; a missing file is the empty set.
asio::awaitable<std::optional<std::set<std::string>>> read_note_tombstones(VaultIo& io, Path root);
// Under the queue lock. Adding an id already queued changes nothing.
asio::awaitable<IoResult<void>> add_note_tombstone(VaultIo& io, Path root, std::string id_hex);
asio::awaitable<IoResult<void>> drop_note_tombstones(VaultIo& io, Path root, std::vector<std::string> ids);

// A note sealed again here by a re-key of the vault (a member's removal)
// and not pushed since is on record without a content nonce: the server's
// copy opens only under the retired key, so the deletion the next cycle
// makes of a removed file could not mark it. Such a note's sealed bytes,
// read before its deletion; none for any other note.
asio::awaitable<std::optional<Bytes>> note_unpushed_since_rekey(VaultIo& io, Path root, Path notes_dir,
                                                                notes::NoteId id);
// Writes such a note back, its text marked deleted, as a deletion pulled from
// another device is kept: the next cycle pushes the mark as the deletion.
// Under the note write lock; answers false, writing nothing, when the note
// exists again or `keys` do not open `sealed`.
asio::awaitable<IoResult<bool>> keep_note_marked_deleted(VaultIo& io, Path notes_dir, notes::NoteId id, Bytes sealed,
                                                         notes::NoteKeys keys, std::array<uint8_t, 16> actor);

// The hashes of every change of a note's document as its file holds it,
// read before the note is deleted: what the deletion saw. None for a note
// that is not a CRDT document or does not open with `keys`.
asio::awaitable<std::optional<std::vector<std::string>>> note_changes_before_deletion(VaultIo& io, Path notes_dir,
                                                                                      notes::NoteId id,
                                                                                      notes::NoteKeys keys);
// Puts them in the deleted note's sync record, in place of the heads of its
// last sync (no document of it is left here to compare them with), so that
// a cycle finding a newer server copy can tell one that adds nothing the
// deletion had not seen (the deletion holds) from one that does (the note
// comes back); a copy made beside the deletion's changes is judged by what
// it shares with them. A note without a record is left alone.
asio::awaitable<Result<void, SyncStateError>> record_deletion_changes(VaultIo& io, Path root, notes::NoteId id,
                                                                      std::vector<std::string> changes);

// Stems (32 lowercase hex digits) of the conflict copies waiting for the user.
asio::awaitable<std::set<std::string>> list_pending_conflicts(VaultIo& io, Path root);
// Best effort: the copy and its ".meta".
asio::awaitable<void> write_conflict_copy(VaultIo& io, Path root, const notes::NoteId& id, Bytes server_bytes,
                                          uint64_t version, std::string nonce_hex);

// Moves a local note into quarantine; a missing note is success. Holds the
// note write lock and moves only a file that still carries `expected_nonce`
// (when given); a note changed meanwhile stays where it is.
enum class QuarantineMove : uint8_t { Moved, Absent, Changed };
asio::awaitable<IoResult<QuarantineMove>> quarantine_incoming_note(VaultIo& io, Path root, Path notes_dir,
                                                                   notes::NoteId id,
                                                                   std::optional<notes::NoteNonceState> expected_nonce);

}  // namespace zuvo::sync
