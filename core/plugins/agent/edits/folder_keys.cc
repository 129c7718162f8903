/*
 * Turns folder names and a note's frontmatter into folder keys by way of the prefs helpers, so
 * that both sides of a comparison have the same form.
 */
#include "core/plugins/agent/edits/folder_keys.h"

#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::agent {

std::vector<std::string> normalize_folder_list(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back(prefs::normalize_folder_prefix(f));
  return out;
}

// The folder is normalised here but the keys are used as they come, so pass a list from
// normalize_folder_list.
bool path_in_any_folder(std::string_view folder, const std::vector<std::string>& keys) {
  return prefs::key_in_any_folder(prefs::normalize_folder_prefix(folder), keys);
}

std::optional<std::string> frontmatter_folder(std::string_view frontmatter) {
  return notes::frontmatter_value(frontmatter, "folder:");
}

std::string note_folder_from_frontmatter(std::string_view note_text) {
  const auto split = notes::split_frontmatter_h1(note_text);
  if (!split.frontmatter) return {};
  const auto folder = frontmatter_folder(*split.frontmatter);
  return folder ? prefs::normalize_folder_prefix(*folder) : std::string();
}

}  // namespace zuvo::agent
