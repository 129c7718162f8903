// Pure readers and writers of a note's frontmatter, title and fields.
#include "core/plugins/notes/frontmatter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "protocol/ascii.h"
#include "protocol/canonical_json.h"
#include "protocol/utf8.h"

namespace zuvo::notes {
namespace {

// Matches the characters Unicode lists as White_Space. U+200B and U+FEFF are not among them, so
// the trims below keep a zero-width space or a byte order mark.
bool is_ws(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Lines split on LF; the LF itself is not part of the line.
struct Line {
  std::string_view text;
  bool has_lf;
  // Byte offset of the line in the string that was split.
  size_t start;
};
// The views point into s, which must outlive the result. A final LF opens no further line: "a\n"
// gives one line and an empty string gives none, unlike split_lf further down.
std::vector<Line> lines_of(std::string_view s) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.push_back({s.substr(pos), false, pos});
      break;
    }
    out.push_back({s.substr(pos, lf - pos), true, pos});
    pos = lf + 1;
  }
  return out;
}

// Standard line iteration: LF removed, one CR before it removed.
std::vector<std::string_view> std_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto& l : lines_of(s)) {
    std::string_view t = l.text;
    // The CR goes only when an LF followed it, so "a\r\nb\r" gives "a" and "b\r".
    if (l.has_lf && !t.empty() && t.back() == '\r') t.remove_suffix(1);
    out.push_back(t);
  }
  return out;
}

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Value after "key<blanks>:<blanks>" on a line, leading blanks allowed when `indent_ok`.
std::optional<std::string_view> field_value(std::string_view line, std::string_view key, bool indent_ok) {
  std::string_view l = indent_ok ? skip_blanks(line) : line;
  // The key must be followed by blanks and a colon, so key "title" does not match a line "titles:
  // x". The returned view runs to the end of the line, with trailing blanks and comment still in
  // it; find_key relies on that to work out the prefix.
  if (l.substr(0, key.size()) != key) return std::nullopt;
  l = skip_blanks(l.substr(key.size()));
  if (l.empty() || l[0] != ':') return std::nullopt;
  return skip_blanks(l.substr(1));
}

// Cuts at the first blank directly followed by '#', without regard to quotes. "a#b" stays whole,
// and "a  # c" gives "a " because just one blank goes with the comment, so callers trim the result
// afterwards.
std::string_view cut_comment(std::string_view v) {
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if ((v[i] == ' ' || v[i] == '\t') && v[i + 1] == '#') return v.substr(0, i);
  return v;
}

constexpr std::string_view kCmdTarget = "zuvo_core::plugins::notes::commands";

}  // namespace

std::string lossy_utf8(std::string_view s) { return lossy_utf8_per_byte(s); }

std::string_view ltrim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    const size_t n = utf8_decode(s, b, cp);
    // A decode length of 0 ends the trim, so bytes that do not decode count as content and stay.
    if (n == 0 || !is_ws(cp)) break;
    b += n;
  }
  return s.substr(b);
}

// Trims both ends without copying. The result is a view into s, so callers that trim a local
// string copy the result before returning it.
std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    const size_t n = utf8_decode(s, b, cp);
    if (n == 0 || !is_ws(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // UTF-8 cannot be decoded backwards, so this steps back over continuation bytes (10xxxxxx) to
    // a possible lead byte and decodes forward from there.
    size_t st = e - 1;
    while (st > b && (static_cast<uint8_t>(s[st]) & 0xC0) == 0x80) --st;
    char32_t cp;
    const size_t n = utf8_decode(s, st, cp);
    // The decoded character must end exactly at e. Otherwise the tail is a broken sequence and
    // trimming stops there.
    if (n == 0 || st + n != e || !is_ws(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// Finds the block between an opening "---" line and the next line that is exactly "---". "---\r"
// or "--- " neither opens nor closes it. The frontmatter view is either empty or ends with the LF
// of its last line: "---\na: 1\n---\nbody" gives "a: 1\n" and body offset 13.
// patch_frontmatter_field depends on that shape.
FrontmatterSplit split_frontmatter(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 4) != "---\n") return {};
  size_t pos = 4;
  while (pos <= text.size()) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      // The closing line may be the last one without an LF; the body is then empty and its offset
      // is the text size.
      if (text.substr(pos) == "---") return {text.substr(4, pos - 4), text.size()};
      return {};
    }
    if (text.substr(pos, lf - pos) == "---") return {text.substr(4, pos - 4), lf + 1};
    pos = lf + 1;
    if (pos == text.size()) return {};
  }
  return {};
}

