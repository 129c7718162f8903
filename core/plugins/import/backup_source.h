// A backup container opened as an import source: verified, extracted into
// a private staging folder under "import-staging", then opened like a
// vault folder. Closing it removes that folder.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/import/source.h"

namespace zuvo::importer {

inline constexpr std::string_view kStagingRootName = "import-staging";
inline constexpr uint64_t kStagingSweepAgeSecs = 86'400;

enum class BackupErrorKind : uint8_t {
  Io,
  NotABackupFile,
  DamagedBackup,
  InvalidVaultMeta,
  InvalidCredentialOrVault,
  UnlockInProgress,
  NoActiveVaultToImportInto,
  VaultOpenAsImportSource,
  Cancelled,
  KdfMemoryExceedsHostCapability,
  VaultOpenFailed,
};
struct BackupError {
  BackupErrorKind kind = BackupErrorKind::VaultOpenFailed;
  IoFailureKind io = IoFailureKind::Other;  // Io
  bool operator==(const BackupError&) const = default;
};
// {"kind": snake_case}, with "io_error_kind" beside it for "io".
nlohmann::ordered_json to_json(const BackupError& e);
BackupError backup_error_of(const OpenError& e);

std::filesystem::path import_staging_dir(const std::filesystem::path& base, const VaultId& source_id);
// Removes entries of the staging root named by a vault id whose last change
// is at least a day old; never fails.
void sweep_stale_import_staging(const std::filesystem::path& staging_root);
// Verifies and extracts `backup` into `staging` (made 0700). Blocking.
Result<void, BackupError> stage_backup_source(const std::filesystem::path& staging, const std::filesystem::path& backup,
                                              std::shared_ptr<std::atomic<bool>> cancel);

// The commands: the new source id text, and null.
asio::awaitable<Result<std::string, BackupError>> import_source_open_backup(ImportContext& ctx, std::string backup_path,
                                                                            std::optional<SecretBytes> password,
                                                                            std::optional<SecretBytes> phrase);
asio::awaitable<Result<void, BackupError>> import_source_close_backup(ImportContext& ctx, std::string source_id);

}  // namespace zuvo::importer
