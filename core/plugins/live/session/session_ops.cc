// Setting a live session's text and sealing its flush snapshot.
#include "core/plugins/live/session/session_ops.h"

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/session/errors.h"
#include "core/plugins/live/session/rebase.h"
#include "core/plugins/notes/frontmatter.h"

namespace zuvo::live {

// Applies a new text to a session's document and seals the document for a flush, keeping a mark of
// the highest valid "updated" value seen. The mark is raised from the incoming text before the
// write and from the document after it. Sealing leaves the session unchanged, so its base heads
// still have to be advanced by the caller.
std::optional<std::string> valid_updated(std::string_view text) {
  const auto split = notes::split_frontmatter_h1(text);
  if (!split.frontmatter) return std::nullopt;
  return notes::frontmatter_timestamp(*split.frontmatter, "updated");
}

namespace {
void raise_mark(LiveSession& s, const std::optional<std::string>& value) {
  if (value && (!s.updated_mark || *value > *s.updated_mark)) s.updated_mark = value;
}
}  // namespace

void refresh_updated_mark(LiveSession& session) {
  if (auto text = read_crdt_text(session.doc)) raise_mark(session, valid_updated(*text));
}

uint8_t replace_session_text(LiveSession& session, std::string_view text, int64_t time) {
  raise_mark(session, valid_updated(text));
  // A text whose value is below the mark is written with the mark instead; one without frontmatter
  // goes in as it is.
  const std::string to_apply = session.updated_mark ? set_frontmatter_updated(text, *session.updated_mark)
                                                    : std::string(text);
  if (!crdt_text_object(session.doc)) return kDocMalformed;
  if (!replace_crdt_text(session.doc, to_apply, time)) return kDocMalformed;
  record_last_local_change(session);
  // Read back from the document, since the mark must cover what it now holds.
  refresh_updated_mark(session);
  return kDocOk;
}

Result<std::optional<FlushSnapshot>, uint8_t> flush_snapshot(const LiveSession& session, const notes::NoteKeys& keys) {
  auto heads = crdt_heads(session.doc);
  // Unchanged heads mean there is nothing new to write; an empty optional is a success, not an
  // error.
  if (heads == session.base_heads) return std::optional<FlushSnapshot>{};
  auto text = read_crdt_text(session.doc);
  const Bytes saved = session.doc.save();
  auto record = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, session.note_id, saved);
  if (!record) {
    if (record.error() == ProtocolError::Csprng) return std::unexpected(kDocCsprng);
    if (record.error() == ProtocolError::PlaintextTooLarge) return std::unexpected(kDocTooLarge);
    return std::unexpected(kDocMalformed);
  }
  // The length of the unwritten changes is taken in the same hold as the save, so changes appended
  // during the file write can be told from those the record holds.
  return std::optional<FlushSnapshot>(
      FlushSnapshot{std::move(*record), std::move(heads), std::move(text), session.unwritten_changes.size()});
}

}  // namespace zuvo::live
