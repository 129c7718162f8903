// A CRDT document in the Automerge binary format, limited to what notes
// need: a root map whose key "text" holds a text object. Documents and
// changes made by other Automerge implementations load, merge and save with
// the same change hashes.
//
// Local edits (splice_text, update_text, put_text_object) collect into one
// pending change that commit() closes. Text positions count Unicode code
// points. A Document is not thread-safe; it is moved, never copied.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/change.h"
#include "crdt/error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::crdt {

using ActorId = std::array<uint8_t, 16>;

struct ObjectId {
  uint64_t counter = 0;  // 0: the root map
  Bytes actor;
  bool operator==(const ObjectId&) const = default;
};

struct ChangeSummary {
  ChangeHash hash{};
  Bytes actor;
  uint64_t seq = 0;
  int64_t time = 0;
};

class Document {
 public:
  // An empty document whose local changes are made by `actor`.
  static Document create(const ActorId& actor);
  // Loads saved bytes: a document chunk and/or change chunks (plain or
  // compressed). The actor is random until set_actor.
  static Result<Document, CrdtError> load(ByteView data);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Ignored while local operations are pending.
  void set_actor(const ActorId& actor);
  Bytes actor() const;

  // Puts a new, empty text object under the root key "text".
  Result<ObjectId, CrdtError> put_text_object();
  // The object under the root key "text" when it is a text object.
  Result<ObjectId, CrdtError> text_object() const;
  // The whole text, or NoTextObject.
  Result<std::string, CrdtError> text() const;

  // Deletes `del` code points at `pos` and inserts `insert` there.
  Result<void, CrdtError> splice_text(size_t pos, size_t del, std::string_view insert);
  // Replaces the text by `new_text` with a minimal edit over extended
  // grapheme clusters (Myers difference).
  Result<void, CrdtError> update_text(std::string_view new_text);

  // Closes the pending change with the given time and no message. Returns
  // its hash, or nothing when no operation is pending.
  std::optional<ChangeHash> commit(int64_t time_ms);
  bool has_pending() const;

  // Current heads, sorted by their bytes.
  std::vector<ChangeHash> heads() const;
  // Every change in application (causal) order.
  std::vector<ChangeSummary> changes() const;
  // The text as it stood at the given heads.
  Result<std::string, CrdtError> text_at(std::span<const ChangeHash> heads) const;

  // The whole document as one document chunk. The document wipes what it
  // holds when it goes; what these accessors hand out is the caller's to
  // wipe (SecretBytes::adopt, SecretText).
  Bytes save() const;
  // About how many bytes the loaded document takes in memory.
  size_t memory_size() const;
  // The encoded change chunk of the last change committed here.
  std::optional<Bytes> last_local_change() const;
  // The change chunk of a change in the document: a copy of plaintext that
  // the caller wipes (SecretBytes::adopt).
  std::optional<Bytes> change_bytes(const ChangeHash& hash) const;
  bool has_change(const ChangeHash& hash) const;

  // Applies every change of `other` missing here. Merging and applying
  // changes need the pending change committed first (PendingChange).
  Result<void, CrdtError> merge(const Document& other);
  // Applies change chunks (or a saved document). Changes whose dependencies
  // are missing fail with MissingDeps; those that could be applied stay.
  Result<void, CrdtError> apply_changes(ByteView chunks);

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The saved bytes of a new document whose one change, by `actor` at `time`,
// puts a text object holding `text` under the root key "text": the bytes of
// create, put_text_object, splice_text(0, 0, text), commit(time) and save,
// encoded straight from the text.
Result<Bytes, CrdtError> save_new_text_document(const ActorId& actor, std::string_view text, int64_t time);

// Lowercase hexadecimal text of a hash.
std::string hash_hex(const ChangeHash& h);

// The length of the document chunk that saved bytes begin with, framing
// included, or 0 when they begin with anything else. Saved bytes may go on
// with change chunks (Document::load takes both); this tells the compacted
// part from the changes appended since.
size_t leading_document_chunk_size(ByteView saved);

// The framed length of each chunk of `chunks`, in order; empty when the
// bytes are not whole chunks.
std::vector<size_t> chunk_lengths(ByteView chunks);

}  // namespace zuvo::crdt