// Takes the frontmatter from split_frontmatter and scans just the rest for a heading, so a "# "
// comment inside the frontmatter is not taken for one. The stored line still has its "# " prefix,
// which extract_title cuts off.
FrontmatterH1 split_frontmatter_h1(std::string_view text) {
  const auto sp = split_frontmatter(text);
  FrontmatterH1 out{sp.frontmatter, std::nullopt};
  size_t pos = sp.body_offset;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      std::string_view l = text.substr(pos);
      if (l.size() >= 2 && l.substr(0, 2) == "# ") out.first_h1_line = l;
      break;
    }
    std::string_view l = text.substr(pos, lf - pos);
    if (l.size() >= 2 && l.substr(0, 2) == "# ") {
      out.first_h1_line = l;
      break;
    }
    pos = lf + 1;
  }
  return out;
}

std::string_view note_body(std::string_view text) {
  std::string_view b = text.substr(split_frontmatter(text).body_offset);
  // Drops one LF, the blank line compose_note_text writes after the closing "---". Further blank
  // lines belong to the body.
  if (!b.empty() && b[0] == '\n') b.remove_prefix(1);
  return b;
}

// The key is passed with its colon, as in "title:", and must start the line. The first matching
// line decides: if its value is empty or opens a block scalar, the result is nothing and later
// lines are not tried.
std::optional<std::string> frontmatter_value(std::string_view fm, std::string_view key) {
  for (auto& l : lines_of(fm)) {
    if (l.text.size() < key.size() || l.text.substr(0, key.size()) != key) continue;
    std::string v = lossy_utf8(l.text.substr(key.size()));
    std::string_view t = trim_unicode(v);
    if (t.empty() || t[0] == '>' || t[0] == '|') return std::nullopt;
    // Removes one matching pair of outer quotes but resolves no escapes and cuts no comment. The
    // size test keeps a lone quote character from counting as both ends.
    if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
      t = trim_unicode(t.substr(1, t.size() - 2));
    }
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

// The frontmatter title wins. If it is absent, empty or a block scalar, the first "# " line of the
// body is used, and a heading with no text gives nothing.
std::optional<std::string> extract_title(std::string_view text) {
  const auto h = split_frontmatter_h1(text);
  if (h.frontmatter)
    if (auto t = frontmatter_value(*h.frontmatter, "title:")) return t;
  if (h.first_h1_line) {
    std::string v = lossy_utf8(h.first_h1_line->substr(2));
    std::string_view t = trim_unicode(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> note_deleted_at(std::string_view text) {
  const auto h = split_frontmatter_h1(text);
  if (!h.frontmatter) return std::nullopt;
  return frontmatter_deleted_at(*h.frontmatter);
}

namespace {
// A line break inside a title or folder would start a new frontmatter line, so each CR and LF
// becomes a space.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}
bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
}  // namespace

// Builds a note from another note's text: fresh title and folder lines first, then the source's
// remaining frontmatter lines in their order, then the body. Source keys in kDropped are left out,
// compared without regard to ASCII case, so the copy does not take over the old title, folder or
// status.
std::string compose_note_text(std::string_view title, std::optional<std::string_view> folder,
                              std::string_view source) {
  static constexpr std::string_view kDropped[] = {"title", "folder", "deleted", "trashed",
                                                  "template", "conflict", "archived"};
  const auto h = split_frontmatter_h1(source);
  std::vector<std::string> kept;
  std::string_view body = source;
  if (h.frontmatter) {
    body = note_body(source);
    if (!is_valid_utf8(body)) body = source;
    std::string fm = lossy_utf8(*h.frontmatter);
    // True while the lines being read belong to a dropped key, so its indented lines go with it.
    bool dropping = false;
    for (auto& l : lines_of(fm)) {
      std::string line(l.text);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // An indented line follows the fate of the key above it. With nothing kept yet it has no
        // owner and is skipped.
        if (dropping || kept.empty()) continue;
        kept.push_back(line);
        continue;
      }
      // Without a colon the whole line serves as the key, so an unindented "# note" line is kept
      // like an ordinary field.
      const size_t colon = line.find(':');
      std::string key(trim_unicode(colon == std::string::npos ? std::string_view(line)
                                                               : std::string_view(line).substr(0, colon)));
      if (!key.empty()) {
        bool drop = false;
        for (auto d : kDropped) drop = drop || ieq_ascii(key, d);
        if (drop) {
          dropping = true;
        } else {
          kept.push_back(line);
          dropping = false;
        }
        continue;
      }
      if (dropping || kept.empty()) continue;
      const std::string& last = kept.back();
      // A blank line is kept only after an indented or blank line, where it may be part of a block
      // value. In "a: |", "  x", "", "  y" it stays, but between "a: 1" and "b: 2" it is removed.
      // Blank lines left at the end are popped after the loop.
      if ((!last.empty() && (last[0] == ' ' || last[0] == '\t')) || trim_unicode(last).empty()) kept.push_back(line);
    }
    while (!kept.empty() && trim_unicode(kept.back()).empty()) kept.pop_back();
  }
  std::string out = "---\ntitle: " + one_line(title) + "\n";
  if (folder && !trim_unicode(*folder).empty()) out += "folder: " + one_line(*folder) + "\n";
  for (auto& k : kept) out += k + "\n";
  // The empty line after the closing marker is the one note_body strips, so composing again from
  // the result does not add blank lines to the body.
  out += "---\n\n";
  out.append(body);
  return out;
}

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// base is the letter after the leading 0. Whatever is not 'b' or 'o' is tested as hex.
bool base_digit(char c, char base) {
  if (base == 'b') return c == '0' || c == '1';
  if (base == 'o') return c >= '0' && c <= '7';
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits and '_' with at least one digit, then one optional '.' part.
bool plain_number(std::string_view r) {
  // Accepts "1_000.5" and "1e5", but not ".", "1e" or "1.2.3", where the second dot ends the
  // match.
  bool digit = false, dot = false;
  for (size_t i = 0; i < r.size(); ++i) {
    const char c = r[i];
    if (ascii_digit(c)) {
      digit = true;
    } else if (c == '_') {
    } else if (c == '.' && !dot) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit) {
      std::string_view exp = r.substr(i + 1);
      if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
      // An exponent ends the number, so the remaining characters are settled here and the loop
      // does not go on.
      return !exp.empty() && std::all_of(exp.begin(), exp.end(), [](char x) { return ascii_digit(x) || x == '_'; });
    } else {
      return false;
    }
  }
  return digit;
}

// YAML 1.1 base 60: digits, then ':'-separated groups of one or two digits,
// the last one optionally followed by a fraction (1:30, 190:20:30.15).
bool sexagesimal(std::string_view r) {
  size_t i = 0;
  while (i < r.size() && (ascii_digit(r[i]) || r[i] == '_')) ++i;
  // The first character must be a digit, so a leading '_' does not pass even though '_' is allowed
  // later in the first group.
  if (i == 0 || !ascii_digit(r[0])) return false;
  bool group = false;
  while (i < r.size() && r[i] == ':') {
    size_t j = i + 1, n = 0;
    while (j < r.size() && ascii_digit(r[j]) && n < 2) ++j, ++n;
    // A two-digit group may not exceed 59, so "1:59" matches and "1:60" does not. A third digit,
    // as in "1:234", ends the group loop and fails the final length test.
    if (n == 0 || (n == 2 && r[i + 1] > '5')) return false;
    group = true;
    i = j;
  }
  if (!group) return false;
  if (i < r.size() && r[i] == '.') {
    ++i;
    while (i < r.size() && (ascii_digit(r[i]) || r[i] == '_')) ++i;
  }
  return i == r.size();
}

bool date_like(std::string_view v) {
  // Eight characters is the shortest form, as in "2024-1-2".
  if (v.size() < 8) return false;
  size_t i = 0;
  // Consumes up to max digits from i and reports whether at least min were there. i is shared, so
  // the calls below must run in this order.
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < v.size() && n < max && ascii_digit(v[i])) ++i, ++n;
    return n >= min;
  };
  if (!digits(4, 4) || i >= v.size() || v[i++] != '-') return false;
  if (!digits(1, 2) || i >= v.size() || v[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  // Text may follow the date only after a space or a T. Month and day are not range-checked, since
  // the question is whether the text has the shape of a date.
  return i == v.size() || v[i] == ' ' || v[i] == 'T' || v[i] == 't';
}

}  // namespace

// Tells whether a YAML reader could take the unquoted text for a boolean, null, number or date.
// Both older and newer spellings count, so "no", "0o17" and "1:30" are all reported and
// frontmatter_scalar puts them in quotes.
bool reads_as_typed_scalar(std::string_view value) {
  const std::string low = ascii_lower(value);
  for (auto w : {"~", "no", "on", "yes", "off", "nan", "inf", "true", "null", ".inf", ".nan", "-inf", "+inf", "false",
                 "-.inf", "+.inf"})
    if (low == w) return true;
  std::string_view r = value;
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) r.remove_prefix(1);
  bool number_tried = false;
  if (r.size() >= 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'o' || r[1] == 'b')) {
    number_tried = true;
    // At least one character must follow the prefix: "0x1F" matches, while "0x" alone stays text.
    if (r.size() > 2 &&
        std::all_of(r.begin() + 2, r.end(), [&](char c) { return c == '_' || base_digit(c, r[1]); }))
      return true;
  }
  if (!number_tried && plain_number(r)) return true;
  if (sexagesimal(r)) return true;
  return date_like(value);
}

