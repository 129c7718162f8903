// Plain Markdown files outside every vault: the device-wide gate in
// "plain-file.json", the check that a path may be opened, the registry of
// open files by handle with its queue of files the interface has not yet
// taken, and the reads and conflict-checked writes of an open handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/json/json.h"
#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo::desktop::plain_file {

namespace fs = std::filesystem;

inline constexpr std::string_view kGateFileName = "plain-file.json";
inline constexpr std::uint64_t kMaxOpenBytes = 67'108'864;
inline constexpr std::string_view kOpenedEvent = "plain-file:opened";

enum class PlainFileErrorKind {
  GateOff,
  UnsupportedExtension,
  NotAFile,
  NotUtf8,
  TooLarge,
  Conflict,
  UnknownHandle,
  Io,
};
struct PlainFileError {
  PlainFileErrorKind kind = PlainFileErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // with Io only
  bool operator==(const PlainFileError&) const = default;
};
PlainFileError io_failure(IoFailureKind kind = IoFailureKind::Other);
PlainFileError io_failure(const IoError& error);
std::string_view plain_file_error_name(PlainFileErrorKind kind);
// {"kind": "<snake case>"} and, for io, "detail": {"io_error_kind": ...}.
Json plain_file_error_json(const PlainFileError& error);
// The gate's own error: {"kind": "Io", "detail": {"io_error_kind": ...}}.
Json gate_error_json(IoFailureKind kind);

// Missing file: on. Unreadable, not UTF-8, not one object of the gate form,
// or without "enabled": off.
bool read_gate_enabled(const fs::path& gate_file);
// {"enabled":true|false}, replacing the file atomically; the folder is made.
Result<void, IoFailureKind> write_enabled_flag_file(const fs::path& gate_file, bool enabled);

bool has_markdown_extension(const fs::path& path);
// Gate, extension, canonical form, a regular file, extension again (a link
// may point elsewhere), size. Answers the canonical path.
Result<fs::path, PlainFileError> check_open_path(const fs::path& app_data, const fs::path& candidate);

// The text rules.
bool crlf_line_ends(std::string_view raw);
std::string normalize_newlines(std::string_view text);
std::string base_hash(std::string_view raw);
std::string to_disk_form(std::string_view content, bool crlf);

// Writes through ".<name>.<pid>-<n>.zuvo-tmp" (n from 0 to 15) and a rename
// over the target, carrying `mode` over when given.
Result<void, PlainFileError> replace_file_atomic(const fs::path& target, std::string_view bytes,
                                                 std::optional<fs::perms> mode);

struct OpenedPlainFile {
  std::uint64_t handle = 0;
  std::string name, content, base_hash;
};
Json opened_json(const OpenedPlainFile& file);
struct PlainFileContent {
  std::string content, base_hash;
};

struct PlainFileEntry {
  fs::path path;
  bool crlf = false;
};

// The process-wide registry. Every operation below expects `lock()` held.
class PlainFileRegistry {
 public:
  // Runs `fn` under the lock. A poisoned registry (an operation that threw
  // while holding it) answers io Other from then on.
  template <typename T>
  Result<T, PlainFileError> locked(const std::function<Result<T, PlainFileError>()>& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(io_failure());
    try {
      return fn();
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(io_failure());
    }
  }

  std::vector<std::uint64_t> unclaimed;
  std::map<std::uint64_t, PlainFileEntry> entries;
  std::uint64_t next_handle = 0;

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

Result<OpenedPlainFile, PlainFileError> register_plain_file(PlainFileRegistry& registry, const fs::path& app_data,
                                                            const fs::path& candidate);
Result<PlainFileContent, PlainFileError> read_plain_file(PlainFileRegistry& registry, std::uint64_t handle);
Result<std::string, PlainFileError> write_plain_file(PlainFileRegistry& registry, std::uint64_t handle,
                                                     std::string_view content, std::string_view expected_base);
Result<std::string, PlainFileError> save_plain_file_copy(PlainFileRegistry& registry, std::uint64_t handle,
                                                         std::string_view content, const fs::path& destination);
Result<std::string, PlainFileError> handle_file_name(PlainFileRegistry& registry, std::uint64_t handle);
std::vector<OpenedPlainFile> take_unclaimed_files(PlainFileRegistry& registry);
void close_plain_file(PlainFileRegistry& registry, std::uint64_t handle);

}  // namespace zuvo::desktop::plain_file
