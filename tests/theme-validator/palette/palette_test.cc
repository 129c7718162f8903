// The theme validator: the first failure of a palette as its exact JSON,
// the value and name checks, WCAG known answers, the hsl path against
// Python's colorsys, parse-error lines against Python's json, and the
// sanitiser that stored palettes pass through.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "theme-validator/contrast.h"
#include "theme-validator/palette.h"
#include "theme-validator/value.h"

namespace zuvo::theme {
namespace {

// A palette that passes: black text on white pages, a dark accent.
Palette good() {
  // The baseline for the cases below. It has every required name and passes each check, so a case
  // built from it fails only for the entry it changes.
  Palette p;
  for (const char* n : {"--paper", "--paper-2", "--paper-3"}) p[n] = "#ffffff";
  for (const char* n : {"--ink-0", "--ink-1"}) p[n] = "#000000";
  p["--ink-2"] = "#555555";
  // This grey gives about 4.48 on white, so the baseline passes only because --ink-3 is not held
  // to the 4.5 that --ink-0 must reach.
  p["--ink-3"] = "#777777";
  for (const char* n : {"--line-1", "--line-2", "--line-3"}) p[n] = "#dddddd";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press"}) p[n] = "#0044aa";
  p["--accent-soft"] = "rgba(0, 68, 170, 0.2)";
  p["--accent-on"] = "#ffffff";
  for (const char* n : {"--danger", "--warning", "--success"}) p[n] = "hsl(10, 80%, 40%)";
  for (const char* n : {"--danger-soft", "--warning-soft", "--success-soft"}) p[n] = "#fafafa";
  return p;
}

// Writes the palette as JSON text and appends extra as raw JSON. That lets a case carry what a
// Palette cannot hold, such as a number, a null or a second entry of the same name. Each entry
// brings its own comma and the last one is dropped when extra is empty; an empty palette gives
// "{}". Nothing is escaped, so names and values must hold no quote or backslash.
std::string text_of(const Palette& p, const std::string& extra = "") {
  std::string out = "{";
  for (const auto& [k, v] : p) out += "\"" + k + "\":\"" + v + "\",";
  out += extra;
  if (out.back() == ',') out.pop_back();
  return out + "}";
}

// Takes the palette by value, so calls can be nested and the caller's copy stays as it was. A name
// already present is overwritten.
Palette with(Palette p, const std::string& k, const std::string& v) {
  p[k] = v;
  return p;
}
Palette without(Palette p, const std::string& k) {
  p.erase(k);
  return p;
}

// Folds a result into one string, so a single comparison covers the kind, key, line and ratio of a
// failure as well as a pass.
std::string outcome(const std::string& text) {
  auto r = validate_theme_palette(text);
  return r ? "ok" : theme_error_json(r.error());
}

// The cases fix the order of the checks: parsing, then names and values, then missing names, then
// colours, then ratios. Bad members are reported in name order, not text order: with --z written
// before --y and both bad, --y is named. A reserved name gives way to a bad value even when it
// sorts first, as --_private does to --zeta.
TEST(ThemePalette, FirstFailureAsItsExactRecord) {
  // Two dashes and 65 letters, one letter more than a name may have.
  const std::string name67 = "--" + std::string(65, 'a');
  struct Case {
    std::string text, expected;
  };
  // Where --fg-display, --bg-2 or --fg-2 is given, its value is used in place of --ink-0,
  // --paper-2 or --ink-2, though good() sets those too, and the failure names the replaced entry.
  // So --bg-2 as #666666 under black text is reported as --ink-1 against --paper-2: (0.133 + 0.05)
  // / (0 + 0.05) = 3.66. With #777777 the same pair gives 4.69 and passes.
  const std::vector<Case> cases = {
      {text_of(good()), "ok"},
      {"{}", R"({"kind":"MissingKey","key":"--paper"})"},
      {"[]", R"({"kind":"ParseError"})"},
      {"42", R"({"kind":"ParseError"})"},
      {"\"--paper\"", R"({"kind":"ParseError"})"},
      {"{\n\"--paper\": \"#fff\",\n oops}", R"({"kind":"ParseError","line":3})"},
      {text_of(good(), "\"--\":\"#fff\""), R"({"kind":"InvalidValue","key":"--"})"},
      {text_of(good(), "\"" + name67 + "\":\"#fff\""), R"({"kind":"InvalidValue","key":")" + name67 + "\"}"},
      {text_of(good(), "\"--a b\":\"#fff\""), R"({"kind":"InvalidValue","key":"--a b"})"},
      {text_of(good(), "\"--a.b\":\"#fff\""), R"({"kind":"InvalidValue","key":"--a.b"})"},
      {text_of(good(), "\"paper\":\"#fff\""), R"({"kind":"InvalidValue","key":"paper"})"},
      {text_of(without(good(), "--line-1"), "\"--line-1\":3"), R"({"kind":"InvalidValue","key":"--line-1"})"},
      {text_of(good(), "\"--z\":true,\"--y\":null"), R"({"kind":"InvalidValue","key":"--y"})"},
      {text_of(good(), "\"--z\":[],\"--y\":{}"), R"({"kind":"InvalidValue","key":"--y"})"},
      // A bad member comes before a missing required name.
      {"{\"--zz\":1}", R"({"kind":"InvalidValue","key":"--zz"})"},
      {text_of(with(without(good(), "--paper"), "--Paper", "#ffffff")), R"({"kind":"MissingKey","key":"--paper"})"},
      {text_of(without(good(), "--success-soft")), R"({"kind":"MissingKey","key":"--success-soft"})"},
      {text_of(with(good(), "--line-2", "   ")), R"({"kind":"InvalidValue","key":"--line-2"})"},
      {text_of(with(good(), "--line-2", "  #ddd  ")), "ok"},
      {text_of(with(good(), "--line-2", "hsl(120deg, 50%, 50%)")), R"({"kind":"InvalidValue","key":"--line-2"})"},
      {text_of(with(good(), "--line-2", "RGB(0,0,0)")), "ok"},
      {text_of(with(good(), "--ink-1", "RGB(0,0,0)")), R"({"kind":"InvalidValue","key":"--ink-1"})"},
      {text_of(with(good(), "--ink-1", "red")), R"({"kind":"InvalidValue","key":"--ink-1"})"},
      {text_of(with(good(), "--_private", "#fff")), R"({"kind":"ReservedKey","key":"--_private"})"},
      {text_of(with(with(good(), "--_private", "#fff"), "--zeta", "calc(1px)")),
       R"({"kind":"InvalidValue","key":"--zeta"})"},
      {text_of(with(good(), "--ink-0", "rgb(119, 119, 119)")),
       R"({"kind":"LowContrast","key":"--ink-0","against":"--paper","ratio":"4.48","min":"4.5"})"},
      {text_of(with(good(), "--ink-0", "rgb(118, 118, 118)")), "ok"},
      {text_of(with(good(), "--fg-display", "rgb(119, 119, 119)")),
       R"({"kind":"LowContrast","key":"--ink-0","against":"--paper","ratio":"4.48","min":"4.5"})"},
      {text_of(with(good(), "--bg-2", "#777777")), "ok"},
      {text_of(with(good(), "--bg-2", "#666666")),
       R"({"kind":"LowContrast","key":"--ink-1","against":"--paper-2","ratio":"3.66","min":"4.5"})"},
      {text_of(with(good(), "--ink-2", "#aaaaaa")),
       R"({"kind":"LowContrast","key":"--ink-2","against":"--paper","ratio":"2.32","min":"3"})"},
      // Every colour check comes before every ratio.
      {text_of(with(with(good(), "--ink-0", "#999"), "--accent", "blue")),
       R"({"kind":"InvalidValue","key":"--accent"})"},
      {text_of(with(good(), "--fg-2", "transparent")), R"({"kind":"InvalidValue","key":"--ink-2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ThemePalette, LaterDuplicateCountsAndValuesAreKeptAsGiven) {
  // The palette's own --line-3 is written first and the extra one last, so the later entry has to
  // win.
  auto p = validate_theme_palette(text_of(with(good(), "--line-3", "  #ccc "), "\"--line-3\":\"#eee\""));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("--line-3"), "#eee");
  // The surrounding spaces are ignored when the value is checked but are still there in the
  // palette handed back.
  p = validate_theme_palette(text_of(with(good(), "--line-3", "  #ccc ")));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("--line-3"), "  #ccc ");
}

TEST(ThemePalette, NestingBeyondTheReaderLimitIsAParseError) {
  // The object and 128 arrays make 129 levels. The text is otherwise well formed, and an array
  // that could be read would give InvalidValue, as "--z":[] does above.
  std::string deep = "{\"--x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_EQ(validate_theme_palette(deep).error().kind, ThemeErrorKind::ParseError);
}

// Lines as Python's json.loads reports them for the same texts.
TEST(ThemePalette, ParseErrorLinesMatchPythonJson) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"{\n\"--paper\": \"#fff\",\n oops}", 3}, {"{\"a\": 1,\n\n\n,}", 4}, {"\n\n\n\n[1,2", 5},
      {"{\"--x\": \"y\"} trailing", 1},        {"{\"--a\":\n tru}", 2},   {"{\n\n\"--a\" \"b\"}", 3},
  };
  for (const auto& [text, line] : cases) {
    auto r = validate_theme_palette(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ThemeErrorKind::ParseError) << text;
    // The line is optional because a text that parses but is no object, such as [], is a
    // ParseError without one.
    EXPECT_EQ(r.error().line, std::optional<uint64_t>(line)) << text;
  }
}

