// Putting exported plaintext on disk outside the vault, and the Linux file
// system steps the exports need.
//
// write_export_file publishes bytes at a target so that the target is either
// untouched or complete: "<name>.<pid>-<counter>.tmp" is created exclusively
// beside it, written, fsynced and renamed onto it (without replacing unless
// `overwrite`). Every failure after the create removes the temporary. Every
// file an export publishes goes through it.
//
// Also here: rename_no_replace, remove_dir_tree_quiet, and the "updated:"
// timestamp of a note (parse_updated_timestamp) with the mtime stamp of its
// exported file (stamp_file_mtime).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "format/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr std::string_view kExportTmpNamesExhausted =
    "could not allocate a collision-free temp name at the export destination";

// See the file comment. Without overwrite an existing target (links
// followed or not) fails AlreadyExists before anything is created, and a
// target that appears meanwhile makes the final move fail the same way.
Result<void, IoError> write_export_file(const std::filesystem::path& target, ByteView bytes, bool overwrite);

// One plain write (create or truncate, no flush); a failure may leave a
// partial file. The bytes are wiped when the call ends.
Result<void, IoError> write_file_owned(const std::filesystem::path& path, SecretBytes bytes);

// Moves a file or a folder onto `to` only when nothing exists there
// (renameat2 RENAME_NOREPLACE; plain rename would replace an empty folder).
// A file system without that flag falls back to link() for files and
// refuses folders with Other. The destination's folder is fsynced.
Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a folder with everything in it; every failure is ignored.
void remove_dir_tree_quiet(const std::filesystem::path& path) noexcept;

// An instant from a note's frontmatter: whole seconds since the epoch (never
// negative) and nanoseconds.
struct ExportTimestamp {
  int64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const ExportTimestamp&) const = default;
};

// Days from 1970-01-01 to a proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;

// The first line of `frontmatter` beginning with `key` ("updated:", colon
// included), read as a strict RFC 3339 date-time with a zone; nothing for
// any value it does not accept (quoted or not, optional "#" comment).
std::optional<ExportTimestamp> parse_updated_timestamp(std::string_view frontmatter, std::string_view key);

// Sets only the file's modification time (utimensat, access time kept).
Result<void, IoError> stamp_file_mtime(const std::filesystem::path& path, const ExportTimestamp& time);

}  // namespace zuvo
