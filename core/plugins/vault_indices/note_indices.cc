// One note's index entry as the interface computed it.
#include "core/plugins/vault_indices/note_indices.h"

#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::vault_indices {
namespace {


}  // namespace

// Every field that the flags carry is assigned, so a call without flags also clears values set
// earlier. `live`, `grantable` and `template_` are not among the flags and keep what they had.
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

// Texts are overwritten first and the lists emptied last, because clear() destroys the strings and
// their buffers could not be reached afterwards. A text field added to the entry or its records
// needs a line here too. Bools and numbers such as `updated` keep their values.
void wipe_note_indices(NoteIndices& e) noexcept {
  wipe_string(e.title);
  wipe_string(e.folder);
  wipe_string(e.titleKey);
  for (auto& w : e.wikilinks) {
    wipe_string(w.target);
    wipe_string(w.targetKind);
    wipe_string(w.titleKey);
    wipe_string(w.anchor);
    wipe_string(w.blockId);
    wipe_string(w.alias);
  }
  for (auto& t : e.tags) {
    wipe_string(t.folded);
    wipe_string(t.display);
  }
  for (auto& p : e.properties) {
    wipe_string(p.key);
    wipe_string(p.type);
    wipe_string(p.value);
    // Just list-like properties carry elements; the optional is tested first because dereferencing
    // an empty one is undefined.
    if (p.elements) {
      for (auto& s : *p.elements) {
        wipe_string(s.type);
        wipe_string(s.value);
      }
      p.elements->clear();
    }
  }
  for (auto& b : e.blockAnchors) {
    wipe_string(b.blockId);
    wipe_string(b.preview);
  }
  for (auto& t : e.tasks) {
    wipe_string(t.rawLine);
    wipe_string(t.due);
    wipe_string(t.repeat);
    wipe_string(t.done);
    wipe_string(t.priority);
    wipe_string(t.remind);
  }
  for (auto& h : e.headings) wipe_string(h.text);
  wipe_string(e.trashed);
  wipe_string(e.deleted);
  wipe_string(e.archived);
  wipe_string(e.conflictOf);
  wipe_string(e.kind);
  wipe_string(e.done);
  e.wikilinks.clear();
  e.tags.clear();
  e.properties.clear();
  e.blockAnchors.clear();
  e.tasks.clear();
  e.headings.clear();
}

}  // namespace zuvo::vault_indices
