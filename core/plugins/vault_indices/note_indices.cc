// One note's index entry as the interface computed it.
#include "core/plugins/vault_indices/note_indices.h"

#include "protocol/secure.h"

namespace zuvo::vault_indices {
namespace {

void wipe(std::string& s) noexcept {
  if (s.capacity() != 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

void wipe(std::optional<std::string>& s) noexcept {
  if (s) wipe(*s);
}

}  // namespace

void apply_display_flags(NoteIndices& entry, const std::optional<NoteDisplayFlags>& flags) {
  const NoteDisplayFlags f = flags.value_or(NoteDisplayFlags{});
  entry.trashed = f.trashed;
  entry.deleted = f.deleted;
  entry.archived = f.archived;
  entry.folderIndex = f.folderIndex;
  entry.conflict = f.conflict;
  entry.conflictOf = f.conflictOf;
  entry.hasSource = f.hasSource;
  entry.kind = f.kind;
  entry.done = f.done;
  entry.updated = f.updated;
}

void wipe_note_indices(NoteIndices& e) noexcept {
  wipe(e.title);
  wipe(e.folder);
  wipe(e.titleKey);
  for (auto& w : e.wikilinks) {
    wipe(w.target);
    wipe(w.targetKind);
    wipe(w.titleKey);
    wipe(w.anchor);
    wipe(w.blockId);
    wipe(w.alias);
  }
  for (auto& t : e.tags) {
    wipe(t.folded);
    wipe(t.display);
  }
  for (auto& p : e.properties) {
    wipe(p.key);
    wipe(p.type);
    wipe(p.value);
    if (p.elements) {
      for (auto& s : *p.elements) {
        wipe(s.type);
        wipe(s.value);
      }
      p.elements->clear();
    }
  }
  for (auto& b : e.blockAnchors) {
    wipe(b.blockId);
    wipe(b.preview);
  }
  for (auto& t : e.tasks) {
    wipe(t.rawLine);
    wipe(t.due);
    wipe(t.repeat);
    wipe(t.done);
    wipe(t.priority);
    wipe(t.remind);
  }
  for (auto& h : e.headings) wipe(h.text);
  wipe(e.trashed);
  wipe(e.deleted);
  wipe(e.archived);
  wipe(e.conflictOf);
  wipe(e.kind);
  wipe(e.done);
  e.wikilinks.clear();
  e.tags.clear();
  e.properties.clear();
  e.blockAnchors.clear();
  e.tasks.clear();
  e.headings.clear();
}

}  // namespace zuvo::vault_indices