// Gives the text to write after a key, quoted only where needed, or nothing when the value cannot
// be written without escapes. yaml_scalar_text is the counterpart that does escape.
std::optional<std::string> frontmatter_scalar(std::string_view value) {
  // Refusing quotes, backslashes and line breaks up front is what lets quoted() wrap the value
  // without escaping it.
  if (value.find_first_of("\"\\\r\n") != std::string_view::npos) return std::nullopt;
  if (trim_unicode(value).size() != value.size()) return std::nullopt;
  auto quoted = [&] { return "\"" + std::string(value) + "\""; };
  // The empty case must be settled here, because the checks below read value[0] and value.back().
  if (value.empty() || reads_as_typed_scalar(value)) return quoted();
  if (std::string_view("-?:,[]{}#&*!|>%@`'").find(value[0]) != std::string_view::npos) return quoted();
  if (value.find(": ") != std::string_view::npos) return quoted();
  for (size_t i = 0; i + 1 < value.size(); ++i)
    if (value[i + 1] == '#' && std::string_view(" \t\n\f\r").find(value[i]) != std::string_view::npos)
      return quoted();
  // A trailing colon makes the line a mapping key (a YAML syntax error), and
  // "<<" and "=" are the merge and value keys, which a reader refuses as text.
  if (value.back() == ':' || value == "<<" || value == "=") return quoted();
  return std::string(value);
}

