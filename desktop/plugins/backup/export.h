// Backup export: gather a vault folder's files into a container beside the
// destination (backup_export_worker), then copy the blobs, verify the whole
// file, move it over the destination and count (finish_backup_export).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/json/json.h"
#include "desktop/plugins/backup/container_writer.h"

namespace zuvo::desktop::backup {

enum class BackupExportErrorKind : uint8_t {
  VaultNotFound = 0,
  InvalidDestination,
  MemberTooLarge,
  VerifyFailed,
  AuthOperationInProgress,
  Io,
  Cancelled,
  JoinFailure,
};
const char* backup_export_error_name(BackupExportErrorKind kind);

struct BackupExportError {
  BackupExportErrorKind kind = BackupExportErrorKind::Io;
  zuvo::IoFailureKind io = zuvo::IoFailureKind::Other;
};
Json serialize_backup_export_error(const BackupExportError& error);

struct BackupCounts {
  uint64_t bytes = 0;
  uint32_t members = 0;
  uint32_t notes = 0;
  uint32_t snapshots = 0;
  uint32_t attachments = 0;
  bool prefs_included = false;
};
Json serialize_backup_counts(const BackupCounts& counts);

// The temporary names of one destination: "<file name>.tmp.<16 hex>".
bool is_backup_tmp_of(const std::filesystem::path& destination, std::string_view file_name);

Result<StagedBackup, BackupExportError> backup_export_worker(const std::filesystem::path& vault_dir,
                                                             const std::filesystem::path& destination,
                                                             const ContainerObserver& observer);
Result<BackupCounts, BackupExportError> finish_backup_export(StagedBackup staged,
                                                             const std::filesystem::path& destination,
                                                             const ContainerObserver& observer);

}  // namespace zuvo::desktop::backup
