// Folder keys of notes and folder lists, and the test whether a folder lies
// in one of a list's folders. A key is prefs::normalize_folder_prefix's form
// (NFC, lower case, segments each ending in "/", "" for the root), so "is
// inside" is a byte prefix test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::agent {

std::vector<std::string> normalize_folder_list(const std::vector<std::string>& folders);
// The key of `folder` equals or lies under one of `keys`; empty keys match nothing.
bool path_in_any_folder(std::string_view folder, const std::vector<std::string>& keys);
// The value of the block's "folder:" line.
std::optional<std::string> frontmatter_folder(std::string_view frontmatter);
// The folder key of a note's text; "" without frontmatter or folder line.
std::string note_folder_from_frontmatter(std::string_view note_text);

}  // namespace zuvo::agent
