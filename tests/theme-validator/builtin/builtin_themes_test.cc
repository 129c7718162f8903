// The window's built-in themes, as its style sheet defines them: each one
// is a palette the theme validator accepts whole, and the pairs of colours
// the page puts text on (beyond the validator's table) read as well.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "theme-validator/contrast.h"
#include "theme-validator/palette.h"

namespace zuvo::theme {
namespace {

std::map<std::string, Palette> builtin_themes() {
  std::ifstream in(std::string(ZUVO_SOURCE_DIR) + "/ui/www/assets/main.css");
  const std::string css((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, Palette> out;
  const std::regex block(R"(\[data-theme=([a-z]+)\]\s*\{([^}]*)\})");
  const std::regex entry(R"((--[A-Za-z0-9_-]+)\s*:\s*([^;]+);)");
  for (std::sregex_iterator b(css.begin(), css.end(), block), end; b != end; ++b) {
    const std::string body = (*b)[2];
    for (std::sregex_iterator e(body.begin(), body.end(), entry); e != end; ++e) out[(*b)[1]][(*e)[1]] = (*e)[2];
  }
  return out;
}

// The palette as the JSON text an imported theme would be (names and
// values here hold no quote or backslash).
std::string palette_json(const Palette& p) {
  std::string out = "{";
  for (const auto& [k, v] : p) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
  return out + "}";
}

double ratio(const Palette& p, const std::string& fg, const std::string& bg) {
  auto a = relative_luminance(p.at(fg));
  auto b = relative_luminance(p.at(bg));
  if (!a || !b) return 0;
  return contrast_ratio(*a, *b);
}

TEST(BuiltinThemes, EachIsAPaletteTheValidatorAccepts) {
  const auto themes = builtin_themes();
  ASSERT_EQ(themes.size(), 3u);
  for (const char* name : {"light", "dark", "amoled"}) {
    ASSERT_TRUE(themes.contains(name)) << name;
    const auto checked = validate_theme_palette(palette_json(themes.at(name)));
    EXPECT_TRUE(checked.has_value()) << name << ": " << theme_error_json(checked.error());
  }
}

TEST(BuiltinThemes, TextOnEveryBackgroundThePageUsesReads) {
  // Foreground, background, minimum: selected rows and tabs, buttons,
  // hovered rows, text in panels, notices and marked search hits.
  const std::vector<std::tuple<std::string, std::string, double>> pairs = {
      {"--ink-1", "--paper-3", 4.5},  {"--ink-1", "--accent-soft", 4.5}, {"--accent", "--accent-soft", 4.5},
      {"--accent-on", "--accent", 4.5}, {"--accent-on", "--accent-hover", 4.5}, {"--ink-2", "--paper-2", 4.5},
      {"--ink-2", "--paper", 4.5},    {"--ink-3", "--paper-2", 4.5},    {"--danger", "--paper", 4.5},
      {"--danger", "--paper-2", 4.5}, {"--warning", "--paper-2", 4.5},  {"--success", "--paper", 4.5},
      {"--ink-1", "--warning-soft", 4.5}, {"--ink-0", "--warning-soft", 4.5}, {"--accent", "--paper-2", 4.5},
      {"--accent", "--paper-3", 4.5}, {"--ink-1", "--danger-soft", 4.5}, {"--ink-2", "--paper-3", 4.5},
      {"--ink-2", "--accent-soft", 4.5}, {"--success", "--paper-2", 4.5},
  };
  for (const auto& [name, palette] : builtin_themes())
    for (const auto& [fg, bg, min] : pairs) EXPECT_GE(ratio(palette, fg, bg), min) << name << ": " << fg << " on " << bg;
}

}  // namespace
}  // namespace zuvo::theme