std::string replace_reserved_file_name_chars(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t n = utf8_decode(text, i, cp);
    // A byte that does not decode is copied unchanged, and the scan resumes at the next byte.
    if (n == 0) { out.push_back(text[i]); ++i; continue; }
    const bool reserved = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
                          std::string_view("\"*/:<>?[\\]|").find(static_cast<char>(cp)) != std::string_view::npos;
    // The cast to char above keeps just the low byte, so U+012A would look like '*' (0x2A). The
    // range test here lets such characters through unchanged. "a/b:c" becomes "a_b_c".
    if (reserved && (cp < 0x80 || (cp >= 0x7F && cp <= 0x9F))) out.push_back('_');
    else out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// ---------------------------------------------------------------- timestamps

std::optional<std::string> frontmatter_line_value(std::string_view text, std::string_view key) {
  // Returns the first line with this key, at whatever indentation, as a copy. A key with nothing
  // after the colon gives an empty string, not nothing.
  for (auto l : std_lines(text))
    if (auto v = field_value(l, key, true)) return std::string(*v);
  return std::nullopt;
}

std::optional<std::string> frontmatter_scalar_value(std::string_view v) {
  std::string_view t = trim_unicode(v);
  if (t.empty() || t[0] == '>' || t[0] == '|') return std::nullopt;
  if (t[0] == '"' || t[0] == '\'') {
    // The first matching quote closes the value, and escapes are not resolved. If something other
    // than a comment follows it, the text is read as a plain value, quotes included.
    const size_t close = t.find(t[0], 1);
    if (close != std::string_view::npos) {
      std::string_view rest = skip_blanks(t.substr(close + 1));
      if (rest.empty() || rest[0] == '#') return std::string(t.substr(1, close - 1));
    }
  }
  std::string_view p = trim_unicode(cut_comment(v));
  if (p.empty()) return std::nullopt;
  return std::string(p);
}

// Positions past the end of s are not reported, so callers must check the length themselves.
bool range_has_non_digit(std::string_view s, size_t start, size_t end) {
  for (size_t i = start; i < end && i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return true;
  return false;
}

// Accepts an RFC 3339 date and time with a zone and returns it as written, without converting it.
// A missing or malformed value gives nothing, which note_status_flags reads as the status not
// being set.
std::optional<std::string> frontmatter_timestamp(std::string_view fm, std::string_view key) {
  const std::string text = lossy_utf8(fm);
  auto line = frontmatter_line_value(text, key);
  if (!line) return std::nullopt;
  auto v = frontmatter_scalar_value(*line);
  if (!v) return std::nullopt;
  const std::string_view s = *v;
  // The shortest valid form, "2024-05-01T10:00:00Z", has 20 characters. This check must come
  // first, because the fixed positions below are indexed directly.
  if (s.size() < 20 || (static_cast<uint8_t>(s[19]) & 0xC0) == 0x80) return std::nullopt;
  if (range_has_non_digit(s, 0, 4) || s[4] != '-' || range_has_non_digit(s, 5, 7) || s[7] != '-' ||
      range_has_non_digit(s, 8, 10) || (s[10] != 'T' && s[10] != 't') || range_has_non_digit(s, 11, 13) ||
      s[13] != ':' || range_has_non_digit(s, 14, 16) || s[16] != ':' || range_has_non_digit(s, 17, 19))
    return std::nullopt;
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  const int mo = num(5), d = num(8), h = num(11), mi = num(14), se = num(17);
  // Second 60 is allowed for leap seconds. The day is checked against 31 and not against the
  // month, so February 31 passes.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t z = 19;
  if (s[19] == '.') {
    size_t k = 20;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    // A fraction needs at least one digit and a zone after it. The second test also keeps s[z]
    // below inside the string.
    if (k == 20 || k == s.size()) return std::nullopt;
    z = k;
  }
  if ((s[z] == 'Z' || s[z] == 'z') && z + 1 == s.size()) return std::string(s);
  // An offset is exactly six characters to the end, as in "+02:00". The length test comes before
  // the fixed positions are read.
  if ((s[z] == '+' || s[z] == '-') && z + 6 == s.size() && !range_has_non_digit(s, z + 1, z + 3) &&
      s[z + 3] == ':' && !range_has_non_digit(s, z + 4, z + 6))
    return std::string(s);
  return std::nullopt;
}

std::optional<std::string> frontmatter_deleted_at(std::string_view fm) { return frontmatter_timestamp(fm, "deleted"); }
std::optional<std::string> frontmatter_trashed_at(std::string_view fm) { return frontmatter_timestamp(fm, "trashed"); }
std::optional<std::string> frontmatter_archived_at(std::string_view fm) {
  return frontmatter_timestamp(fm, "archived");
}

bool frontmatter_flag_true(std::string_view fm, std::string_view key) {
  const std::string text = lossy_utf8(fm);
  auto v = frontmatter_line_value(text, key);
  if (!v) return false;
  // Only the bare lower-case word counts, with an optional comment after it. "True" and a quoted
  // "true" are both false.
  return trim_unicode(cut_comment(*v)) == "true";
}

NoteStatusFlags note_status_flags(std::string_view text) {
  const auto h = split_frontmatter_h1(text);
  if (!h.frontmatter) return {};
  const auto fm = *h.frontmatter;
  // The values are positional, so their order must match the order of the fields in
  // NoteStatusFlags.
  return {frontmatter_trashed_at(fm).has_value(), frontmatter_deleted_at(fm).has_value(),
          frontmatter_archived_at(fm).has_value(), frontmatter_flag_true(fm, "template"),
          frontmatter_flag_true(fm, "conflict")};
}

// ---------------------------------------------------------------- drawings

bool is_drawing_note(std::string_view text) {
  const auto h = split_frontmatter_h1(text);
  if (!h.frontmatter) return false;
  const std::string fm = lossy_utf8(*h.frontmatter);
  for (auto l : std_lines(fm)) {
    std::string_view ls = ltrim_unicode(l);
    if (ls.substr(0, 4) != "kind") continue;
    std::string_view after = ls.substr(4);
    std::string_view a = ltrim_unicode(after);
    // A longer key such as "kinds" has no colon at this point and is passed over. The first real
    // kind line decides, even if a later one says drawing.
    if (a.empty() || a[0] != ':') continue;
    std::string_view value = cut_comment(a.substr(1));
    return trim_unicode(value) == "drawing";
  }
  return false;
}

// Collects the text of the drawing's live text elements, one after another on separate lines. A
// note that is not a drawing, a missing fence, broken JSON and a drawing without text all give
// nothing, so callers cannot tell these cases apart.
std::optional<std::string> extract_drawing_text(std::string_view text) {
  if (!is_drawing_note(text) || !is_valid_utf8(text)) return std::nullopt;
  const size_t m = text.find("```excalidraw");
  if (m == std::string_view::npos) return std::nullopt;
  // The opening marker is 13 characters long. The search for the LF starts after it, so a longer
  // info string on the fence line is skipped.
  const size_t lf = text.find('\n', m + 13);
  if (lf == std::string_view::npos) return std::nullopt;
  const size_t end = text.find("\n```", lf + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // With exceptions turned off, a parse failure comes back as a discarded value, which the next
  // line tests.
  auto j = nlohmann::json::parse(text.substr(lf + 1, end - lf - 1), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("elements");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> kept;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    auto del = e.find("isDeleted");
    if (del != e.end() && del->is_boolean() && del->get<bool>()) continue;
    auto ty = e.find("type");
    if (ty == e.end() || !ty->is_string() || ty->get<std::string>() != "text") continue;
    // When originalText is present it alone is used. If it is not a string, the element is skipped
    // without falling back to text.
    auto f = e.contains("originalText") ? e.find("originalText") : e.find("text");
    if (f == e.end() || !f->is_string()) continue;
    auto s = f->get<std::string>();
    if (s.empty()) continue;
    kept.push_back(std::move(s));
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  return out;
}

// ---------------------------------------------------------------- field patch

bool is_plain_yaml_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// No indentation is allowed here, unlike in frontmatter_line_value, so the patch and guard code
// matches just keys at the start of a line and leaves nested keys and block text alone.
std::optional<std::string_view> key_line_value(std::string_view line, std::string_view key) {
  return field_value(line, key, false);
}

std::string normalize_nfc_text(std::string_view text) { return normalize_nfc(text); }

bool rest_is_blank_or_comment(std::string_view text) {
  auto r = skip_blanks(text);
  return r.empty() || r[0] == '#';
}

bool has_space_hash(std::string_view text) { return cut_comment(text).size() != text.size(); }

namespace {
// Keeps the empty piece after a final LF, so joining the pieces with LF gives back the exact
// input. "a: 1\n" becomes "a: 1" and "", and an empty string becomes one empty piece.
std::vector<std::string_view> split_lf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, lf - pos));
    pos = lf + 1;
  }
}
bool blank(std::string_view s) { return trim_unicode(s).empty(); }

struct KeyLine {
  size_t index;
  // Both are views into the line, and prefix followed by value is the whole line. "tags:  x"
  // splits into "tags:  " and "x".
  std::string_view prefix, value;
};
std::optional<KeyLine> find_key(const std::vector<std::string_view>& lines, std::string_view key, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (auto v = key_line_value(lines[i], key))
      return KeyLine{i, lines[i].substr(0, lines[i].size() - v->size()), *v};
  return std::nullopt;
}
}  // namespace

