// Colour luminance and the palette's contrast table.
#pragma once

#include <optional>
#include <string_view>

#include "theme-validator/palette.h"

namespace zuvo::theme {

// 8-bit red, green and blue of a value this library reads as a colour:
// hex (#rgb, #rgba, #rrggbb, #rrggbbaa), rgb()/rgba(), hsl()/hsla().
struct Rgb8 {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb8&) const = default;
};
std::optional<Rgb8> parse_colour(std::string_view value);
// WCAG relative luminance (0..1) of a colour value; none when not a colour.
std::optional<double> relative_luminance(std::string_view value);
double contrast_ratio(double luminance_a, double luminance_b);

// Every colour check of the table, then every ratio: InvalidValue for a
// value without luminance, LowContrast for the first row below its minimum.
std::expected<void, ThemeError> check_palette_contrast(const Palette& palette);

}  // namespace zuvo::theme