TEST(ThemeValue, AcceptsTheFourFormsOnly) {
  // The forms are hex colours of 3, 4, 6 or 8 digits, colour functions, bare words, and numbers
  // with or without a unit. Case and outer spaces do not matter here.
  for (const char* ok : {"#abc", "#abcd", "#aabbcc", "#AABBCC80", "rgb(1, 2, 3)", "RGBA(1,2,3/50%)", "hsl(120, 50%, 50%)",
                         "hsla(1 2% 3% / .5)", "red", "transparent", "12px", "-1.5rem", ".5", "50%", "0", "+3", " 4em "})
    EXPECT_TRUE(check_css_value(ok)) << ok;
  // These mark the edges: 5 hex digits, a unit inside the hue, a hyphen in a word, an exponent, a
  // space before the unit, a five-letter unit and a word of 25 letters.
  for (const char* bad : {"", "   ", "#ab", "#abcde", "#ggg", "hsl(120deg, 50%, 50%)", "sans-serif", "1e3", "1.2.3",
                          "5 px", "12abcde", "var(--x)", "calc(1px + 2px)", "url(x)", "linear-gradient(red, blue)",
                          "1px 2px", "\"quoted\"", "rgb()", "(1,2,3)", "abcdefghijklmnopqrstuvwxy"})
    EXPECT_FALSE(check_css_value(bad)) << bad;
  // A name such as --_x is well formed here; refusing it as reserved is a separate step of the
  // validator.
  for (const char* ok : {"--a", "--paper", "--A_b-9", "--_x"}) EXPECT_TRUE(is_valid_variable_name(ok)) << ok;
  for (const char* bad : {"--", "-a", "a--", "--a b", "--é"}) EXPECT_FALSE(is_valid_variable_name(bad)) << bad;
  EXPECT_TRUE(is_valid_variable_name("--" + std::string(64, 'x')));
  EXPECT_FALSE(is_valid_variable_name("--" + std::string(65, 'x')));
}

