// Folder keys: the canonical form in which the preferences compare folder
// paths, and the text helpers around them.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::prefs {

// Leading and trailing Unicode White_Space removed.
std::string_view trim_white_space(std::string_view text);

// The folder key of a path: its non-empty '/'-separated parts joined by '/',
// in NFC, lower-cased, with one '/' appended; no part gives the empty text.
// No white space is trimmed.
std::string normalize_folder_prefix(std::string_view path);

// The folder key of a user-supplied path: trimmed, then normalize_folder_prefix.
std::string folder_key_for(std::string_view text);

// Maps one stored path through a folder rename: `from` itself becomes `to`;
// a non-empty path with the non-empty byte prefix `from` becomes `to` and the
// rest; anything else is returned unchanged.
std::string rewrite_folder_prefix(std::string_view path, std::string_view from, std::string_view to);

}  // namespace zuvo::prefs
