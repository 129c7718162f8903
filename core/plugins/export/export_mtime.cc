/*
 * Stamps an exported note with the time in its frontmatter: apply_export_mtime finds and parses
 * the value, and set_file_mtime writes it, logging a failure instead of returning it.
 */
#include "core/plugins/export/export_mtime.h"

#include "core/log.h"
#include "core/plugins/notes/frontmatter.h"

namespace zuvo::exporting {

void set_file_mtime(const std::filesystem::path& path, const std::optional<ExportTimestamp>& time) {
  if (!time) return;
  auto r = stamp_file_mtime(path, *time);
  if (r) return;
  log_event(LogLevel::Warn, "zuvo_format::notes::export_mtime",
            {{"message", "export mtime set from frontmatter updated: failed (non-fatal; export already succeeded)"},
             {"stage", "export_mtime"},
             {"io_failure_kind", io_failure_kind_name(classify_io_error(r.error()))}});
}

void apply_export_mtime(const std::filesystem::path& path, std::string_view note_text) {
  const auto split = notes::split_frontmatter(note_text);
  // Without frontmatter the time is empty and the file keeps its write time.
  set_file_mtime(path, split.frontmatter ? parse_updated_timestamp(*split.frontmatter, "updated:") : std::nullopt);
}

}  // namespace zuvo::exporting
