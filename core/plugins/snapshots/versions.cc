/*
 * Recovers the past states of a CRDT note from its encrypted record. The history listing and the
 * version text both go through open_document, which decrypts the record and loads the document
 * anew on each call, as nothing is kept between calls. history_version_job starts from a file path
 * instead and hands the bytes it read to history_version_text.
 */
#include "core/plugins/snapshots/versions.h"

#include <algorithm>

#include "crdt/document.h"
#include "protocol/hex.h"

namespace zuvo::snapshots {
namespace {

Result<Bytes, SnapshotError> read_version_file(const Path& path) {
  auto bytes = fs_sync::read_file(path);
  if (bytes) return std::move(*bytes);
  // A note file that is gone reads as a missing version; other read failures keep their I/O class.
  if (bytes.error().kind == IoErrorKind::NotFound) return std::unexpected(snapshot_error(SnapshotErrorKind::SnapshotNotFound));
  return std::unexpected(io_snapshot_error(classify_io_error(bytes.error())));
}

Result<crdt::Document, SnapshotError> open_document(ByteView record, const notes::NoteId& id,
                                                    const notes::NoteKeys& keys) {
  auto plaintext = notes::decode_crdt_note_blob(record, id, keys.items_key.span(), keys.items_key_id);
  if (!plaintext) return std::unexpected(snapshot_error(SnapshotErrorKind::CannotDecrypt));
  auto doc = crdt::Document::load(plaintext->view());
  if (!doc) return std::unexpected(snapshot_error(SnapshotErrorKind::CannotDecrypt));
  return std::move(*doc);
}

}  // namespace

Result<std::vector<NoteChangeRecord>, SnapshotError> read_note_history(ByteView record, const notes::NoteId& id,
                                                                       const notes::NoteKeys& keys) {
  const crdt::Document doc = TRY(open_document(record, id, keys));
  std::vector<NoteChangeRecord> out;
  for (const auto& c : doc.changes()) {
    const auto encoded = doc.change_bytes(c.hash);
    // A change whose encoded form cannot be had stays in the list with length 0.
    out.push_back(NoteChangeRecord{crdt::hash_hex(c.hash), hex_lower(ByteView(c.actor)), c.time,
                                   encoded ? encoded->size() : 0});
  }
  return out;
}

Result<SecretBytes, SnapshotError> history_version_text(ByteView record, const notes::NoteId& id,
                                                        const notes::NoteKeys& keys, std::string_view hash_text) {
  const crdt::Document doc = TRY(open_document(record, id, keys));
  // 64 digits make 32 bytes; a shortened hash is refused, not completed.
  const auto hash = hash_text.size() == 64 ? decode_hex_32(hash_text) : std::nullopt;
  if (!hash) return std::unexpected(snapshot_error(SnapshotErrorKind::SnapshotNotFound));
  const auto changes = doc.changes();
  // Checked before text_at, whose own failure would be reported as CannotDecrypt.
  if (std::none_of(changes.begin(), changes.end(), [&](const crdt::ChangeSummary& c) { return c.hash == *hash; }))
    return std::unexpected(snapshot_error(SnapshotErrorKind::SnapshotNotFound));
  auto text = doc.text_at(std::span<const crdt::ChangeHash>(&*hash, 1));
  if (!text) return std::unexpected(snapshot_error(SnapshotErrorKind::CannotDecrypt));
  SecretBytes out{std::string_view(*text)};
  // Wiped only after out has taken the text; the other way round the caller would get wiped bytes.
  secure_wipe(text->data(), text->size());
  return out;
}

Result<SecretBytes, SnapshotError> history_version_job::operator()() const {
  const Bytes bytes = TRY(read_version_file(path));
  // Tested before decryption, so another note format is not reported as CannotDecrypt.
  if (!notes::has_nc05_magic(bytes)) return std::unexpected(snapshot_error(SnapshotErrorKind::InvalidSnapshotId));
  return history_version_text(bytes, id, keys, hash);
}

}  // namespace zuvo::snapshots
