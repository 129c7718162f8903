// The note document over the CRDT: seeding, reading, heads and text replacement.
#include "core/plugins/live/crdt_doc.h"

#include <algorithm>

namespace zuvo::live {

// Thin wrappers over crdt::Document for a note's one text object: seeding yields saved bytes, and
// the rest read or edit a document that the caller loaded and keeps.
std::string_view message(CrdtSeedError e) {
  return e == CrdtSeedError::RootTextObject ? "root Text object" : "seed note text";
}

Result<Bytes, CrdtSeedError> seed_crdt_doc(std::string_view text, const crdt::ActorId& actor_id,
                                           int64_t time) {
  auto saved = crdt::save_new_text_document(actor_id, text, time);
  if (!saved) return std::unexpected(CrdtSeedError::SeedNoteText);
  return std::move(*saved);
}

Result<crdt::ObjectId, crdt::CrdtError> crdt_text_object(const crdt::Document& doc) {
  return doc.text_object();
}

std::optional<std::string> read_crdt_text(const crdt::Document& doc) {
  auto text = doc.text();
  // A text that cannot be read gives nothing, while an empty one gives an empty string.
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> crdt_heads(const crdt::Document& doc) {
  std::vector<std::string> out;
  for (const crdt::ChangeHash& h : doc.heads()) out.push_back(crdt::hash_hex(h));
  // Sorted so that two lists of the same heads compare equal, whatever order the document gives.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void, crdt::CrdtError> replace_crdt_text(crdt::Document& doc, std::string_view new_text,
                                                int64_t time) {
  // A failed edit returns here, before the commit.
  TRY_VOID(doc.update_text(new_text));
  doc.commit(time);
  return {};
}

}  // namespace zuvo::live
