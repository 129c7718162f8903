// Modification times of exported note files, from their "updated:" line.
// A failed stamp is logged and never fails the export: the file is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "format/export_file.h"

namespace zuvo::exporting {

// Nothing for an absent time; else sets the file's modification time, or
// logs a warning (stage "export_mtime", io_failure_kind) when it cannot.
void set_file_mtime(const std::filesystem::path& path, const std::optional<ExportTimestamp>& time);

// set_file_mtime with the "updated:" value of the note's frontmatter.
void apply_export_mtime(const std::filesystem::path& path, std::string_view note_text);

}  // namespace zuvo::exporting
