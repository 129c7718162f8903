// Luminance of CSS colour values and the contrast table.
#include "theme-validator/contrast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "theme-validator/value.h"

namespace zuvo::theme {
namespace {

// Turns CSS colour text into 8-bit channels and luminance, then measures a palette's foreground
// and background pairs against minimum ratios. parse_colour trims the value and picks a reader by
// its leading text; relative_luminance builds on it, and check_palette_contrast on both that and
// contrast_ratio. The palette check runs in two passes: the first proves that each value the table
// touches has a luminance, which lets the second dereference the results without testing them.
// Nothing but constant tables is shared between calls.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the caller to have seen the '#'. Short forms double each digit, so "#1af" becomes
// "11aaff" and gives 17, 170, 255. Alpha digits are dropped without being read.
std::optional<Rgb8> hex(std::string_view v) {
  std::string digits;
  if (v.size() == 4 || v.size() == 5) {
    for (size_t i = 1; i <= 3; ++i) digits += std::string(2, v[i]);
  } else if (v.size() == 7 || v.size() == 9) {
    digits = std::string(v.substr(1, 6));
  } else {
    return std::nullopt;
  }
  // Both accepted branches leave exactly six digits, so the fixed indexes below stay in range.
  int c[6];
  for (size_t i = 0; i < 6; ++i)
    if ((c[i] = hex_value(digits[i])) < 0) return std::nullopt;
  return Rgb8{c[0] * 16 + c[1], c[2] * 16 + c[3], c[4] * 16 + c[5]};
}

// Plain decimal: an optional sign, digits with at most one point.
std::optional<double> decimal(std::string_view piece) {
  size_t i = 0;
  if (i < piece.size() && (piece[i] == '-' || piece[i] == '+')) ++i;
  size_t digits = 0, points = 0;
  for (size_t j = i; j < piece.size(); ++j) {
    if (piece[j] >= '0' && piece[j] <= '9') ++digits;
    else if (piece[j] == '.') ++points;
    else return std::nullopt;
  }
  // ".5" and "5." pass, while a lone sign or point has no digit and fails.
  if (digits == 0 || points > 1) return std::nullopt;
  // A string_view need not end in a NUL, which strtod needs, hence the copy.
  return std::strtod(std::string(piece).c_str(), nullptr);
}

// The returned views point into `buffer`, so the caller must keep it alive and unchanged while
// using them. Commas and slashes count as blanks and runs collapse: "255, 0, 0 / 50%" gives four
// pieces.
std::vector<std::string_view> pieces_of(std::string_view inner, std::string& buffer) {
  buffer.assign(inner);
  for (char& c : buffer)
    if (c == ',' || c == '/') c = ' ';
  std::vector<std::string_view> out;
  std::string_view s = buffer;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
      ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f' || s[j] == '\v'))
      ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The text between `prefix` and a final ')', when both are there.
std::optional<std::string_view> function_inner(std::string_view v, std::string_view prefix) {
  // The strict size test keeps the final ')' outside the prefix, so the length below cannot wrap;
  // "rgb()" yields an empty inner text.
  if (v.size() <= prefix.size() || v.substr(0, prefix.size()) != prefix || v.back() != ')') return std::nullopt;
  return v.substr(prefix.size(), v.size() - prefix.size() - 1);
}

// Numbers are collected in order and the first three become the channels, so a fourth, the alpha,
// has no effect.
std::optional<Rgb8> rgb(std::string_view inner) {
  std::string buffer;
  std::vector<double> n;
  for (std::string_view p : pieces_of(inner, buffer)) {
    const bool percent = !p.empty() && p.back() == '%';
    auto d = decimal(percent ? p.substr(0, p.size() - 1) : p);
    if (!d) continue;
    n.push_back(percent ? *d * 255.0 / 100.0 : *d);
  }
  if (n.size() < 3) return std::nullopt;
  // Clamping comes before the cast so that the value fits an int. Fractions are cut, not rounded:
  // 50% is 127.5 and becomes 127.
  const auto channel = [](double x) { return static_cast<int>(std::trunc(std::clamp(x, 0.0, 255.0))); };
  return Rgb8{channel(n[0]), channel(n[1]), channel(n[2])};
}

// For "120, 100%, 25%" the sector is 2, c is 0.5, x and m are 0, and the result is 0, 128, 0.
// Unlike rgb, the channels here are rounded.
std::optional<Rgb8> hsl(std::string_view inner) {
  std::string buffer;
  std::vector<double> n;
  for (std::string_view p : pieces_of(inner, buffer)) {
    while (!p.empty() && p.back() == '%') p.remove_suffix(1);
    if (auto d = decimal(p)) n.push_back(*d);
  }
  if (n.size() < 3) return std::nullopt;
  double h = std::fmod(n[0], 360.0);
  // fmod keeps the sign of its input, so a hue of -30 is brought round to 330.
  if (h < 0) h += 360.0;
  // A tiny negative hue plus 360 can round to 360 itself; the cap keeps it in the last sector.
  const int sector = std::min(5, static_cast<int>(h / 60.0));
  const double s = n[1] / 100.0, l = n[2] / 100.0;
  const double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
  const double x = c * (1.0 - std::fabs(std::fmod(h / 60.0, 2.0) - 1.0));
  const double m = l - c / 2.0;
  std::array<double, 3> t{};
  switch (sector) {
    case 0: t = {c, x, 0}; break;
    case 1: t = {x, c, 0}; break;
    case 2: t = {0, c, x}; break;
    case 3: t = {0, x, c}; break;
    case 4: t = {x, 0, c}; break;
    default: t = {c, 0, x}; break;
  }
  const auto channel = [m](double v) {
    return static_cast<int>(std::clamp(std::round((v + m) * 255.0), 0.0, 255.0));
  };
  return Rgb8{channel(t[0]), channel(t[1]), channel(t[2])};
}

// Undoes the sRGB curve for a channel of 0 to 255. Channels up to 10 fall on the straight part, 11
// and above on the power curve.
double linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

struct Row {
  std::string_view foreground, background;
  double minimum;
};
// Rows are judged in this order and the first failure is the one reported, so moving a row can
// change the error a palette gets.
constexpr Row kRows[] = {
    {"--ink-0", "--paper", 4.5}, {"--ink-1", "--paper", 4.5}, {"--ink-1", "--paper-2", 4.5},
    {"--ink-2", "--paper", 3.0}, {"--accent", "--paper", 3.0},
};

// A second variable name whose value is judged as if it were set on `stands_for`.
struct Alias {
  std::string_view alias, stands_for;
};
constexpr Alias kAliases[] = {
    {"--bg-1", "--paper"}, {"--bg-2", "--paper-2"}, {"--bg-3", "--paper-3"},   {"--fg-1", "--ink-1"},
    {"--fg-2", "--ink-2"}, {"--fg-3", "--ink-3"},   {"--fg-display", "--ink-0"},
};

// The variable's own value comes first, then those of its aliases: for "--paper" also "--bg-1".
// The views point into the palette's strings and last only as long as those do.
std::vector<std::string_view> gathered(const Palette& p, std::string_view variable) {
  std::vector<std::string_view> out;
  if (auto it = p.find(std::string(variable)); it != p.end()) out.push_back(it->second);
  for (const auto& a : kAliases)
    if (a.stands_for == variable)
      if (auto it = p.find(std::string(a.alias)); it != p.end()) out.push_back(it->second);
  return out;
}

// For display only: a ratio of 4.498 fails a 4.5 minimum yet reads "4.50" here.
std::string two_decimals(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ratio);
  return buf;
}

// %g drops trailing zeros, so 3.0 becomes "3" and 4.5 stays "4.5".
std::string shortest(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return buf;
}

}  // namespace

std::optional<Rgb8> parse_colour(std::string_view value) {
  const std::string_view v = trim_unicode_space(value);
  if (!v.empty() && v[0] == '#') return hex(v);
  if (auto inner = function_inner(v, "rgb(")) return rgb(*inner);
  if (auto inner = function_inner(v, "rgba(")) return rgb(*inner);
  if (auto inner = function_inner(v, "hsl(")) return hsl(*inner);
  if (auto inner = function_inner(v, "hsla(")) return hsl(*inner);
  return std::nullopt;
}

std::optional<double> relative_luminance(std::string_view value) {
  auto c = parse_colour(value);
  if (!c) return std::nullopt;
  return 0.2126 * linear(c->r) + 0.7152 * linear(c->g) + 0.0722 * linear(c->b);
}

// The order of the arguments does not matter. Black against white gives 1.05 / 0.05, which is 21.
double contrast_ratio(double a, double b) {
  const double hi = std::max(a, b), lo = std::min(a, b);
  return (hi + 0.05) / (lo + 0.05);
}

std::expected<void, ThemeError> check_palette_contrast(const Palette& palette) {
  for (const auto& row : kRows)
    for (std::string_view variable : {row.foreground, row.background})
      for (std::string_view value : gathered(palette, variable))
        if (!relative_luminance(value)) {
          ThemeError e;
          e.kind = ThemeErrorKind::InvalidValue;
          // The key is the table's variable even when the value came from an alias: a bad "--bg-1"
          // is reported as "--paper".
          e.key = std::string(variable);
          return std::unexpected(std::move(e));
        }
  for (const auto& row : kRows) {
    const auto fg = gathered(palette, row.foreground), bg = gathered(palette, row.background);
    // A pair with one side absent cannot be measured and is passed over.
    if (fg.empty() || bg.empty()) continue;
    double smallest = INFINITY;
    // Aliases may differ from the variable they stand for, so each combination is measured and the
    // worst one decides.
    for (auto f : fg)
      for (auto b : bg) smallest = std::min(smallest, contrast_ratio(*relative_luminance(f), *relative_luminance(b)));
    // A ratio equal to the minimum passes.
    if (smallest < row.minimum) {
      ThemeError e;
      e.kind = ThemeErrorKind::LowContrast;
      e.key = std::string(row.foreground);
      e.against = std::string(row.background);
      e.ratio = two_decimals(smallest);
      e.min = shortest(row.minimum);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

}  // namespace zuvo::theme