// Reads a top-level field for the guarded patch. It is strict: an unclosed quote, or text other
// than a comment after the closing one, gives nothing instead of a guess. Results are
// NFC-normalized, so differently composed forms of the same text compare equal.
std::optional<std::string> read_frontmatter_scalar(std::string_view text, std::string_view key) {
  if (!is_plain_yaml_key(key)) return std::nullopt;
  const auto h = split_frontmatter_h1(text);
  if (!h.frontmatter || !is_valid_utf8(*h.frontmatter)) return std::nullopt;
  auto kl = find_key(split_lf(*h.frontmatter), key, 0);
  if (!kl) return std::nullopt;
  const std::string_view v = kl->value;
  std::string_view t = trim_unicode(v);
  if (t.empty() || t[0] == '>' || t[0] == '|') return std::nullopt;
  if (t[0] == '"') {
    std::string out;
    size_t i = 1;
    for (;; ++i) {
      if (i >= t.size()) return std::nullopt;
      if (t[i] == '\\') {
        if (i + 1 >= t.size()) return std::nullopt;
        // The line breaks yaml_scalar_text escapes read back as the breaks
        // they stand for, so a value written with one reads as written;
        // any other escaped character stands for itself.
        switch (t[++i]) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 'N': out += "\xC2\x85"; break;
          case 'L': out += "\xE2\x80\xA8"; break;
          case 'P': out += "\xE2\x80\xA9"; break;
          default: out.push_back(t[i]); break;
        }
      } else if (t[i] == '"') {
        break;
      } else {
        out.push_back(t[i]);
      }
    }
    if (!rest_is_blank_or_comment(t.substr(i + 1))) return std::nullopt;
    return normalize_nfc(out);
  }
  if (t[0] == '\'') {
    // The doubled quote of YAML is not resolved. 'it''s' closes after "it", the rest is neither
    // blank nor a comment, and the value is refused.
    const size_t close = t.find('\'', 1);
    if (close == std::string_view::npos || !rest_is_blank_or_comment(t.substr(close + 1))) return std::nullopt;
    return normalize_nfc(t.substr(1, close - 1));
  }
  std::string_view p = cut_comment(v);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
  p = trim_unicode(p);
  if (p.empty()) return std::nullopt;
  return normalize_nfc(p);
}

