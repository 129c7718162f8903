// A custom theme's palette: the parsed map, the first failure of its
// validation as a ThemeError (and that record's JSON form), and the filter
// applied to stored palettes.
//
// Pure checks (with value.h and contrast.h) on the strict JSON reader of
// protocol/json_reader.h; core/plugins/themes/ stores and serves the sealed
// theme list with them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zuvo::theme {

// Variable name to value, names in ascending byte order.
using Palette = std::map<std::string, std::string>;

enum class ThemeErrorKind : uint8_t { ParseError, MissingKey, InvalidValue, InvalidName, LowContrast, ReservedKey };
std::string_view theme_error_kind_name(ThemeErrorKind kind);

struct ThemeError {
  ThemeErrorKind kind = ThemeErrorKind::ParseError;
  std::optional<std::string> key;
  std::optional<uint64_t> line;
  std::optional<std::string> against;
  std::optional<std::string> ratio;  // two decimals
  std::optional<std::string> min;    // shortest form
  bool operator==(const ThemeError&) const = default;
};
// {"kind":...,"key":...,"line":N,"against":...,"ratio":...,"min":...}, absent fields left out.
std::string theme_error_json(const ThemeError& error);

inline constexpr size_t kPaletteJsonDepth = 128;

// The JSON text to a palette: not JSON, not an object, a bad name or a
// non-text value, then the required names.
std::expected<Palette, ThemeError> parse_palette(std::string_view json_text);
// parse_palette, the value checks, the reserved names, the contrast checks.
std::expected<Palette, ThemeError> validate_theme_palette(std::string_view json_text);
// Only the entries that pass every entry check; never fails.
Palette sanitize_palette(const Palette& palette);

}  // namespace zuvo::theme
