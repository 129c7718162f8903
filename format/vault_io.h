// The I/O error value, its four-valued classification `IoFailureKind`, and
// the crash-safe file write used for every sealed file of a vault.
//
// write_file_atomic writes "<name>.tmp.<16 hex>" beside the target (created
// exclusively, mode 0600), fsyncs it, renames it over the target (without
// replacing when `replace` is false) and fsyncs the folder. A reader sees
// the old or the new content, never a mixture; a crash can leave only a
// temporary sibling behind, which is_atomic_tmp_name recognises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

// Kind of an operating-system I/O error, as far as callers distinguish it.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  WriteZero,
  StorageFull,
  NotADirectory,
  Other,
};

// An I/O error: its kind, the errno it came from (0 when none) and a message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string message;
};

IoError io_error_from_errno(int err, std::string_view what);
IoError io_error(IoErrorKind kind, std::string_view message);

// The only error class that storage callers see. Codes are fixed: other
// modules translate them through tables.
enum class IoFailureKind : uint8_t {
  PermissionDenied = 0,
  NotFound = 1,
  NoSpace = 2,
  Other = 3,
};

IoFailureKind classify_io_error(const IoError& error) noexcept;
// "PermissionDenied", "NotFound", "NoSpace", "Other".
std::string_view io_failure_kind_name(IoFailureKind kind) noexcept;
std::optional<IoFailureKind> parse_io_failure_kind(std::string_view name) noexcept;

// A fresh temporary sibling: "<file name>.tmp.<16 lowercase hex>" in the
// target's folder (".tmp.<hex>" for a target without a file name).
Result<std::filesystem::path, IoError> tmp_sibling_path(const std::filesystem::path& target);

// True for names that write_file_atomic uses as temporaries.
bool is_atomic_tmp_name(std::string_view file_name) noexcept;
// The file name such a temporary stands for ("vault.meta" for
// "vault.meta.tmp.0123456789abcdef"); none for any other name.
std::optional<std::string_view> atomic_tmp_target(std::string_view file_name) noexcept;

// Moves `from` onto `to`; with `replace` false an existing `to` is never
// overwritten (AlreadyExists). The folder of `to` is fsynced afterwards.
Result<void, IoError> rename_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to, bool replace);

// Crash-safe whole-file write; see the file comment. With `replace` false a
// target that exists fails with AlreadyExists before anything is written.
Result<void, IoError> write_file_atomic(const std::filesystem::path& target, ByteView bytes,
                                        bool replace);

// write_file_atomic with the content produced in pieces: `fill` hands each
// piece, in order, to the writer it is given (the first error stops it and
// is returned, and the temporary is removed).
using ChunkWriter = std::function<Result<void, IoError>(ByteView)>;
using ContentFill = std::function<Result<void, IoError>(const ChunkWriter&)>;
Result<void, IoError> write_file_atomic_streamed(const std::filesystem::path& target, const ContentFill& fill,
                                                 bool replace);

// fsync of a folder, so that a rename or creation inside it is durable.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, retrying on EINTR.
Result<void, IoError> write_all(int fd, ByteView bytes);

}  // namespace zuvo
