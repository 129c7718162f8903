// Backup restore: check a container, extract it into a private staging
// folder under "vaults" and move that folder into place under a new id.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/session/state.h"
#include "desktop/json/json.h"
#include "format/backup_container.h"

namespace zuvo::desktop::backup {

using namespace zuvo::backup;

struct RestoreOptions {
  bool collision_intent = false;  // "keep-both" or "replace-existing"
  bool salvage = false;
};
// The "options" argument (absent or null: defaults); a decoding failure
// is the text of the framework's refusal.
Result<RestoreOptions, std::string> parse_restore_options(const Json* options);

enum class BackupRestoreErrorKind : uint8_t {
  NotABackupFile = 0,
  FutureVersionBackup,
  DamagedBackup,
  MissingVaultMeta,
  InvalidVaultMeta,
  VaultAlreadyExists,
  AuthOperationInProgress,
  Cancelled,
  Io,
  JoinFailure,
};
const char* backup_restore_error_name(BackupRestoreErrorKind kind);

struct BackupRestoreError {
  BackupRestoreErrorKind kind = BackupRestoreErrorKind::Io;
  zuvo::IoFailureKind io = zuvo::IoFailureKind::Other;
  std::string vault_id;  // VaultAlreadyExists only
};
Json serialize_backup_restore_error(const BackupRestoreError& error);

// ".restore-staging-<pid>-<counter>".
std::string restore_staging_name();
// Removes other processes' staging folders from `vaults_dir`.
void sweep_restore_staging(const std::filesystem::path& vaults_dir);

// The whole restore; `base` is the application-data folder.
asio::awaitable<Result<Json, BackupRestoreError>> restore_backup(VaultRuntimeState& state, std::filesystem::path base,
                                                                std::filesystem::path source, RestoreOptions options,
                                                                ContainerObserver observer);

}  // namespace zuvo::desktop::backup
