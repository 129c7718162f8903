// The writing half of the backup container (format/backup_container.h):
// the first pass writes header, index and every entry but the attachment
// blobs, whose regions it reserves; the second pass copies the blobs into
// them and flushes the file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "format/backup_container.h"

namespace zuvo::desktop::backup {

using namespace zuvo::backup;

struct PlannedBackupEntry {
  std::string name;
  std::filesystem::path source;
  bool is_blob = false;
};

struct DeferredBlob {
  std::filesystem::path source;
  size_t entry = 0;
  uint64_t data_offset = 0;
};

struct StagedBackup {
  StagedBackup() = default;
  StagedBackup(StagedBackup&& o) noexcept;
  StagedBackup& operator=(StagedBackup&&) = delete;
  ~StagedBackup();
  std::filesystem::path tmp_path;
  std::vector<BackupIndexEntry> entries;
  std::vector<uint64_t> size_field_offsets;
  std::vector<DeferredBlob> blobs;
  int fd = -1;  // open for writing until the second pass ends
  ContainerObserver observer;
};

// The temporary file must not exist yet: it is created exclusively (0600).
Result<StagedBackup, BackupContainerError> write_backup_container(const std::filesystem::path& tmp_path,
                                                                  std::vector<PlannedBackupEntry> planned,
                                                                  const ContainerObserver& observer);
Result<std::vector<BackupIndexEntry>, BackupContainerError> write_backup_container_blobs(StagedBackup staged);

}  // namespace zuvo::desktop::backup
