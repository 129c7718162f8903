// The "text-file" plug-in: calendar files (".ics", at most 1 MiB) written
// from a text the interface made (export_text_file) and read back as text
// (import_text_file), never inside the application's own folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "format/vault_io.h"

namespace zuvo::desktop::text_file {

inline constexpr size_t kTextFileLimit = 1'048'576;

enum class TextFileErrorKind : uint8_t { InvalidDestination, TargetAlreadyExists, TooLarge, NotUtf8, Io, JoinFailure };

struct TextFileError {
  TextFileErrorKind kind = TextFileErrorKind::Io;
  zuvo::IoFailureKind io = zuvo::IoFailureKind::Other;  // for Io only
};
// The record's "kind" and the log's "error_kind" ("invalid_destination", ...).
std::string_view text_file_error_name(TextFileErrorKind kind);
std::string_view text_file_error_log_name(TextFileErrorKind kind);
Json text_file_error_json(const TextFileError& error);

using ProtectedRoots = std::vector<std::optional<std::filesystem::path>>;

// True when the last component's extension is "ics" in any ASCII case.
bool has_calendar_extension(const std::filesystem::path& path);

// The blocking bodies of the two commands.
Result<void, TextFileError> export_text_file_job(const std::filesystem::path& target, const std::string& content,
                                                 bool overwrite, const ProtectedRoots& roots);
struct ImportedTextFile {
  std::string name;
  std::string content;
};
Result<ImportedTextFile, TextFileError> import_text_file_job(const std::filesystem::path& source,
                                                             const ProtectedRoots& roots);

}  // namespace zuvo::desktop::text_file

namespace zuvo::desktop {
Dispatcher text_file_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> text_file_command_names();
}  // namespace zuvo::desktop
