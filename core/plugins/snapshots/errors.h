// SnapshotError, the one error record of the snapshot commands, and the
// mapping of the folder resolution at a command's start.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "format/vault_io.h"

namespace zuvo::snapshots {

enum class SnapshotErrorKind : uint8_t {
  VaultNotUnlocked,
  InvalidNoteId,
  InvalidSnapshotId,
  SnapshotNotFound,
  CannotDecrypt,
  NotesDirNotADirectory,
  Io,
  JoinFailure,
  LiveSessionOpen,
};
std::string_view snapshot_error_name(SnapshotErrorKind kind);

struct SnapshotError {
  SnapshotErrorKind kind = SnapshotErrorKind::JoinFailure;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  bool operator==(const SnapshotError&) const = default;
};

inline SnapshotError snapshot_error(SnapshotErrorKind kind) { return SnapshotError{kind, IoFailureKind::Other}; }
inline SnapshotError io_snapshot_error(IoFailureKind io) { return SnapshotError{SnapshotErrorKind::Io, io}; }

// {"kind": name} and, for Io only, "detail": {"io_error_kind": name}.
nlohmann::ordered_json serialize_snapshot_error(const SnapshotError& error);

// An I/O error of a command's folder resolution: already exists or not a
// directory (a plain file where a folder should be) is
// NotesDirNotADirectory, the rest Io with its class.
SnapshotError folder_resolution_error(const IoError& error);

}  // namespace zuvo::snapshots