// Produces the one-line form of a value for patch_frontmatter_field. The line break escapes
// written here are the ones read_frontmatter_scalar turns back into characters.
std::string yaml_scalar_text(std::string_view v) {
  auto quoted = [&] {
    std::string out = "\"";
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        // CR, LF, U+0085, U+2028 and U+2029 can all count as line breaks to a YAML reader, so each
        // is escaped. The last three take two or three bytes in UTF-8, hence the extra steps of i.
        out += "\\r";
      } else if (v.substr(i, 2) == "\xC2\x85") {
        out += "\\N";
        ++i;
      } else if (v.substr(i, 3) == "\xE2\x80\xA8" || v.substr(i, 3) == "\xE2\x80\xA9") {
        // U+2028 and U+2029 differ just in their third byte, A8 or A9, which picks the escape.
        out += v[i + 2] == '\xA8' ? "\\L" : "\\P";
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
    return out;
  };
  if (v.empty()) return "\"\"";
  if (std::string_view("|>'#&*!%`@-?:[]{}\" \t\n\r").find(v[0]) != std::string_view::npos) return quoted();
  if (v.back() == ' ' || v.back() == '\t') return quoted();
  if (v.find(": ") != std::string_view::npos) return quoted();
  if (v.find_first_of("\n\r") != std::string_view::npos) return quoted();
  if (v.find("\xC2\x85") != std::string_view::npos || v.find("\xE2\x80\xA8") != std::string_view::npos ||
      v.find("\xE2\x80\xA9") != std::string_view::npos)
    return quoted();
  if (has_space_hash(v)) return quoted();
  const std::string low = ascii_lower(v);
  for (auto w : {"~", "no", "on", "yes", "off", "true", "null", ".inf", ".nan", "false", "-.inf"})
    if (low == w) return quoted();
  {
    std::string_view n = v;
    if (!n.empty() && (n[0] == '+' || n[0] == '-')) n.remove_prefix(1);
    if (!n.empty()) {
      bool all_digits = true, numeric_chars = true, any_digit = false;
      for (char c : n) {
        const bool d = c >= '0' && c <= '9';
        any_digit = any_digit || d;
        all_digits = all_digits && d;
        numeric_chars = numeric_chars && (d || std::string_view("+-._eE").find(c) != std::string_view::npos);
      }
      // Broader than real number syntax: digits mixed with signs, dots, '_' or 'e' are quoted too,
      // so "1.2.3" and "555-1234" get quotes they could do without.
      if (all_digits || (numeric_chars && any_digit)) return quoted();
      if (n.size() >= 3 && (n.substr(0, 2) == "0x" || n.substr(0, 2) == "0X" || n.substr(0, 2) == "0o"))
        return quoted();
    }
  }
  // Catches a date with text after it, such as "2024-05-01 meeting". The length test must stay
  // first, because range_has_non_digit does not report missing characters.
  if (v.size() >= 10 && !range_has_non_digit(v, 0, 4) && v[4] == '-' && !range_has_non_digit(v, 5, 7) &&
      v[7] == '-' && !range_has_non_digit(v, 8, 10) && (v.size() == 10 || v[10] == ' ' || v[10] == 'T'))
    return quoted();
  return std::string(v);
}