// WCAG 2 known answers.
TEST(ThemeContrast, KnownAnswers) {
  const double white = *relative_luminance("#ffffff"), black = *relative_luminance("#000");
  EXPECT_DOUBLE_EQ(white, 1.0);
  EXPECT_DOUBLE_EQ(black, 0.0);
  // (1 + 0.05) / (0 + 0.05) = 21, the largest ratio there is.
  EXPECT_DOUBLE_EQ(contrast_ratio(black, white), 21.0);
  // 119 and 118 are the neighbouring greys on either side of 4.5 on white: 1.05 / 0.2345 is about
  // 4.48 and 1.05 / 0.2312 about 4.54. Rounding to one decimal before comparing would let 119
  // through.
  const double r119 = contrast_ratio(*relative_luminance("rgb(119, 119, 119)"), white);
  EXPECT_NEAR(r119, 4.478, 0.001);
  EXPECT_LT(r119, 4.5);
  const double r118 = contrast_ratio(*relative_luminance("rgb(118,118,118)"), white);
  EXPECT_NEAR(r118, 4.54, 0.005);
  EXPECT_GE(r118, 4.5);
  // The same grey in every colour form.
  for (const char* grey : {"#777", "#777777", "#777777ff", "rgb(119 119 119)", "rgba(119,119,119,0.5)",
                           "rgb(46.67%, 46.67%, 46.67%)"})
    EXPECT_EQ(parse_colour(grey), (Rgb8{119, 119, 119})) << grey;
  // The colour reader is stricter than check_css_value, which accepts both of these texts. That is
  // why a palette may use them for --line-2 but not for --ink-1.
  EXPECT_FALSE(relative_luminance("RGB(0,0,0)"));
  EXPECT_FALSE(relative_luminance("red"));
  // Channels are clamped to 0 through 255, and a fraction is cut off rather than rounded.
  EXPECT_EQ(parse_colour("rgb(300, -5, 12.9)"), (Rgb8{255, 0, 12}));
}

