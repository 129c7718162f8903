// Cursor readers over the preferences document's canonical text.
#include "protocol/prefs_text.h"

#include "protocol/canonical_json.h"

namespace zuvo {

// Finds members by key in compact JSON text and reads plain values out of it without building a
// document tree. Each value reader starts at the first byte of its slice and returns the value
// with the number of bytes it took; it does not judge what follows, so callers must check the next
// byte. The list and map readers are built that way from the string and number readers.
std::string key_token(std::string_view key) {
  std::string t;
  t.reserve(key.size() + 3);
  t.push_back('"');
  t.append(key);
  t.append("\":");
  return t;
}

std::optional<size_t> find_top_level_key(std::string_view inner, size_t cursor, std::string_view token) {
  // substr throws for a start past the end, so such a cursor is turned into "not found" first.
  if (cursor > inner.size()) return std::nullopt;
  const std::string_view rest = inner.substr(cursor);
  // Nesting is counted from the cursor, so the cursor must stand at the top level and outside a
  // string.
  int64_t depth = 0;
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == '"') {
      // The token ends in a colon, so a string value with the same text does not match. The offset
      // returned is relative to the cursor.
      if (depth == 0 && rest.substr(i, token.size()) == token) return i;
      ++i;
      for (;;) {
        if (i >= rest.size()) return std::nullopt;
        if (rest[i] == '\\') {
          // Steps over the escaped byte too, so an escaped quotation mark does not end the string.
          // This may pass the end of the text, which the check at the top of the loop catches.
          i += 2;
          continue;
        }
        if (rest[i] == '"') break;
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    ++i;
  }
  return std::nullopt;
}

std::optional<size_t> find_key_bytes(std::string_view text, std::string_view token) {
  const size_t at = text.find(token);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<Parsed<std::string>> parse_prefs_string(std::string_view slice) {
  if (slice.empty() || slice[0] != '"') return std::nullopt;
  StrictJsonReader reader{slice};
  auto s = scan_strict_json_string(reader);
  if (!s) return std::nullopt;
  return Parsed<std::string>{std::move(*s), reader.pos};
}

std::optional<Parsed<uint64_t>> parse_prefs_u64(std::string_view slice) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < slice.size() && slice[i] >= '0' && slice[i] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(slice[i] - '0');
    // Tests before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes, while for 6 the limit is one lower and the read fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  // No digit at all, as with an empty slice or a minus sign. Leading zeros are accepted: "007"
  // gives 7 with 3 bytes taken.
  if (i == 0) return std::nullopt;
  return Parsed<uint64_t>{value, i};
}

std::optional<Parsed<uint32_t>> parse_prefs_u32(std::string_view slice) {
  auto v = parse_prefs_u64(slice);
  if (!v || v->value > UINT32_MAX) return std::nullopt;
  return Parsed<uint32_t>{static_cast<uint32_t>(v->value), v->consumed};
}

std::optional<Parsed<bool>> parse_prefs_bool(std::string_view slice) {
  if (slice.starts_with("true")) return Parsed<bool>{true, 4};
  if (slice.starts_with("false")) return Parsed<bool>{false, 5};
  return std::nullopt;
}

std::optional<Parsed<std::vector<std::string>>> parse_prefs_string_list(std::string_view slice) {
  if (slice.empty() || slice[0] != '[') return std::nullopt;
  std::vector<std::string> items;
  size_t i = 1;
  // Tested only before the first item, so a comma right before the closing bracket is refused.
  if (i < slice.size() && slice[i] == ']') return Parsed<std::vector<std::string>>{std::move(items), 2};
  for (;;) {
    auto s = parse_prefs_string(slice.substr(i));
    if (!s) return std::nullopt;
    items.push_back(std::move(s->value));
    i += s->consumed;
    if (i >= slice.size()) return std::nullopt;
    if (slice[i] == ',') {
      ++i;
      continue;
    }
    // For ["a","b"] the bracket is at index 8, so 9 bytes are taken.
    if (slice[i] == ']') return Parsed<std::vector<std::string>>{std::move(items), i + 1};
    return std::nullopt;
  }
}

namespace {

template <typename V, typename ReadValue>
std::optional<Parsed<std::map<std::string, V>>> parse_map(std::string_view slice, ReadValue read_value) {
  if (slice.empty() || slice[0] != '{') return std::nullopt;
  std::map<std::string, V> map;
  size_t i = 1;
  if (i < slice.size() && slice[i] == '}') return Parsed<std::map<std::string, V>>{std::move(map), 2};
  for (;;) {
    auto key = parse_prefs_string(slice.substr(i));
    if (!key) return std::nullopt;
    i += key->consumed;
    if (i >= slice.size() || slice[i] != ':') return std::nullopt;
    ++i;
    auto value = read_value(slice.substr(i));
    if (!value) return std::nullopt;
    i += value->consumed;
    map.insert_or_assign(std::move(key->value), std::move(value->value));
    if (i >= slice.size()) return std::nullopt;
    if (slice[i] == ',') {
      ++i;
      continue;
    }
    if (slice[i] == '}') return Parsed<std::map<std::string, V>>{std::move(map), i + 1};
    return std::nullopt;
  }
}

}  // namespace

std::optional<Parsed<std::map<std::string, std::string>>> parse_prefs_string_map(std::string_view slice) {
  // The value type appears only in the result of parse_map, so it has to be named here.
  return parse_map<std::string>(slice, parse_prefs_string);
}

std::optional<Parsed<std::map<std::string, uint64_t>>> parse_prefs_counter_map(std::string_view slice) {
  return parse_map<uint64_t>(slice, parse_prefs_u64);
}

std::optional<Parsed<std::map<std::string, std::vector<std::string>>>> parse_prefs_list_map(
    std::string_view slice) {
  return parse_map<std::vector<std::string>>(slice, parse_prefs_string_list);
}

std::optional<size_t> find_member_value(std::string_view inner, size_t cursor, std::string_view key) {
  const std::string token = key_token(key);
  const auto off = find_top_level_key(inner, cursor, token);
  if (!off) return std::nullopt;
  // In "a":1,"b":2 with the cursor at 5, "b" is found at offset 1 and its token is 4 long, giving
  // 10, where the 2 stands.
  return cursor + *off + token.size();
}

void append_key(std::string& out, std::string_view key) {
  // Must give the same bytes as key_token, or find_member_value would miss members written here.
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace zuvo
