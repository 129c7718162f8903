// Remote changes into open live sessions: a peer's document bytes (the
// awareness path) or a pulled note blob (the cycle path) merge into the
// session's document, and the change to its text waits as splices for the
// editor. A change that does not load or merge leaves the session as it was.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/live/registry.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/planes/orchestrator.h"
#include "core/vault_io.h"

namespace zuvo::sync {

std::optional<std::string> max_optional_bytes(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Raises the session's "updated" mark to its text's valid "updated" value.
void note_meta_from_doc(live::LiveSession& session);

enum class RemoteDocError : uint8_t { RemoteUnreadable, LocalDocument };
struct MergedDoc {
  std::vector<live::RemoteSplice> splices;
  // The document took every change: false when it refused one, though the
  // changes before it stay and may have changed the text.
  bool whole = true;
};
Result<MergedDoc, RemoteDocError> merge_remote_doc_bytes(crdt::Document& doc, ByteView remote);

struct AppliedDoc {
  std::vector<live::RemoteSplice> splices;  // clipped at the body
  bool changed = false;
  bool whole = true;  // as MergedDoc
};
Result<AppliedDoc, RemoteDocError> apply_remote_doc_to_session(live::LiveSession& session, ByteView remote);

// Failed also when the document refused one of the changes: what it took
// of them still waits as splices for the editor.
enum class LiveApply : uint8_t { Applied, AppliedUnchanged, Failed, NoSession };
LiveApply apply_remote_to_live_session(live::LiveRegistry& registry, std::string_view note_id_text, ByteView remote);

enum class LiveMergeFailure : uint8_t { Failed };
struct LiveBlobMerge {
  std::vector<live::RemoteSplice> splices;  // over the text before the merge
  std::vector<std::string> served_heads;    // the served document's heads
  // The served copy is a deletion that lacks changes the session holds:
  // the session stays as it was, and the served copy goes to the user as a
  // conflict copy, as it does for a note not open live.
  bool kept_against_deletion = false;
};
// The cycle path: the session's document sealed, merged with the served
// blob, opened and installed (not when it is kept against a deletion).
Result<LiveBlobMerge, LiveMergeFailure> merge_remote_blob_into_session(
    live::LiveSession& session, ByteView remote_blob, const notes::NoteKeys& keys);

// After the body: every pulled note whose session is open gets the change
// and its splices queue, then the session is flushed to its note file
// (live_flush: the search entry follows); only then does the served
// version become the note's last-synced record. Returns the note ids
// (hyphenated) that took a change; `all_taken` turns false when one could
// not (its session closed meanwhile, or the merge or flush failed), and the
// caller then keeps the cursor so the next cycle offers it again.
asio::awaitable<std::vector<std::string>> apply_live_merges(live::LiveRegistry& registry, notes::NotesContext& ctx,
                                                            const live::LiveVaultContext& vault,
                                                            std::vector<LiveMerge> merges, SyncState& state,
                                                            bool& all_taken);

}  // namespace zuvo::sync
