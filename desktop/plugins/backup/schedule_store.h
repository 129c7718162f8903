// The device-local backup schedule: "vaults/backup-schedule.json" in the
// application-data folder, plain JSON, one entry a vault with its settings
// and the ledger of scheduled backups it may prune.
//
// Every change loads, changes and saves under one process-wide lock, and
// the file is replaced atomically. An element that does not read as an
// entry (bad id, not an object) is kept as it stood and written back, so it
// never costs the other vaults their entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/ids.h"
#include "format/vault_io.h"

namespace zuvo::desktop::backup {

enum class BackupInterval : uint8_t { EveryUnlock, Daily, Weekly };
enum class BackupStatus : uint8_t { Never, Success, Failed };
const char* interval_text(BackupInterval interval);
std::optional<BackupInterval> parse_interval(std::string_view text);
const char* status_text(BackupStatus status);

inline constexpr std::string_view kScheduleFileName = "backup-schedule.json";
inline constexpr std::string_view kBackupExtension = ".zuvo-backup";

struct BackupSchedule {
  VaultId id{};
  bool enabled = false;
  BackupInterval interval = BackupInterval::Daily;
  std::optional<std::string> target_folder;
  uint32_t retention = 7;
  std::vector<std::string> ledger;  // oldest first
  std::optional<uint64_t> last_scheduled_success_at;
  std::optional<uint64_t> last_backup_attempt_at;
  BackupStatus last_backup_status = BackupStatus::Never;
};

struct ScheduleElement {
  std::optional<BackupSchedule> entry;  // none: `raw` is kept as it stood
  nlohmann::json raw;
};
using ScheduleList = std::vector<ScheduleElement>;

struct ScheduleSettings {
  bool enabled = false;
  BackupInterval interval = BackupInterval::Daily;
  std::optional<std::string> target_folder;
  uint32_t retention = 7;
};

std::filesystem::path schedule_file_path(const std::filesystem::path& base);
ScheduleList load_schedules(const std::filesystem::path& base);
Result<void, IoError> save_schedules(const std::filesystem::path& base, const ScheduleList& list);
BackupSchedule schedule_for(const std::filesystem::path& base, const VaultId& id);
BackupSchedule& schedule_entry(ScheduleList& list, const VaultId& id);
Result<void, IoError> write_settings(const std::filesystem::path& base, const VaultId& id,
                                     const ScheduleSettings& settings);
Result<void, IoError> record_success(const std::filesystem::path& base, const VaultId& id, const std::string& path,
                                     uint64_t now_ms);
Result<void, IoError> record_failure(const std::filesystem::path& base, const VaultId& id, uint64_t now_ms);

// The path lies within the target folder (component by component, no
// ".." anywhere) and its file name has the extension "zuvo-backup".
bool is_scheduled_backup_path(std::string_view path, const std::optional<std::string>& target_folder);

}  // namespace zuvo::desktop::backup
