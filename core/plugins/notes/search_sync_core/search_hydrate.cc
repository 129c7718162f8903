// Rebuilds a vault's search index after unlock from its stored files and notes.
#include "core/plugins/notes/search_sync_core/search_hydrate.h"

#include <set>

#include "core/search/persist/search_log.h"
#include "core/search/persist/search_sealed.h"

namespace zuvo::search {

SearchHydration hydrate_search_state(SearchState& state, KeyView key, const AccountHash& vault,
                                     const std::vector<ByteView>& snapshot_copies, std::optional<ByteView> log,
                                     std::optional<std::uint64_t> log_length, const Manifest& current_notes,
                                     const NoteReader& read_note, const LanguageDetector& detector) {
  SearchIndex index;
  Manifest manifest;
  std::optional<DeltaStatus> status;
  for (const auto copy : snapshot_copies) {
    auto loaded = load_search_snapshot(key, vault, copy);
    if (!loaded) continue;
    index = std::move(loaded->index);
    manifest = std::move(loaded->manifest);
    status = replay_search_delta(key, vault, copy, log, log_length, index, manifest, detector).status;
    break;
  }
  set_search_sync_status(state, status);

  struct Rebuilt {
    std::string id;
    NoteDocument doc;
  };
  std::vector<Rebuilt> rebuilt;
  // A note marked deleted (a deletion pulled from another device keeps its
  // file) leaves the index as a vanished note does.
  std::vector<std::string> vanished;
  // An index kept before deleted notes were left out may hold one as
  // current: its text carries the word of the mark, so only notes whose
  // document holds that word are read again to tell.
  std::set<std::string, std::less<>> mention_mark;
  for (const auto& d : exact_pass(index, "deleted"))
    if (!is_attachment_key(d.key)) mention_mark.insert(d.key);
  for (const auto& [id, nonce] : current_notes) {
    const auto stored = manifest.find(id);
    const bool current = stored != manifest.end() && stored->second == nonce && index_has_doc(index, id);
    if (current && !mention_mark.contains(id)) continue;
    auto doc = read_note(id);
    if (!doc) continue;
    if (doc->deleted) {
      if (stored != manifest.end() || index_has_doc(index, id)) vanished.push_back(id);
      continue;
    }
    if (current) continue;
    rebuilt.push_back({id, std::move(*doc)});
  }
  for (const auto& [id, nonce] : manifest)
    if (!current_notes.contains(id)) vanished.push_back(id);

  for (const auto& id : vanished) {
    remove_document(index, id);
    if (auto m = manifest.find(id); m != manifest.end()) manifest.erase(m);
  }
  for (const auto& r : rebuilt) {
    index_document(index, {r.id, r.doc.title, r.doc.body}, detector);
    manifest.insert_or_assign(r.id, current_notes.find(r.id)->second);
  }
  for (const auto& id : vanished) remove_attachment_docs(index, id);
  for (const auto& r : rebuilt) index_attachment_texts(index, r.id, r.doc.attachment_texts, detector);

  install_search_index(state, std::move(index), vault);
  for (auto& r : rebuilt)
    record_pending_upsert(state, r.id, r.doc.title, r.doc.body, std::move(r.doc.attachment_texts));
  for (const auto& id : vanished) record_pending_removal(state, id);
  return {rebuilt.size(), current_notes.size()};
}

}  // namespace zuvo::search
