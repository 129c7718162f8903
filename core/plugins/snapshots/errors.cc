/*
 * Turns snapshot errors into the names and JSON a caller receives, and folds folder failures into
 * the same error type, so that every command answers in one form.
 */
#include "core/plugins/snapshots/errors.h"

namespace zuvo::snapshots {

std::string_view snapshot_error_name(SnapshotErrorKind kind) {
  switch (kind) {
    case SnapshotErrorKind::VaultNotUnlocked: return "VaultNotUnlocked";
    case SnapshotErrorKind::InvalidNoteId: return "InvalidNoteId";
    case SnapshotErrorKind::InvalidSnapshotId: return "InvalidSnapshotId";
    case SnapshotErrorKind::SnapshotNotFound: return "SnapshotNotFound";
    case SnapshotErrorKind::CannotDecrypt: return "CannotDecrypt";
    case SnapshotErrorKind::NotesDirNotADirectory: return "NotesDirNotADirectory";
    case SnapshotErrorKind::Io: return "Io";
    case SnapshotErrorKind::JoinFailure: return "JoinFailure";
    case SnapshotErrorKind::LiveSessionOpen: return "LiveSessionOpen";
  }
  // The switch has no default case, so only a value outside the listed kinds gets here.
  return "JoinFailure";
}

nlohmann::ordered_json serialize_snapshot_error(const SnapshotError& error) {
  nlohmann::ordered_json j;
  j["kind"] = snapshot_error_name(error.kind);
  // Only Io carries a detail, since the io field has a meaning for that kind alone.
  if (error.kind == SnapshotErrorKind::Io) j["detail"] = {{"io_error_kind", io_failure_kind_name(error.io)}};
  return j;
}

// Both kinds mean that something other than a folder stands in the path, so they share one answer;
// the rest stay I/O errors.
SnapshotError folder_resolution_error(const IoError& error) {
  if (error.kind == IoErrorKind::AlreadyExists || error.kind == IoErrorKind::NotADirectory)
    return snapshot_error(SnapshotErrorKind::NotesDirNotADirectory);
  return io_snapshot_error(classify_io_error(error));
}

}  // namespace zuvo::snapshots
