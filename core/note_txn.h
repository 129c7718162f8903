// The commit of a note transaction: several note files replaced as a unit.
//
// Stage every new record as "<note>.zuv.tmp" (each written crash-safely, so a
// staged file is complete or absent), write the empty marker
// ".rename-journal", promote each staged file over its note, then remove the
// marker. No marker: roll back (staged files are discarded at unlock). A
// marker: roll forward (unlock promotes what is left).
//
// The storage write of a note goes through its own unique temporary name,
// never through the staged file, so a crash inside a promotion cannot leave
// a truncated staged file under the marker.
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include "core/vault_io.h"

namespace zuvo {

inline constexpr std::string_view kRenameJournalName = ".rename-journal";
inline constexpr std::string_view kStagedSuffix = ".tmp";

struct StagedNoteWrite {
  Path final_path;
  Bytes bytes;
};

struct NoteTxnError {
  bool committed = false;
  IoFailureKind failure_kind = IoFailureKind::Other;
};

// "<final>.tmp" beside the note file.
Path staged_note_path(const Path& final_path);

// A commit first finishes a batch that an earlier commit left under the
// marker (a promotion failed), so its staged records are neither dropped by
// the marker's removal nor left behind for a note the new batch writes; when
// that cannot be done, nothing of the new batch is written (committed false).

asio::awaitable<Result<void, NoteTxnError>> commit_note_transaction(VaultIo& io, Path notes_dir,
                                                                    std::vector<StagedNoteWrite> writes);

// Unlock-time replay: with the marker, promotes every "<id>.zuv.tmp" whose
// record header is complete and removes the marker; without it, removes the
// staged files of a batch that never committed. First it removes the
// temporaries that interrupted writes of note and staged files left behind
// ("<id>.zuv.tmp.<hex>", "<id>.zuv.tmp.tmp.<hex>"): no write of the vault
// runs before its unlock has finished. A missing notes folder is nothing to
// do. Answers the first failure (files are then left for the next attempt).
asio::awaitable<Result<void, IoFailureKind>> recover_rename_journal(VaultIo& io, Path notes_dir);

// While the vault is open: promotes the staged records of a batch committed
// earlier whose promotion failed (the marker is present) and removes the
// marker. Stops at the first failure, leaving the rest for a later attempt.
// Call under the note write lock.
asio::awaitable<Result<void, IoFailureKind>> finish_pending_note_batch(VaultIo& io, const Path& notes_dir);

// A note file written or removed outside a batch supersedes the staged record
// a committed batch may still hold for it: drops that record, so the next
// unlock does not put the older text back. Best effort; call under the note
// write lock, after the note's own write or removal succeeded.
asio::awaitable<void> drop_superseded_staged(VaultIo& io, const Path& note_path);

}  // namespace zuvo
