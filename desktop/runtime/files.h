// Small file helpers shared across the desktop. The atomic write is the
// storage foundation's write_file_atomic (replacing), with its error as an
// errno code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/result.h"
#include "protocol/utf8.h"

namespace zuvo::desktop {

Result<void, std::error_code> write_file_atomic_local(const std::filesystem::path& target,
                                                      std::string_view bytes);
// Creates the folder and its missing parents with mode 0700, whatever the
// umask. For the program's own folders; trees written for the user follow
// the umask instead.
Result<void, std::error_code> create_private_folders(const std::filesystem::path& folder);
std::optional<std::string> read_file_text(const std::filesystem::path& path);
// {"enabled": bool} with that key once; other keys ignored, nothing after the value.
std::optional<bool> read_enabled_flag(std::string_view text);
// The same rule for another top-level boolean member.
std::optional<bool> read_bool_member(std::string_view text, std::string_view key);

// Reads the open `fd` into `data` until `size` bytes or the file's end (again
// after a signal), then closes it. The count read, or the errno of the read
// that failed.
Result<std::size_t, int> read_up_to_and_close(int fd, void* data, std::size_t size);

// SHA-256 of a regular file in 64 KiB chunks; links and folders are refused.
Result<std::string, std::error_code> sha256_file(const std::filesystem::path& path);
std::uint64_t now_unix_ms();

// (entries, bytes) below `folder` without following links; entries that
// cannot be read are passed over; bytes stop at 2^64 - 1. None when the
// folder cannot be listed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_usage(const std::filesystem::path& folder);

}  // namespace zuvo::desktop
