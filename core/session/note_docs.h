// The loaded documents of an unlocked vault's collaborative ("NC05") notes,
// so that a note update adds one change to the document in memory instead
// of loading the note's whole history again.
//
// An entry is the document as it was saved into the note's record, with the
// record's plaintext when its writer kept it, tagged with that record's
// content nonce (fresh on every write). A user reads the
// nonce of the file as it is now and takes the document only when it still
// matches: a record written by anything else (a sync pull, a live session,
// an agent, a snapshot restore, a delete) carries another nonce, so no
// writer has to tell the cache. Each vault's Unlocked slot holds its own
// cache, so the documents go when the vault locks; past the byte budget the
// least recently used go first, and `clear` drops them all (memory
// pressure). Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "crdt/document.h"
#include "protocol/secure.h"

namespace zuvo {

class NoteDocCache {
 public:
  using NoteKey = std::array<uint8_t, 16>;
  using Nonce = std::array<uint8_t, 24>;
  static constexpr size_t kDefaultBudget = size_t(64) << 20;

  explicit NoteDocCache(size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}
  NoteDocCache(const NoteDocCache&) = delete;
  NoteDocCache& operator=(const NoteDocCache&) = delete;

  // Takes out the document saved in the record whose content nonce is
  // `nonce`, and into `plaintext` the record's plaintext (empty when it was
  // not kept); none when there is no entry or it belongs to another record
  // (that entry is dropped). The caller puts it back once its write is done.
  std::optional<crdt::Document> take(const NoteKey& note, const Nonce& nonce, SecretBytes* plaintext = nullptr);
  // Keeps `doc` as the document of the record just written with `nonce`,
  // and `plaintext` as that record's plaintext.
  void put(const NoteKey& note, const Nonce& nonce, crdt::Document doc, SecretBytes plaintext = {});
  void forget(const NoteKey& note);
  void clear();

  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry {
    Nonce nonce{};
    crdt::Document doc;
    SecretBytes plaintext;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  void drop(std::map<NoteKey, Entry>::iterator it);

  mutable std::mutex mu_;
  std::map<NoteKey, Entry> entries_;
  size_t budget_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace zuvo
