// Merging a newer server copy of a CRDT note ("NC05") into the local one:
// both documents merge and are sealed again, unless a deletion marker is
// involved, when one side is kept whole by a fixed ranking so that every
// device settles the same pair the same way. A deletion held here gives way
// to a server copy that is not deleted and was kept against it (made from
// this copy, or holding a line the deletion never saw): a device that took
// the deletion and only sealed its file again since (a rotation's re-key)
// must not send it back over lines written after it. A frontmatter field
// that both sides changed keeps one side's whole line (the side whose latest
// change of that field is later, on equal times the greater line), the same
// on every device; the body keeps the text merge.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/notes/record.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

enum class NoteMergeOutcome : uint8_t { Merged = 0, TookRemote = 1, KeptLocal = 2 };
enum class NoteMergeFailure : uint8_t { BlobUnreadable = 0, DocumentUnreadable = 1, SealFailed = 2,
                                        RandomnessUnavailable = 3 };

struct NoteMergeResult {
  Bytes blob;
  std::vector<std::string> heads;  // 64 lowercase hex digits each, sorted
  SecretText text;
  NoteMergeOutcome outcome = NoteMergeOutcome::Merged;
  bool remote_deleted = false;  // the server's text carries a deletion marker
  std::vector<std::string> local_heads, remote_heads;
};

Result<NoteMergeResult, NoteMergeFailure> merge_remote_note(ByteView local, ByteView remote,
                                                            const notes::NoteKeys& keys, const notes::NoteId& id);

struct HeadsCheck {
  bool changed = false;
  std::vector<std::string> heads;
};
// Failure byte: 0 the blob does not open, 1 its document does not load.
Result<HeadsCheck, uint8_t> note_heads_changed(ByteView blob, const std::vector<std::string>& recorded,
                                               const notes::NoteKeys& keys, const notes::NoteId& id);

// The deletion mark of the note's text as of `heads` (the heads its last
// sync recorded); nothing when that text had none, or cannot be read.
std::optional<std::string> note_deleted_at_heads(ByteView blob, const std::vector<std::string>& heads,
                                                 const notes::NoteKeys& keys, const notes::NoteId& id);

// Whether the document of `blob` holds every change that `heads` (64
// lowercase hex digits each) name, and so all that led to them. False when
// the blob does not open or a head does not parse.
bool note_holds_heads(ByteView blob, const std::vector<std::string>& heads, const notes::NoteKeys& keys,
                      const notes::NoteId& id);

// The hashes (64 lowercase hex digits, sorted) of every change of the
// document of `blob`; none when it does not open.
std::optional<std::vector<std::string>> note_change_hashes(ByteView blob, const notes::NoteKeys& keys,
                                                           const notes::NoteId& id);

// Whether the body of the document of `blob` has no line beyond what a
// device that held the changes `seen` (every change it had, or heads) had
// seen of it: the body as of the changes of `blob` among `seen`. The rest of
// `blob` may lack changes of `seen` (a copy made beside them) or take lines
// out; the frontmatter and blank lines add nothing. False when no change of
// `seen` is in `blob`, the blob does not open or a hash does not parse.
bool note_adds_no_line_since(ByteView blob, const std::vector<std::string>& seen, const notes::NoteKeys& keys,
                             const notes::NoteId& id);

}  // namespace zuvo::sync
