// Cursor readers over the compact canonical text of the preferences document
// and its embedded records: key tokens, the two key searches and the plain
// value readers. No whitespace is accepted inside a value. Each reader fails
// without detail (nullopt); its caller decides what a failure means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/canonical_json.h"

namespace zuvo {

// Refusal of the preferences document reader and its embedded-record
// readers. The value is 7 because the preferences store's error set puts the
// envelope failures at 0 to 6 before it.
enum class PrefsParseError : uint8_t { Decode = 7 };
template <typename T>
using PrefsResult = std::expected<T, PrefsParseError>;

// A member read from the document's inner text and the cursor after it (the
// cursor is unchanged when the member is absent).
template <typename T>
struct MemberRead {
  T value;
  size_t cursor = 0;
};

// The key token: quotation mark, key, quotation mark, ":".
std::string key_token(std::string_view key);

// Offset (from `cursor`) of the first place where `token` stands as a key of
// the top level: strings and nested arrays and objects are skipped.
std::optional<size_t> find_top_level_key(std::string_view inner, size_t cursor, std::string_view token);

// Start of the value of the member `key` standing at the top level from
// `cursor` (absolute offset into `inner`).
std::optional<size_t> find_member_value(std::string_view inner, size_t cursor, std::string_view key);

// Writes "key": (the key is written as given, unescaped).
void append_key(std::string& out, std::string_view key);

// Offset of the first occurrence of the token's bytes, ignoring structure.
std::optional<size_t> find_key_bytes(std::string_view text, std::string_view token);

std::optional<Parsed<std::string>> parse_prefs_string(std::string_view slice);
std::optional<Parsed<uint32_t>> parse_prefs_u32(std::string_view slice);
std::optional<Parsed<uint64_t>> parse_prefs_u64(std::string_view slice);
std::optional<Parsed<bool>> parse_prefs_bool(std::string_view slice);
std::optional<Parsed<std::vector<std::string>>> parse_prefs_string_list(std::string_view slice);

// Maps in compact form: "{" then "}" or entries "key":value joined by ",".
// A repeated key replaces the earlier entry.
std::optional<Parsed<std::map<std::string, std::string>>> parse_prefs_string_map(std::string_view slice);
std::optional<Parsed<std::map<std::string, uint64_t>>> parse_prefs_counter_map(std::string_view slice);
std::optional<Parsed<std::map<std::string, std::vector<std::string>>>> parse_prefs_list_map(
    std::string_view slice);

// Searched mode: the key is looked for at the top level from the cursor.
// For a boolean or integer (`comma_after`) a "," must follow the value and
// the cursor moves onto it; otherwise the cursor moves just past the value.
// Absent: nullopt, cursor unchanged. A bad value fails the read.
template <typename ParseFn>
auto read_searched(std::string_view inner, size_t& cursor, std::string_view key, ParseFn parse, bool comma_after)
    -> PrefsResult<std::optional<std::decay_t<decltype(parse(std::string_view{})->value)>>> {
  using T = std::decay_t<decltype(parse(std::string_view{})->value)>;
  const std::string token = key_token(key);
  const auto off = find_top_level_key(inner, cursor, token);
  if (!off) return std::optional<T>();
  const size_t at = cursor + *off + token.size();
  auto v = parse(inner.substr(at));
  if (!v) return std::unexpected(PrefsParseError::Decode);
  const size_t end = at + v->consumed;
  if (comma_after && (end >= inner.size() || inner[end] != ',')) return std::unexpected(PrefsParseError::Decode);
  cursor = end;
  return std::optional<T>(std::move(v->value));
}

// Anchored mode: the key counts only when its token stands at the cursor; a
// "," must follow the value and the cursor moves past it.
template <typename ParseFn>
auto read_anchored(std::string_view inner, size_t& cursor, std::string_view key, ParseFn parse)
    -> PrefsResult<std::optional<std::decay_t<decltype(parse(std::string_view{})->value)>>> {
  using T = std::decay_t<decltype(parse(std::string_view{})->value)>;
  const std::string token = key_token(key);
  if (!inner.substr(cursor).starts_with(token)) return std::optional<T>();
  const size_t at = cursor + token.size();
  auto v = parse(inner.substr(at));
  if (!v) return std::unexpected(PrefsParseError::Decode);
  const size_t end = at + v->consumed;
  if (end >= inner.size() || inner[end] != ',') return std::unexpected(PrefsParseError::Decode);
  cursor = end + 1;
  return std::optional<T>(std::move(v->value));
}

}  // namespace zuvo
