/*
 * Keeps note documents and their plaintext in memory within a byte budget, each tied to the nonce
 * it was put with. Taking an entry moves it out, so a caller that wants it cached again has to put
 * it back. Putting evicts the entries put longest ago until the new one fits. The byte total
 * changes together with the map, under one mutex.
 */
#include "core/session/note_docs.h"

#include <algorithm>

namespace zuvo {

std::optional<crdt::Document> NoteDocCache::take(const NoteKey& note, const Nonce& nonce, SecretBytes* plaintext) {
  std::lock_guard l(mu_);
  auto it = entries_.find(note);
  if (it == entries_.end()) return std::nullopt;
  std::optional<crdt::Document> out;
  if (it->second.nonce == nonce) {
    out.emplace(std::move(it->second.doc));
    if (plaintext) *plaintext = std::move(it->second.plaintext);
  }
  // Dropped on a nonce mismatch too, so an outdated entry does not linger.
  drop(it);
  return out;
}

void NoteDocCache::put(const NoteKey& note, const Nonce& nonce, crdt::Document doc, SecretBytes plaintext) {
  // Measured before the moves below empty both.
  const size_t size = doc.memory_size() + plaintext.size();
  std::lock_guard l(mu_);
  if (auto it = entries_.find(note); it != entries_.end()) drop(it);
  // Too large even for an empty cache: the note's former entry is gone, the others stay.
  if (size > budget_) return;
  while (bytes_ + size > budget_ && !entries_.empty()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    drop(oldest);
  }
  entries_.emplace(note, Entry{nonce, std::move(doc), std::move(plaintext), size, ++clock_});
  bytes_ += size;
}

void NoteDocCache::forget(const NoteKey& note) {
  std::lock_guard l(mu_);
  if (auto it = entries_.find(note); it != entries_.end()) drop(it);
}

void NoteDocCache::clear() {
  // Declared outside the locked block, so the entries are destroyed after the mutex is released.
  std::map<NoteKey, Entry> gone;
  {
    std::lock_guard l(mu_);
    gone.swap(entries_);
    bytes_ = 0;
  }
}

size_t NoteDocCache::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

size_t NoteDocCache::bytes() const {
  std::lock_guard l(mu_);
  return bytes_;
}

// The caller holds mu_.
void NoteDocCache::drop(std::map<NoteKey, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

}  // namespace zuvo
