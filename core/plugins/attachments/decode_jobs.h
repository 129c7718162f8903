// Jobs that open a sealed record on the blocking pool for neighbouring
// features (snapshots, sync conflicts, the vault import). Each owns its
// inputs and wipes its copy of the items key before it returns.
#pragma once

#include <optional>
#include <string>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/notes/record.h"
#include "core/vault_io.h"

namespace zuvo::attachments {

struct SnapshotJobError {
  enum class Kind : uint8_t { SnapshotNotFound, CannotDecrypt, Io } kind = Kind::CannotDecrypt;
  IoFailureKind io = IoFailureKind::Other;
};
struct InternalError {};

Result<std::string, SnapshotJobError> read_snapshot_text_job(Path path, notes::NoteId note_id, Key32 items_key,
                                                             std::array<uint8_t, 16> items_key_id);
Result<std::string, InternalError> decode_sync_note_text_job(Bytes record, notes::NoteId note_id, Key32 items_key,
                                                             std::array<uint8_t, 16> items_key_id);
std::optional<SecretBytes> decode_source_note_job(Bytes record, notes::NoteId note_id, Key32 items_key,
                                                  std::array<uint8_t, 16> items_key_id);
std::optional<SecretBytes> decode_source_attachment_job(Bytes blob, std::string content_type, AttachmentId id,
                                                        Key32 items_key, std::array<uint8_t, 16> items_key_id);

}  // namespace zuvo::attachments
