// Palette parsing, validation, the ThemeError record and the sanitiser.
#include "theme-validator/palette.h"

#include <algorithm>

#include "protocol/canonical_json.h"
#include "protocol/json_reader.h"
#include "theme-validator/contrast.h"
#include "theme-validator/value.h"

namespace zuvo::theme {
namespace {

// Reads a theme's JSON text into a Palette and reports the first failure as a ThemeError.
// read_object collects raw members, parse_palette checks names, text values and this required
// list, and validate_theme_palette then adds the value, reserved name and contrast checks in that
// order. sanitize_palette instead starts from a Palette already in memory, drops unfit entries
// without an error, and also applies the layout keywords.
constexpr std::string_view kRequired[] = {
    "--paper",  "--paper-2",      "--paper-3",      "--ink-0",       "--ink-1",  "--ink-2",       "--ink-3",
    "--line-1", "--line-2",       "--line-3",       "--accent",      "--accent-hover", "--accent-press",
    "--accent-soft", "--accent-on", "--danger",    "--danger-soft", "--warning", "--warning-soft", "--success",
    "--success-soft",
};

// 1-based line of a byte offset.
uint64_t line_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

ThemeError parse_error(std::optional<uint64_t> line) {
  ThemeError e;
  e.kind = ThemeErrorKind::ParseError;
  if (line && *line != 0) e.line = line;
  return e;
}

ThemeError keyed(ThemeErrorKind kind, std::string key) {
  ThemeError e;
  e.kind = kind;
  e.key = std::move(key);
  return e;
}

void append_string(std::string& out, std::string_view s) { write_json_string(out, s); }

// Members as read (a repeated name: the later one), none for a non-text value.
using RawMembers = std::map<std::string, std::optional<std::string>>;

std::expected<RawMembers, ThemeError> read_object(std::string_view text) {
  JsonReader r(text, JsonReadOptions{.max_depth = kPaletteJsonDepth});
  const auto fail_at = [&](const JsonReadError& e) { return std::unexpected(parse_error(line_at(text, e.offset))); };
  auto first = r.peek();
  if (!first) return std::unexpected(parse_error(line_at(text, text.size())));
  if (*first != '{') {
    // A top-level value that is not an object is still read through, so broken JSON gets a line
    // number while a well-formed array such as [1,2] gives a ParseError without one.
    if (auto skipped = r.skip_value(); !skipped) return fail_at(skipped.error());
    if (!r.at_end()) return std::unexpected(parse_error(line_at(text, r.offset())));
    return std::unexpected(parse_error(std::nullopt));
  }
  RawMembers members;
  if (auto b = r.begin_object(); !b) return fail_at(b.error());
  for (;;) {
    auto name = r.next_member();
    if (!name) return fail_at(name.error());
    // A successful read that holds no name marks the end of the object.
    if (!*name) break;
    if (r.peek() == '"') {
      auto value = r.read_string();
      if (!value) return fail_at(value.error());
      // Assignment, not emplace, lets a repeated name take its later value, including when that
      // one is not text.
      members[std::move(**name)] = std::move(*value);
    } else {
      if (auto skipped = r.skip_value(); !skipped) return fail_at(skipped.error());
      // Recorded rather than refused at once, so a syntax error further on is reported first;
      // parse_palette turns the empty entry into InvalidValue.
      members[std::move(**name)] = std::nullopt;
    }
  }
  if (!r.at_end()) return std::unexpected(parse_error(line_at(text, r.offset())));
  return members;
}

}  // namespace

std::string_view theme_error_kind_name(ThemeErrorKind kind) {
  switch (kind) {
    case ThemeErrorKind::ParseError: return "ParseError";
    case ThemeErrorKind::MissingKey: return "MissingKey";
    case ThemeErrorKind::InvalidValue: return "InvalidValue";
    case ThemeErrorKind::InvalidName: return "InvalidName";
    case ThemeErrorKind::LowContrast: return "LowContrast";
    case ThemeErrorKind::ReservedKey: return "ReservedKey";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "ParseError";
}

// Fields come in a fixed order and `line` is a bare number, while `ratio` and `min` are strings. A
// missing "--paper" gives {"kind":"MissingKey","key":"--paper"}.
std::string theme_error_json(const ThemeError& e) {
  std::string out = "{\"kind\":";
  append_string(out, theme_error_kind_name(e.kind));
  if (e.key) {
    out += ",\"key\":";
    append_string(out, *e.key);
  }
  if (e.line) out += ",\"line\":" + std::to_string(*e.line);
  if (e.against) {
    out += ",\"against\":";
    append_string(out, *e.against);
  }
  if (e.ratio) {
    out += ",\"ratio\":";
    append_string(out, *e.ratio);
  }
  if (e.min) {
    out += ",\"min\":";
    append_string(out, *e.min);
  }
  out.push_back('}');
  return out;
}

std::expected<Palette, ThemeError> parse_palette(std::string_view json_text) {
  auto members = read_object(json_text);
  if (!members) return std::unexpected(std::move(members.error()));
  Palette palette;
  // The map is walked in byte order of the names, so with several bad entries the lowest name is
  // reported, not the first in the text.
  for (auto& [name, value] : *members) {
    if (!is_valid_variable_name(name) || !value) return std::unexpected(keyed(ThemeErrorKind::InvalidValue, name));
    palette.emplace(name, std::move(*value));
  }
  // Names beyond the list are allowed. When several are missing, the list's order decides which is
  // reported.
  for (std::string_view required : kRequired)
    if (!palette.contains(std::string(required)))
      return std::unexpected(keyed(ThemeErrorKind::MissingKey, std::string(required)));
  return palette;
}

std::expected<Palette, ThemeError> validate_theme_palette(std::string_view json_text) {
  auto palette = parse_palette(json_text);
  if (!palette) return palette;
  // This loop finishes before the reserved names are looked at, so a bad value anywhere outranks a
  // reserved name that sorts earlier.
  for (const auto& [name, value] : *palette)
    if (!check_css_value(value)) return std::unexpected(keyed(ThemeErrorKind::InvalidValue, name));
  for (const auto& [name, value] : *palette)
    if (is_reserved_name(name)) return std::unexpected(keyed(ThemeErrorKind::ReservedKey, name));
  // A word such as "red" passes the value check but has no luminance, so on "--paper" it fails
  // here as InvalidValue.
  if (auto contrast = check_palette_contrast(*palette); !contrast) return std::unexpected(std::move(contrast.error()));
  return palette;
}

// Required names and contrast are not looked at, so the result may lack variables or be empty.
// Entries arrive in ascending order, which makes the end the right hint for each insertion.
Palette sanitize_palette(const Palette& palette) {
  Palette out;
  for (const auto& [name, value] : palette)
    if (is_valid_variable_name(name) && check_css_value(value) && !is_reserved_name(name) &&
        layout_value_ok(name, value))
      out.emplace_hint(out.end(), name, value);
  return out;
}

}  // namespace zuvo::theme