// Expected channels from Python: colorsys.hls_to_rgb(h/360, l/100, s/100),
// each times 255 and rounded half up (no case lies on a half).
TEST(ThemeContrast, HslMatchesPythonColorsys) {
  const std::pair<const char*, Rgb8> cases[] = {
      {"hsl(0, 100%, 50%)", {255, 0, 0}},    {"hsl(120, 50%, 50%)", {64, 191, 64}},
      {"hsl(30, 80%, 60%)", {235, 153, 71}}, {"hsl(200, 35%, 70%)", {152, 187, 205}},
      {"hsl(300, 60%, 40%)", {163, 41, 163}}, {"hsl(45, 100%, 50%)", {255, 191, 0}},
      {"hsl(15, 90%, 10%)", {48, 14, 3}},    {"hsl(275, 45%, 55%)", {149, 89, 192}},
      {"hsl(60, 5%, 95%)", {243, 243, 242}}, {"hsl(-60, 100%, 50%)", {255, 0, 255}},
      {"hsla(420 100% 50% / 0.3)", {255, 255, 0}},
  };
  // Unlike rgb, hsl channels are rounded: hsl(120, 50%, 50%) has channels of 0.25 and 0.75, so
  // 63.75 becomes 64 and 191.25 becomes 191. Hues wrap, so 420 reads as 60 and -60 as 300, and the
  // alpha has no effect.
  for (const auto& [text, rgb] : cases) EXPECT_EQ(parse_colour(text), rgb) << text;
}

// A pair with one side absent counts as passing, so this check alone does not show that a palette
// is complete; validate_theme_palette reports absent names as MissingKey.
TEST(ThemeContrast, RowsWithoutValuesAreSkipped) {
  EXPECT_TRUE(check_palette_contrast(without(without(good(), "--accent"), "--paper-2")));
  EXPECT_TRUE(check_palette_contrast(Palette{}));
}

TEST(ThemeSanitize, DropsWhatTheRulesRefuse) {
  // Unlike validation, sanitising leaves out the offending entries and keeps the rest unchanged,
  // spaces included. "dashed" is a plain word, so it is the rule for --box-frame that drops it.
  Palette stored = good();
  stored["--box-frame"] = "dashed";
  stored["--chrome-shadow"] = " soft ";
  stored["--surface-ribbon"] = "anything";
  stored["--_hidden"] = "#fff";
  stored["--calc"] = "calc(1px)";
  stored["bad name"] = "#fff";
  Palette clean = sanitize_palette(stored);
  EXPECT_FALSE(clean.contains("--box-frame"));
  EXPECT_EQ(clean.at("--chrome-shadow"), " soft ");
  EXPECT_EQ(clean.at("--surface-ribbon"), "anything");
  EXPECT_FALSE(clean.contains("--_hidden"));
  EXPECT_FALSE(clean.contains("--calc"));
  EXPECT_FALSE(clean.contains("bad name"));
  EXPECT_EQ(clean.at("--paper"), "#ffffff");
  // The same name stays once its value is a permitted one, so the name itself was not the reason.
  stored["--box-frame"] = "hairline";
  EXPECT_EQ(sanitize_palette(stored).at("--box-frame"), "hairline");
  // The permitted words are matched by exact case, while --chrome-edge takes an arbitrary word.
  EXPECT_TRUE(layout_value_ok("--surface-edge", "torn"));
  EXPECT_FALSE(layout_value_ok("--surface-edge", "Torn"));
  EXPECT_TRUE(layout_value_ok("--chrome-edge", "whatever"));
}

}  // namespace
}  // namespace zuvo::theme