// Returns the index just past the lines that belong to the key at i. value_blank says that nothing
// follows the key's colon, in which case unindented "- item" lines belong to it as well.
size_t continuation_end(const std::vector<std::string_view>& lines, size_t i, bool value_blank) {
  auto continuing = [&](std::string_view l) {
    if (blank(l)) return false;
    if (l[0] == ' ' || l[0] == '\t') return true;
    return value_blank && (l == "-" || (l.size() >= 2 && l[0] == '-' && (l[1] == ' ' || l[1] == '\t')));
  };
  size_t k = i + 1;
  while (k < lines.size()) {
    if (!blank(lines[k])) {
      if (!continuing(lines[k])) break;
      ++k;
      continue;
    }
    size_t m = k + 1;
    while (m < lines.size() && blank(lines[m])) ++m;
    // Blank lines are taken only when a continuing line follows. For "tags:", "- a", "", "- b",
    // "x: 1" the result is 4. Blank lines before the next key, and the empty last piece of
    // split_lf, are left in place.
    if (m >= lines.size() || !continuing(lines[m])) break;
    k = m;
  }
  return k;
}

// Sets one top-level field and leaves the body and unrelated lines as they were. An existing key
// keeps its position and the first match is rewritten; a new key goes to the end; a note without
// frontmatter gets a block in front of its text.
PatchResult patch_frontmatter_field(std::string_view text, std::string_view key, std::string_view value) {
  if (!is_plain_yaml_key(key)) return {std::nullopt, FrontmatterPatchError::InvalidKey};
  const std::string r = yaml_scalar_text(value);
  const auto sp = split_frontmatter(text);
  if (!sp.frontmatter) {
    std::string out = "---\n" + std::string(key) + ": " + r + "\n---\n\n";
    out.append(text);
    return {std::move(out), std::nullopt};
  }
  const std::string_view fm = *sp.frontmatter;
  if (!is_valid_utf8(fm)) return {std::nullopt, FrontmatterPatchError::FrontmatterNotUtf8};
  auto src = split_lf(fm);
  std::vector<std::string> lines(src.begin(), src.end());
  const std::string n = std::string(key) + ": " + r;
  auto first = find_key(src, key, 0);
  if (first) {
    const auto v = first->value;
    const std::string_view p = first->prefix;
    // Keeps the spacing after the colon, and adds a space if there was none, since YAML needs one
    // before a plain value.
    const std::string s = (!p.empty() && (p.back() == ' ' || p.back() == '\t')) ? "" : " ";
    std::string c;
    for (size_t q = 0; q + 1 < v.size(); ++q) {
      if ((v[q] == ' ' || v[q] == '\t') && v[q + 1] == '#') {
        // Steps back over the blanks before '#' so the comment keeps its distance. "status: old  #
        // note" set to "new" becomes "status: new  # note".
        size_t b = q;
        while (b > 0 && (v[b - 1] == ' ' || v[b - 1] == '\t')) --b;
        c = std::string(v.substr(b));
        break;
      }
    }
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(first->index));
    out.push_back(std::string(p) + s + r + c);
    // Skips the lines of the old value. Left behind, the items of an old list or block would
    // attach to the new scalar.
    size_t k = std::min(continuation_end(src, first->index, blank(v)), src.size());
    while (k < src.size()) {
      if (auto v2 = key_line_value(src[k], key)) {
        // Later lines with the same key go too, along with their continuation lines, so one entry
        // for the key remains.
        k = std::min(continuation_end(src, k, blank(*v2)), src.size());
        continue;
      }
      out.push_back(lines[k]);
      ++k;
    }
    lines = std::move(out);
  } else if (!lines.empty() && lines.back().empty()) {
    // The empty last piece stands for the final LF. The new line goes before it, or the closing
    // "---" would end up on the same line as the field.
    lines.insert(lines.end() - 1, n);
  } else {
    lines.push_back(n);
  }
  // The first four bytes are the opening "---\n". The tail, from the closing marker on, is
  // appended byte for byte, so a body that is not valid UTF-8 also survives.
  std::string out(text.substr(0, 4));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  out.append(text.substr(4 + fm.size()));
  return {std::move(out), std::nullopt};
}

