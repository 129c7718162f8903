// Folder keys: the canonical form in which the preferences compare folder
// paths, and the text helpers around them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::prefs {

// Leading and trailing Unicode White_Space removed.
std::string_view trim_white_space(std::string_view text);

// The folder key of a path: its non-empty '/'-separated parts joined by '/',
// in NFC, lower-cased, with one '/' appended; no part gives the empty text.
// No white space is trimmed.
std::string normalize_folder_prefix(std::string_view path);

// The folder key of a user-supplied path: trimmed, then normalize_folder_prefix.
std::string folder_key_for(std::string_view text);

// The folder key `key` equals or lies under one of the folder keys `keys`:
// a byte-prefix test, so the vault's root (the empty key, as "" or "/"
// folds to it) covers every folder. Every exclusion test of the program
// goes through this: a person who excludes the root expects no note out.
bool key_in_any_folder(std::string_view key, const std::vector<std::string>& keys);
bool key_in_any_folder(std::string_view key, const std::set<std::string>& keys);

// The exclusion test over a set of keys (the same as key_in_any_folder).
bool covered(const std::string& key, const std::set<std::string>& keys);

// A grant's own list (folders a connection may write): a member covers the
// key it equals and the keys under it, but the root key stands only for the
// notes at the root, so listing it never opens the whole vault.
bool granted(const std::string& key, const std::set<std::string>& keys);

// `path` lies in one of `folders`, both taken as folder keys first.
bool path_in_any_folder_text(std::string_view path, const std::vector<std::string>& folders);

// The folder key of each entry, in order (the root's as "").
std::vector<std::string> normalize_folder_list(const std::vector<std::string>& folders);
// The key of `folder` equals or lies under one of `keys`.
bool path_in_any_folder(std::string_view folder, const std::vector<std::string>& keys);
// The value of the block's "folder:" line.
std::optional<std::string> frontmatter_folder(std::string_view frontmatter);
// The folder key of a note's text; "" without frontmatter or folder line.
std::string note_folder_from_frontmatter(std::string_view note_text);

// Maps one stored path through a folder rename: `from` itself becomes `to`;
// a non-empty path with the non-empty byte prefix `from` becomes `to` and the
// rest; anything else is returned unchanged.
std::string rewrite_folder_prefix(std::string_view path, std::string_view from, std::string_view to);

}  // namespace zuvo::prefs
