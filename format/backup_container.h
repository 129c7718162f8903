// The backup container "ZUB1": one plain file that carries a vault's files
// byte for byte behind an index. All integers big-endian, no padding:
//
//   0 "ZUB1"  4 version 1  5 reserved 0  6 u32 entry count (<= 0x100000)
//   10 u64 data length (sum of entry sizes)  18 u32 index length (<= 16 MiB)
//   22 index: per entry u16 name length (1..1024), name, u64 size, 32-byte
//      digest = SHA-256(u16be name length || name || data)
//   22 + index length: the entries' data, in index order
//
// Entries stand in strictly ascending byte order of their names, and each
// name must be one of the known kinds below, within its size cap. This is
// the reading half (header, strict verify, tolerant scan, lookup and the
// extraction into a folder). The writer, applying the same kinds, caps and
// name rule, and the export, restore, schedule store and commands are the
// desktop plug-in desktop/plugins/backup/. The magics are in
// protocol/backup_container_format.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/vault_io.h"
#include "protocol/backup_container_format.h"
#include "protocol/result.h"

namespace zuvo::backup {

inline constexpr uint8_t kBackupVersion = 1;
inline constexpr size_t kHeaderBytes = 22;
inline constexpr uint32_t kMaxEntries = 0x100000;
inline constexpr uint32_t kMaxIndexBytes = 0x1000000;
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kIndexEntryFixedBytes = 42;
inline constexpr size_t kChunkBytes = 65536;

enum class BackupEntryKind : uint8_t {
  VaultMeta = 0,
  VaultPrefs = 1,
  VaultDictionary = 2,
  VaultThemes = 3,
  Note = 4,
  Snapshot = 5,
  VaultAttachments = 6,
  AttachmentBlob = 7,
  VaultChats = 8,
  Chat = 9,
  VaultAgentMemory = 10,
  Memory = 11,
  VaultPersonality = 12,
  VaultMemberNames = 13,
  VaultDeviceBindings = 14,
};

// The kind a name stands for; none for every other name (the device-local
// files among them, so they never travel in a backup).
std::optional<BackupEntryKind> classify_backup_entry(std::string_view name);
uint64_t backup_entry_cap(BackupEntryKind kind);
// 1..1024 bytes, no leading "/", no backslash or NUL, and no empty, "." or
// ".." component.
bool backup_entry_name_ok(std::string_view name);

enum class BackupContainerErrorKind : uint8_t {
  Io = 0,
  TooShort,
  BadMagic,
  UnsupportedVersion,
  NonZeroReserved,
  TooManyEntries,
  IndexTooLarge,
  InvalidEntryName,
  UnknownEntryKind,
  DuplicateEntry,
  EntriesOutOfOrder,
  EntryTooLarge,
  LengthMismatch,
  DigestMismatch,
  Cancelled,
};
const char* backup_container_error_name(BackupContainerErrorKind kind);

struct BackupContainerError {
  BackupContainerErrorKind kind = BackupContainerErrorKind::Io;
  IoError io;  // Io only; a short read is Other with "unexpected end of file"
};
BackupContainerError container_error(BackupContainerErrorKind kind);
BackupContainerError container_io_error(IoError io);

Result<void, BackupContainerError> check_backup_entry_name(std::string_view name);

using Digest = std::array<uint8_t, 32>;

struct BackupIndexEntry {
  std::string name;
  uint64_t size = 0;
  Digest digest{};
  bool operator==(const BackupIndexEntry&) const = default;
};

struct BackupProgress {
  uint32_t done = 0;
  uint32_t total = 0;
  const char* phase = "";
};

// The long routines report through it and stop when its flag is set. Both
// parts are optional; report never blocks and never fails.
struct ContainerObserver {
  std::function<void(const BackupProgress&)> progress;
  std::shared_ptr<std::atomic<bool>> cancel;

  Result<void, BackupContainerError> check_cancelled() const;
  void report_progress(uint32_t done, uint32_t total, const char* phase) const;
};

// Incremental SHA-256 of one entry: name length and name first, then data.
class EntryDigest {
 public:
  explicit EntryDigest(std::string_view name);
  ~EntryDigest();
  EntryDigest(const EntryDigest&) = delete;
  EntryDigest& operator=(const EntryDigest&) = delete;
  void update(const uint8_t* data, size_t size);
  Digest finish();

 private:
  void* ctx_;
};

// A read-only file handle; the routines below read at its position.
class BackupFile {
 public:
  static Result<BackupFile, IoError> open(const std::filesystem::path& path);
  BackupFile(BackupFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  BackupFile& operator=(BackupFile&& o) noexcept;
  ~BackupFile();
  int fd() const { return fd_; }
  Result<void, IoError> seek(uint64_t offset);
  // Exactly `size` bytes, retrying interrupted reads; a short file is an
  // error ("unexpected end of file").
  Result<void, IoError> read_exact(uint8_t* out, size_t size);

 private:
  explicit BackupFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Header and index, checked; on success the file stands at the first data byte.
Result<std::vector<BackupIndexEntry>, BackupContainerError> read_backup_header(BackupFile& file);
// Every entry hashed in order; the first mismatch ends with DigestMismatch.
Result<std::vector<BackupIndexEntry>, BackupContainerError> verify_backup_container(BackupFile& file,
                                                                                  const ContainerObserver& observer);
struct ScannedBackup {
  std::vector<BackupIndexEntry> entries;
  std::vector<std::string> damaged;  // names whose digest differs, index order
};
// As verify, but a mismatch is listed and the walk goes on.
Result<ScannedBackup, BackupContainerError> scan_backup_container(BackupFile& file,
                                                                 const ContainerObserver& observer);
// Digest of the entry whose data starts at the file's position.
Result<Digest, BackupContainerError> digest_backup_entry(BackupFile& file, const BackupIndexEntry& entry,
                                                         std::vector<uint8_t>& buffer,
                                                         const ContainerObserver& observer);
// The data of the first entry called `name` (not hashed), or none.
Result<std::optional<std::vector<uint8_t>>, BackupContainerError> find_backup_entry(
    BackupFile& file, const std::vector<BackupIndexEntry>& entries, std::string_view name);
// Each entry's absolute data offset, in index order.
std::vector<uint64_t> backup_entry_offsets(const std::vector<BackupIndexEntry>& entries);

// Extraction of the entries into `destination` (created with the first
// entry, 0700). Each file is created exclusively without following links
// and hashed again as it is copied: with `skip_damaged` an entry whose bytes
// no longer match its digest is removed and listed, otherwise the run ends
// with DigestMismatch. Names in `skip` are not written (progress still
// counts them). Files already written stay; the caller removes the folder.
struct ExtractOptions {
  std::vector<std::string> skip;
  bool skip_damaged = false;
};
Result<std::vector<std::string>, BackupContainerError> extract_backup_entries(
    const std::filesystem::path& source, const std::vector<BackupIndexEntry>& entries,
    const std::filesystem::path& destination, const ContainerObserver& observer, const ExtractOptions& options);

// Big-endian helpers shared with the writer.
void put_be16(uint8_t* out, uint16_t v);
void put_be32(uint8_t* out, uint32_t v);
void put_be64(uint8_t* out, uint64_t v);

}  // namespace zuvo::backup
