// Pure readers and writers of a note's Markdown: the frontmatter block, the
// title, lifecycle timestamps and flags, drawing text, and single fields.
// Nothing here fails, logs (except the guarded patch) or touches a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/utf8.h"

namespace zuvo::notes {

struct FrontmatterSplit {
  std::optional<std::string_view> frontmatter;
  size_t body_offset = 0;
};
struct FrontmatterH1 {
  std::optional<std::string_view> frontmatter;
  std::optional<std::string_view> first_h1_line;
};

FrontmatterSplit split_frontmatter(std::string_view text);
FrontmatterH1 split_frontmatter_h1(std::string_view text);
std::string_view note_body(std::string_view text);
// `key` includes its colon ("title:").
std::optional<std::string> frontmatter_value(std::string_view frontmatter, std::string_view key);
std::optional<std::string> extract_title(std::string_view text);
std::optional<std::string> note_deleted_at(std::string_view text);
// Line breaks in `title` and `folder` become spaces, so they cannot open
// frontmatter lines of their own.
std::string compose_note_text(std::string_view title, std::optional<std::string_view> folder,
                              std::string_view source);
std::string replace_reserved_file_name_chars(std::string_view text);
// A folder or similar value for a frontmatter line: nothing when it holds a
// double quote, backslash, CR or LF or has surrounding white space; else the
// text, in double quotes when a YAML reader could take it for other than the
// same text (a typed scalar, an indicator, a comment, a mapping key).
std::optional<std::string> frontmatter_scalar(std::string_view value);
// True when a YAML reader takes the plain value for a bool, null, number or
// date; also for sexagesimal numbers (1:30 reads as 90).
bool reads_as_typed_scalar(std::string_view value);

// Each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string_view trim_unicode(std::string_view text);
std::string_view ltrim_unicode(std::string_view text);

// ---- timestamps and flags
std::optional<std::string> frontmatter_line_value(std::string_view text, std::string_view key);
std::optional<std::string> frontmatter_scalar_value(std::string_view value);
bool range_has_non_digit(std::string_view text, size_t start, size_t end);
std::optional<std::string> frontmatter_timestamp(std::string_view frontmatter, std::string_view key);
std::optional<std::string> frontmatter_deleted_at(std::string_view frontmatter);
std::optional<std::string> frontmatter_trashed_at(std::string_view frontmatter);
std::optional<std::string> frontmatter_archived_at(std::string_view frontmatter);
bool frontmatter_flag_true(std::string_view frontmatter, std::string_view key);

struct NoteStatusFlags {
  bool trashed = false, deleted = false, archived = false, templ = false, conflict = false;
  bool operator==(const NoteStatusFlags&) const = default;
};
NoteStatusFlags note_status_flags(std::string_view text);

// ---- drawings
bool is_drawing_note(std::string_view text);
std::optional<std::string> extract_drawing_text(std::string_view text);

// ---- single-field read and patch
bool is_plain_yaml_key(std::string_view key);
std::optional<std::string_view> key_line_value(std::string_view line, std::string_view key);
std::string normalize_nfc_text(std::string_view text);
std::optional<std::string> read_frontmatter_scalar(std::string_view text, std::string_view key);
// Plain when safe, else double-quoted. Inside quotes line breaks are written
// as YAML escapes (\n, \r, \N, \L, \P), so a value always stays on one line.
std::string yaml_scalar_text(std::string_view value);
size_t continuation_end(const std::vector<std::string_view>& lines, size_t index, bool value_blank);
bool rest_is_blank_or_comment(std::string_view text);
bool has_space_hash(std::string_view text);

enum class FrontmatterPatchError { InvalidKey, FrontmatterNotUtf8 };
struct PatchResult {
  std::optional<std::string> text;
  std::optional<FrontmatterPatchError> error;
};
PatchResult patch_frontmatter_field(std::string_view text, std::string_view key, std::string_view value);

enum class GuardedPatchError { FieldChanged, InvalidField, CannotDecrypt };
struct GuardedPatch {
  std::optional<std::string> text;
  std::optional<GuardedPatchError> error;
};
GuardedPatch patch_field_guarded(std::string_view text, std::string_view key, std::string_view new_value,
                                 const std::optional<std::string>& expected);

}  // namespace zuvo::notes
