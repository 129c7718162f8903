// Reading one version of a note: the change history of a CRDT note with its
// text as of one change (a snapshot file's text is the attachment store's
// job). Blocking work; the decrypted bytes and key copies are wiped before
// they are released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/notes/record.h"
#include "core/plugins/snapshots/errors.h"
#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::snapshots {

// One change of a CRDT note: hash (64 lowercase hex digits), actor (hex of
// its bytes), time (ms since the epoch) and the length of its encoded form.
struct NoteChangeRecord {
  std::string hash;
  std::string actor;
  int64_t timestamp = 0;
  uint64_t encoded_len = 0;
};

// Every change of an "NC05" note in history order; CannotDecrypt when the
// blob does not open or its document does not load.
Result<std::vector<NoteChangeRecord>, SnapshotError> read_note_history(ByteView record, const notes::NoteId& id,
                                                                       const notes::NoteKeys& keys);

// The note's text as of the change `hash` (that change as the only head).
// A hash that is malformed or not in the history: SnapshotNotFound.
Result<SecretBytes, SnapshotError> history_version_text(ByteView record, const notes::NoteId& id,
                                                        const notes::NoteKeys& keys, std::string_view hash);

// The note file's text as of one change of its history; InvalidSnapshotId
// when the note is not an "NC05" blob.
struct history_version_job {
  Path path;
  notes::NoteId id{};
  notes::NoteKeys keys;
  std::string hash;
  Result<SecretBytes, SnapshotError> operator()() const;
};

}  // namespace zuvo::snapshots
