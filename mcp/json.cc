/*
 * Reads JSON text into a Json tree, writes a tree back as compact text, and trims white space from
 * names. Reading is a single recursive descent over one shared position, and the first broken rule
 * fails the whole text. Writing applies the same UTF-8 and number checks, so a tree built in code
 * cannot put out a malformed string or number. Numbers stay as their source text in both
 * directions and are never converted.
 */
#include "mcp/json.h"

#include <cstdio>

#include "desktop/ipc/utf8_check.h"
#include "protocol/canonical_json.h"
#include "protocol/utf8.h"

namespace zuvo::mcp {

// Null means either that this is not an object or that the name is absent, so lookups can be
// tested without checking the kind first. A member holding JSON null still gives a pointer. The
// pointer refers into this object and lasts only as long as the member does.
const Json* Json::find(std::string_view name) const {
  const JsonObject* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `s`, 0 when there is none.
size_t number_len(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  // A leading zero ends the integer part, so "01" measures 1 here and the leftover "1" is then
  // refused by the caller. "1." and "1e" measure 0, because a digit must follow.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

// Holds a view, so the text must outlive the reader. Each parsing step starts at i_ and leaves it
// just past what it accepted; after a failure i_ may stand anywhere, so a reader is good for one
// document.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    skip_space();
    auto v = value(1);
    if (!v) return std::nullopt;
    skip_space();
    // Anything but white space after the value fails the text, so "{} {}" is refused.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past it.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // `depth` is the level a container starting here would have.
  std::optional<Json> value(int depth) {
    if (i_ >= s_.size()) return std::nullopt;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        auto str = string();
        if (!str) return std::nullopt;
        return Json(std::move(*str));
      }
      case 't': if (literal("true")) return Json(true); return std::nullopt;
      case 'f': if (literal("false")) return Json(false); return std::nullopt;
      case 'n': if (literal("null")) return Json(nullptr); return std::nullopt;
      default: {
        const size_t n = number_len(s_.substr(i_));
        if (n == 0) return std::nullopt;
        // The digits are kept as written, so "1.50" or an integer too big for 64 bits is relayed
        // without rounding.
        Json num(JsonNumber{std::string(s_.substr(i_, n))});
        i_ += n;
        return num;
      }
    }
  }

  std::optional<Json> array(int depth) {
    // The outermost container is level 1, so exactly kMaxJsonDepth nested containers are accepted.
    // This also bounds the recursion on hostile nesting; scalars are not counted.
    if (depth > kMaxJsonDepth) return std::nullopt;
    ++i_;
    JsonArray items;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Json(std::move(items));
    }
    // The closing bracket is looked for only after an item, so in "[1,]" the comma leads to
    // value(), which finds no value at "]" and fails.
    for (;;) {
      skip_space();
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ']') {
        ++i_;
        return Json(std::move(items));
      }
      if (s_[i_] != ',') return std::nullopt;
      ++i_;
    }
  }

  std::optional<Json> object(int depth) {
    if (depth > kMaxJsonDepth) return std::nullopt;
    ++i_;
    JsonObject members;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Json(std::move(members));
    }
    for (;;) {
      skip_space();
      // After a comma a name must follow, so a trailing comma fails here.
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto name = string();
      if (!name) return std::nullopt;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
      ++i_;
      skip_space();
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      // A repeated name would leave two readings of one message.
      if (!members.emplace(std::move(*name), std::move(*v)).second) return std::nullopt;
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == '}') {
        ++i_;
        return Json(std::move(members));
      }
      if (s_[i_] != ',') return std::nullopt;
      ++i_;
    }
  }

  std::optional<unsigned> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> string() {
    ++i_;  // the opening quotation mark
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return std::nullopt;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // Control characters must come escaped: a raw line feed fails, while the two characters \n
      // are accepted.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        const size_t n = ipc::utf8_sequence_len(s_, i_);
        if (n == 0) return std::nullopt;
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::nullopt;
          char32_t cp = *hi;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return std::nullopt;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return std::nullopt;
      }
    }
  }
};

bool write_string(std::string& out, const std::string& s) {
  if (!ipc::is_valid_utf8(s)) return false;
  write_json_string(out, s);
  return true;
}

bool write_value(std::string& out, const Json& v) {
  if (v.is_null()) {
    out += "null";
  } else if (const bool* b = v.as_bool()) {
    out += *b ? "true" : "false";
  } else if (const JsonNumber* n = v.as_number()) {
    // A number may have been built in code, so its whole text must be one JSON number: "1 "
    // measures 1 against a size of 2 and is refused.
    if (n->text.empty() || number_len(n->text) != n->text.size()) return false;
    out += n->text;
  } else if (const std::string* s = v.as_string()) {
    return write_string(out, *s);
  } else if (const JsonArray* a = v.as_array()) {
    out += '[';
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out += ',';
      if (!write_value(out, (*a)[k])) return false;
    }
    out += ']';
  } else if (const JsonObject* o = v.as_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : *o) {
      if (!first) out += ',';
      first = false;
      if (!write_string(out, name)) return false;
      out += ':';
      if (!write_value(out, member)) return false;
    }
    out += '}';
  }
  return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) { return Reader(text).document(); }

std::optional<std::string> write_json(const Json& value) {
  std::string out;
  // A failure deep in the tree drops the text written so far, so no partial JSON gets out.
  if (!write_value(out, value)) return std::nullopt;
  return out;
}

bool is_white_space(char32_t cp) {
  // Zero-width characters such as U+200B are not in the set, so a name made only of them does not
  // count as blank.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    char32_t cp = 0;
    const size_t n = ipc::utf8_sequence_len(text, b, &cp);
    // Malformed UTF-8 stops the trimming and stays in the result.
    if (n == 0 || !is_white_space(cp)) break;
    b += n;
  }
  size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    char32_t cp = 0;
    const size_t n = ipc::utf8_sequence_len(text, s, &cp);
    // The character must end exactly at e, or stray continuation bytes would be cut off with it.
    // For the bytes 61 C2 A0, s steps back to C2, the length 2 equals 3 - 1, and the no-break
    // space goes, leaving "a".
    if (n != e - s || !is_white_space(cp)) break;
    e = s;
  }
  // The result is a view into the caller's text and must not outlive it; text of white space alone
  // gives an empty view.
  return text.substr(b, e - b);
}

}  // namespace zuvo::mcp
