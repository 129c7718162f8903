// Name, value and layout keyword checks of palette entries.
#include "theme-validator/value.h"

#include <array>
#include <utility>

namespace zuvo::theme {
namespace {

// Decides whether a single palette entry is acceptable, by the shape of its name, the form of its
// value and, for layout names, a fixed set of words. check_css_value trims the value and accepts a
// hex colour, a colour function, a plain word or a number with a unit; these tests look at
// characters, not at numeric ranges or argument counts. layout_value_ok looks its words up through
// two tables, first the scope and its parts, then the part's keywords. The functions keep no
// state, and the views they return point into the input or into constant tables.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length in bytes of a White_Space code point starting at `p`, else 0.
size_t space_at(std::string_view s, size_t p) {
  // Where char is signed, bytes above 0x7f are negative and would never equal constants such as
  // 0xc2, hence the cast. `p` itself must be inside the text; only the bytes after it are
  // bounds-checked.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(p);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // The two-byte forms are U+0085 and U+00A0.
  if (c == 0xc2 && p + 1 < s.size() && (b(p + 1) == 0x85 || b(p + 1) == 0xa0)) return 2;
  if (c == 0xe1 && p + 2 < s.size() && b(p + 1) == 0x9a && b(p + 2) == 0x80) return 3;
  if (c == 0xe2 && p + 2 < s.size()) {
    const unsigned char c1 = b(p + 1), c2 = b(p + 2);
    // These are U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c1 == 0x81 && c2 == 0x9f) return 3;
  }
  if (c == 0xe3 && p + 2 < s.size() && b(p + 1) == 0x80 && b(p + 2) == 0x80) return 3;
  return 0;
}

// Length of a White_Space code point ending just before `end`, else 0.
size_t space_before(std::string_view s, size_t end) {
  // Tries a start one, two and three bytes back, and accepts it only if the code point found there
  // ends exactly at `end`.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}})
    if (end >= n && space_at(s, end - n) == n) return n;
  return 0;
}

bool hex_colour(std::string_view v) {
  if (v.empty() || v[0] != '#') return false;
  // The sizes include the '#', so 3, 4, 6 or 8 digits are accepted.
  if (v.size() != 4 && v.size() != 5 && v.size() != 7 && v.size() != 9) return false;
  for (size_t i = 1; i < v.size(); ++i)
    if (!hex_digit(v[i])) return false;
  return true;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool colour_function(std::string_view v) {
  const size_t open = v.find('(');
  if (open == std::string_view::npos || open == 0) return false;
  const std::string_view name = v.substr(0, open);
  if (!iequals(name, "rgb") && !iequals(name, "hsl") && !iequals(name, "rgba") && !iequals(name, "hsla"))
    return false;
  // The ')' must be the last character and lie after the '('. In "rgb(1,2,3)" `open` is 3 and the
  // size 10, which leaves the five characters "1,2,3".
  if (v.back() != ')' || v.size() - 1 <= open) return false;
  const std::string_view inner = v.substr(open + 1, v.size() - open - 2);
  if (inner.empty()) return false;
  // Letters, signs and further brackets are refused, so neither "120deg" nor "-30" may appear as
  // an argument.
  for (char c : inner)
    if (!ascii_digit(c) && c != ' ' && c != '\t' && c != '%' && c != ',' && c != '.' && c != '/') return false;
  return true;
}

// Takes any word of up to 24 letters, with no list of known CSS names. An empty text would pass,
// so check_css_value rejects it first.
bool keyword(std::string_view v) {
  if (v.size() > 24) return false;
  for (char c : v)
    if (!ascii_letter(c)) return false;
  return true;
}

// "-1.5rem" splits into a sign, two digits with one point, and the unit "rem". "1e3" fails because
// its unit would be "e3", which holds a digit.
bool number(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  size_t digits = 0, points = 0;
  while (i < v.size() && (ascii_digit(v[i]) || v[i] == '.')) {
    (v[i] == '.' ? points : digits)++;
    ++i;
  }
  if (digits == 0 || points > 1) return false;
  const std::string_view unit = v.substr(i);
  if (unit.empty() || unit == "%") return true;
  if (unit.size() > 4) return false;
  for (char c : unit)
    if (!ascii_letter(c)) return false;
  return true;
}

constexpr std::string_view kFrame[] = {"none", "hairline", "thick", "double", "inset"};
constexpr std::string_view kShadow[] = {"none", "soft", "hard", "offset"};
constexpr std::string_view kTexture[] = {"none", "paper", "grain", "scanline", "grid"};
constexpr std::string_view kRuled[] = {"none", "lines", "grid", "dotted"};
constexpr std::string_view kEdge[] = {"plain", "torn", "serrated", "cut"};
constexpr std::string_view kFold[] = {"none", "folded", "dogear"};
constexpr std::string_view kRibbon[] = {"none", "corner", "band", "label"};
constexpr std::string_view kPerforation[] = {"none", "left", "top", "both"};

// The span only refers to one of the arrays above, which live as long as the program.
struct Part {
  std::string_view name;
  std::span<const std::string_view> keywords;
};
// Each part named in kScopes needs an entry here; without one the lookup comes back empty and any
// value is let through.
constexpr Part kParts[] = {{"frame", kFrame}, {"shadow", kShadow}, {"texture", kTexture},
                           {"ruled", kRuled}, {"edge", kEdge},     {"fold", kFold},
                           {"ribbon", kRibbon}, {"perforation", kPerforation}};

struct Scope {
  std::string_view name;
  std::initializer_list<std::string_view> parts;
};
// A part counts only within the scopes that list it: "ribbon" belongs to "box" alone, and "chrome"
// takes just three parts.
const Scope kScopes[] = {
    {"surface", {"frame", "shadow", "texture", "ruled", "edge", "fold", "perforation"}},
    {"box", {"frame", "shadow", "texture", "ruled", "edge", "fold", "ribbon", "perforation"}},
    {"chrome", {"frame", "shadow", "texture"}},
};

}  // namespace

// Returns a view into `text`, empty when it is all white space.
std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const size_t n = space_before(text, end);
    // The second test stops a code point that would reach back before `begin`, which would make
    // the length below wrap.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_variable_name(std::string_view name) {
  // The limits include the two dashes, so 1 to 64 characters may follow them.
  if (name.size() < 3 || name.size() > 66 || name.substr(0, 2) != "--") return false;
  for (size_t i = 2; i < name.size(); ++i) {
    const char c = name[i];
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Such names also pass is_valid_variable_name, so callers have to test for them separately.
bool is_reserved_name(std::string_view name) { return name.size() >= 3 && name.substr(0, 3) == "--_"; }

bool check_css_value(std::string_view value) {
  const std::string_view v = trim_unicode_space(value);
  if (v.empty()) return false;
  return hex_colour(v) || colour_function(v) || keyword(v) || number(v);
}

// An empty result means the name is unrestricted. "--surface-frame" splits into "surface" and
// "frame" and gives kFrame; "--chrome-fold" gives nothing, as that scope has no "fold".
std::span<const std::string_view> layout_keywords_for(std::string_view name) {
  if (name.substr(0, 2) != "--") return {};
  const std::string_view rest = name.substr(2);
  for (const auto& scope : kScopes) {
    // The size test comes first: it keeps the index of the '-' in range and guarantees a part of
    // at least one character.
    if (rest.size() <= scope.name.size() + 1 || rest.substr(0, scope.name.size()) != scope.name ||
        rest[scope.name.size()] != '-')
      continue;
    const std::string_view part = rest.substr(scope.name.size() + 1);
    for (std::string_view p : scope.parts) {
      if (p != part) continue;
      for (const auto& known : kParts)
        if (known.name == part) return known.keywords;
    }
  }
  return {};
}

bool layout_value_ok(std::string_view name, std::string_view value) {
  const auto keywords = layout_keywords_for(name);
  if (keywords.empty()) return true;
  // Restricted values are trimmed of ASCII-and-Unicode white space alike.
  const std::string_view v = trim_unicode_space(value);
  // The comparison is exact, so "Soft" is refused where "soft" is accepted.
  for (std::string_view k : keywords)
    if (k == v) return true;
  return false;
}

}  // namespace zuvo::theme