// Writes only if the field still holds what the caller last saw. With an expected value the
// current one must be readable and equal to it; without one, the key must not be there at all.
GuardedPatch patch_field_guarded(std::string_view text, std::string_view key, std::string_view new_value,
                                 const std::optional<std::string>& expected) {
  bool ok;
  if (expected) {
    auto cur = read_frontmatter_scalar(text, key);
    // The expected value is compared as given, so the caller must pass it in NFC form.
    ok = cur && normalize_nfc(*cur) == *expected;
  } else {
    ok = true;
    if (is_plain_yaml_key(key)) {
      const auto h = split_frontmatter_h1(text);
      // Tests for the key line and not for a readable value, so a field holding a list or block
      // also counts as present. A bad key or invalid UTF-8 leaves ok true, and the patch below
      // then reports the specific error.
      if (h.frontmatter && is_valid_utf8(*h.frontmatter) && find_key(split_lf(*h.frontmatter), key, 0)) ok = false;
    }
  }
  if (!ok) {
    // The entry names neither the field nor its value.
    log_event(LogLevel::Debug, kCmdTarget,
              {{"message", "note_set_field refused: the field's value on disk is not the expected one"},
               {"stage", "value_guard"}, {"outcome", "mismatch"}});
    return {std::nullopt, GuardedPatchError::FieldChanged};
  }
  auto p = patch_frontmatter_field(text, key, new_value);
  // patch_frontmatter_field returns two errors, so whatever is not InvalidKey is frontmatter that
  // is not valid UTF-8, which callers see as CannotDecrypt.
  if (p.error)
    return {std::nullopt, *p.error == FrontmatterPatchError::InvalidKey ? GuardedPatchError::InvalidField
                                                                         : GuardedPatchError::CannotDecrypt};
  return {std::move(p.text), std::nullopt};
}

}  // namespace zuvo::notes
