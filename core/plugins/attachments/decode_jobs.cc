// Blocking-pool jobs that open sealed records for neighbouring features.
#include "core/plugins/attachments/decode_jobs.h"

#include "protocol/canonical_json.h"

namespace zuvo::attachments {

// Opens sealed notes and attachments with an items key and its id, both passed by value. The two
// jobs that return std::string also require valid UTF-8 and copy the text out of the decoded
// buffer; the two source jobs hand back SecretBytes and leave the content unchecked. Only the
// snapshot job reads its record from disk.
Result<std::string, SnapshotJobError> read_snapshot_text_job(Path path, notes::NoteId note_id, Key32 items_key,
                                                             std::array<uint8_t, 16> items_key_id) {
  using K = SnapshotJobError::Kind;
  auto bytes = fs_sync::read_file(path);
  if (!bytes) {
    // A missing file gets its own kind, apart from other read errors, which carry their I/O class.
    if (bytes.error().kind == IoErrorKind::NotFound) return std::unexpected(SnapshotJobError{K::SnapshotNotFound});
    return std::unexpected(SnapshotJobError{K::Io, classify_io_error(bytes.error())});
  }
  auto text = notes::decode_note_text(*bytes, note_id, items_key.span(), items_key_id);
  // Text that opens but isn't valid UTF-8 is reported like a failed decode.
  if (!text || !is_valid_utf8(text->text())) return std::unexpected(SnapshotJobError{K::CannotDecrypt});
  return std::string(text->text());
}

Result<std::string, InternalError> decode_sync_note_text_job(Bytes record, notes::NoteId note_id, Key32 items_key,
                                                             std::array<uint8_t, 16> items_key_id) {
  auto text = notes::decode_note_text(record, note_id, items_key.span(), items_key_id);
  if (!text || !is_valid_utf8(text->text())) return std::unexpected(InternalError{});
  return std::string(text->text());
}

std::optional<SecretBytes> decode_source_note_job(Bytes record, notes::NoteId note_id, Key32 items_key,
                                                  std::array<uint8_t, 16> items_key_id) {
  return notes::decode_note_text(record, note_id, items_key.span(), items_key_id);
}

// The content type and the id both go into the decode, so callers must supply those belonging to
// this blob.
std::optional<SecretBytes> decode_source_attachment_job(Bytes blob, std::string content_type, AttachmentId id,
                                                        Key32 items_key, std::array<uint8_t, 16> items_key_id) {
  auto plain = decode_attachment_blob(blob, id, text_bytes(content_type), items_key.span(), items_key_id);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace zuvo::attachments
