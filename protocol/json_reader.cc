// The one JSON reader: the pull reader and the strict tree built on it.
#include "protocol/json_reader.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo {
namespace {

// Reads JSON under a set of options that loosen or tighten the grammar, and builds strict value
// trees on top of that reader. The JsonReader methods share one cursor, pos_, and keep depth_ and
// first_flags_ in step: enter() adds a level, and next_key() or has_next_element() removes it at
// the closing bracket. read_tree() drives those methods recursively to make a StrictJsonValue. The
// two entry points at the end build a temporary JsonReader from a StrictJsonReader, run it from
// the caller's position, write the new position back and reduce any error to one kind.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A well-formed number token read as a double, whatever the process locale.
bool finite_as_double(std::string_view token) {
  // Created once, on first use, and kept for the life of the process. Plain strtod would follow
  // the process locale, where the decimal point may be another character.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminated string, which a view into the text does not give. An overflowing
  // token such as 1e999 comes back infinite and fails the test; a tiny one such as 1e-999 rounds
  // towards zero and passes.
  const std::string text(token);
  return std::isfinite(strtod_l(text.c_str(), nullptr, c_locale));
}

}  // namespace

// With the whitespace option off nothing is skipped, so a blank between tokens reaches the caller
// as an ordinary character and is refused there.
std::optional<char> JsonReader::peek() {
  if (options_.whitespace)
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// peek() comes first so that the offset stored by error() is that of the value, not of blanks
// before it. The cursor must therefore still be at the value, which is why read_u64() rewinds.
JsonReadError JsonReader::invalid_type(std::string_view expected) {
  std::string found = "a value";
  if (auto c = peek()) {
    switch (*c) {
      case '"': found = "a string"; break;
      case '{': found = "a map"; break;
      case '[': found = "a sequence"; break;
      case 't': case 'f': found = "a boolean"; break;
      case 'n': found = "null"; break;
      default: found = "a number"; break;
    }
  }
  return error(JsonReadErrorKind::InvalidType,
               "invalid type: " + found + ", expected " + std::string(expected));
}

// Checks before changing anything, so a refused container leaves the depth, the flags and the
// cursor as they were. A max_depth of 0 refuses every container but still lets scalars be read.
Result<void, JsonReadError> JsonReader::enter() {
  if (depth_ + 1 > options_.max_depth)
    return std::unexpected(error(JsonReadErrorKind::RecursionLimitExceeded, "recursion limit exceeded"));
  ++depth_;
  first_flags_.push_back('1');
  ++pos_;
  return {};
}

Result<std::string, JsonReadError> JsonReader::read_string() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '"') return std::unexpected(invalid_type("a string"));
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size())
      return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a string"));
    char ch = text_[pos_];
    if (ch == '"') {
      ++pos_;
      return out;
    }
    // The option lets raw control bytes through this test only; they also stop the ASCII run below
    // and so are handled singly by the UTF-8 step.
    if (static_cast<uint8_t>(ch) < 0x20 && !options_.raw_control_chars)
      return std::unexpected(error(JsonReadErrorKind::Syntax, "control character in string"));
    if (ch != '\\') {
      // A run of plain ASCII is copied at once: ids, nonces and base64
      // payloads are nearly all of what is read.
      size_t end = pos_;
      while (end < text_.size()) {
        const auto b = static_cast<uint8_t>(text_[end]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++end;
      }
      // An empty run means the byte at pos_ is not plain ASCII and needs the UTF-8 step. After a
      // copied run the loop starts over, so that the quote, control and escape tests see the byte
      // that stopped it.
      if (end > pos_) {
        out.append(text_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      size_t n = utf8_sequence_len(text_, pos_);
      if (n == 0) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid UTF-8 in string"));
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    if (pos_ + 1 >= text_.size())
      return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a string"));
    char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = TRY(read_escape_code());
        // This test precedes the pairing code, so with surrogate_pairs off even a correct high and
        // low pair is refused.
        if (cp >= 0xd800 && cp <= 0xdfff && !options_.surrogate_pairs)
          return std::unexpected(error(JsonReadErrorKind::Syntax, "surrogate escape in string"));
        if (cp >= 0xdc00 && cp <= 0xdfff)
          return std::unexpected(error(JsonReadErrorKind::Syntax, "lone surrogate in string"));
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::unexpected(error(JsonReadErrorKind::Syntax, "lone surrogate in string"));
          pos_ += 2;
          auto lo = read_escape_code();
          // A malformed second escape and one outside the low range give the same error, so the
          // cause reported by read_escape_code() is dropped here.
          if (!lo || *lo < 0xdc00 || *lo > 0xdfff)
            return std::unexpected(error(JsonReadErrorKind::Syntax, "lone surrogate in string"));
          cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid escape"));
    }
  }
}

// Expects the cursor just past the "u". Digits are shifted in four bits at a time, so 00e9 gives
// 0xe9, and the cursor stays put on failure.
Result<uint32_t, JsonReadError> JsonReader::read_escape_code() {
  if (pos_ + 4 > text_.size()) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid escape"));
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit_value(text_[pos_ + i]);
    if (d < 0) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid escape"));
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  pos_ += 4;
  return v;
}

Result<void, JsonReadError> JsonReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // The remaining text is shorter than the word and agrees with it so far, so more input could
    // have completed it; otherwise the text is wrong however it goes on.
    if (text_.size() - pos_ < word.size() && word.starts_with(text_.substr(pos_)))
      return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
    return std::unexpected(error(JsonReadErrorKind::Syntax, "expected value"));
  }
  pos_ += word.size();
  return {};
}

Result<void, JsonReadError> JsonReader::read_null() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != 'n') return std::unexpected(invalid_type("null"));
  return expect_literal("null");
}

// With signed_real_numbers off, a minus sign is a syntax error, and a "." or exponent is simply
// not consumed: "1.5" ends after the "1", and the rest is left for the next call.
Result<void, JsonReadError> JsonReader::skip_number() {
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  const bool real = options_.signed_real_numbers;
  const size_t start = pos_;
  if (real && pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (!digit(pos_)) {
    if (pos_ >= text_.size())
      return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
    return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (real && pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (real && pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
    while (digit(pos_)) ++pos_;
  }
  // Runs after the grammar check, so the conversion sees a well-formed token. The start was saved
  // before the sign, which keeps the sign in the token.
  if (options_.finite_numbers && !finite_as_double(text_.substr(start, pos_ - start)))
    return std::unexpected(error(JsonReadErrorKind::InvalidType, "number out of range"));
  return {};
}

// Works in two passes: skip_number() marks out the token under the current options, then the loop
// converts it. A sign, point or exponent that the options let into the token is caught in the
// second pass as a type error, so "-0" is refused as well.
Result<uint64_t, JsonReadError> JsonReader::read_u64() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(invalid_type("u64"));
  size_t start = pos_;
  TRY_VOID(skip_number());
  std::string_view token = text_.substr(start, pos_ - start);
  uint64_t value = 0;
  for (char d : token) {
    if (d < '0' || d > '9') {
      pos_ = start;
      return std::unexpected(invalid_type("u64"));
    }
    uint64_t digit = static_cast<uint64_t>(d - '0');
    // Rearranged from value * 10 + digit > UINT64_MAX, which could itself wrap round and hide the
    // overflow.
    if (value > (UINT64_MAX - digit) / 10) {
      pos_ = start;
      return std::unexpected(invalid_type("u64"));
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<bool, JsonReadError> JsonReader::read_bool() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c == 't') {
    TRY_VOID(expect_literal("true"));
    return true;
  }
  if (*c == 'f') {
    TRY_VOID(expect_literal("false"));
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

// Each round of the outer loop takes one scalar or opens one container. For [1,[2]] the stack
// grows to "a", then "aa"; after the 2 both lists answer false, both entries are popped, and the
// call returns. An empty container is popped in the round that opened it.
Result<void, JsonReadError> JsonReader::skip_value() {
  // The containers this call has opened, innermost last: 'o' an object,
  // 'a' an array. A loop, not recursion, so nesting costs no stack.
  std::string open;
  while (true) {
    auto c = peek();
    if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
    switch (*c) {
      case '"': TRY(read_string()); break;
      case '{':
        TRY_VOID(begin_object());
        open.push_back('o');
        break;
      case '[':
        TRY_VOID(begin_array());
        open.push_back('a');
        break;
      case 't': TRY_VOID(expect_literal("true")); break;
      case 'f': TRY_VOID(expect_literal("false")); break;
      case 'n': TRY_VOID(expect_literal("null")); break;
      default: TRY_VOID(skip_number()); break;
    }
    // Close what ends here, up to the next value still to skip.
    while (!open.empty()) {
      if (open.back() == 'o') {
        if (TRY(next_member())) break;
      } else if (TRY(has_next_element())) {
        break;
      }
      open.pop_back();
    }
    if (open.empty()) return {};
  }
}

Result<void, JsonReadError> JsonReader::begin_object() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '{') return std::unexpected(invalid_type("a map"));
  return enter();
}

// Stops after the key with the colon unread, so a caller must call read_colon() before the value.
// Needs an object opened by begin_object(), as the flag of the innermost container is read without
// an emptiness test.
Result<std::optional<std::string>, JsonReadError> JsonReader::next_key() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing an object"));
  bool first = first_flags_.back() == '1';
  if (*c == '}') {
    ++pos_;
    --depth_;
    first_flags_.pop_back();
    return std::optional<std::string>();
  }
  if (!first) {
    if (*c != ',') return std::unexpected(error(JsonReadErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing an object"));
    if (*c == '}') return std::unexpected(error(JsonReadErrorKind::Syntax, "trailing comma"));
  }
  // From now on a comma is required before the next key.
  first_flags_.back() = '0';
  if (*c != '"') return std::unexpected(error(JsonReadErrorKind::Syntax, "key must be a string"));
  return std::optional<std::string>(TRY(read_string()));
}

Result<void, JsonReadError> JsonReader::read_colon() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing an object"));
  if (*c != ':') return std::unexpected(error(JsonReadErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return {};
}

// No colon is looked for when next_key() answers none, because the object is already closed by
// then.
Result<std::optional<std::string>, JsonReadError> JsonReader::next_member() {
  auto key = TRY(next_key());
  if (key) TRY_VOID(read_colon());
  return key;
}

Result<void, JsonReadError> JsonReader::begin_array() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '[') return std::unexpected(invalid_type("a sequence"));
  return enter();
}

// For lists with a fixed sequence of elements: the caller names the one it expects. When the list
// ends early, has_next_element() has already consumed the "]", so the error's offset lies after
// it.
Result<void, JsonReadError> JsonReader::next_element(std::string_view field) {
  if (!TRY(has_next_element()))
    return std::unexpected(error(JsonReadErrorKind::InvalidLength, "missing element `" + std::string(field) + "`"));
  return {};
}

// A true answer leaves the cursor on the element's first character. In "[,1]" no comma is due yet,
// so the answer is true and the stray comma fails when the element is read.
Result<bool, JsonReadError> JsonReader::has_next_element() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a list"));
  bool first = first_flags_.back() == '1';
  if (*c == ']') {
    ++pos_;
    --depth_;
    first_flags_.pop_back();
    return false;
  }
  if (!first) {
    if (*c != ',') return std::unexpected(error(JsonReadErrorKind::Syntax, "expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a list"));
    if (*c == ']') return std::unexpected(error(JsonReadErrorKind::Syntax, "trailing comma"));
  }
  first_flags_.back() = '0';
  return true;
}

// Keeps sign and size apart, so the magnitude can use all 64 bits; narrowing the range is left to
// the caller. "-0" keeps its sign, with magnitude 0.
Result<StrictJsonNumber, JsonReadError> JsonReader::read_integer() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  StrictJsonNumber n;
  if (*c == '-') {
    n.negative = true;
    ++pos_;
  }
  const size_t start = pos_;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
    if (n.magnitude > (UINT64_MAX - digit) / 10)
      return std::unexpected(error(JsonReadErrorKind::InvalidType, "number out of range"));
    n.magnitude = n.magnitude * 10 + digit;
    ++pos_;
  }
  if (pos_ == start) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
  // Counts digits from after the sign, so a single "0" or "-0" passes while "007" depends on the
  // option.
  if (!options_.leading_zeros && pos_ - start > 1 && text_[start] == '0')
    return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
  // Without this, "1.5" would come back as 1 with ".5" left in the text.
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
    return std::unexpected(error(JsonReadErrorKind::InvalidType, "not an integer"));
  return n;
}

// --- Strict tree ---------------------------------------------------------------

namespace {

// The strict form of canonical JSON records.
JsonReadOptions strict_options(const StrictJsonReader& r) {
  // JsonReader counts depth from zero, so it gets just the levels the caller has left: a max_depth
  // of 128 at depth 3 gives 125. The comparison keeps the unsigned subtraction from wrapping when
  // none are left.
  return JsonReadOptions{.max_depth = r.max_depth > r.depth ? r.max_depth - r.depth : 0,
                         .whitespace = true,
                         .signed_real_numbers = true,
                         .leading_zeros = true,
                         .raw_control_chars = true,
                         .surrogate_pairs = false};
}

using Tree = Result<StrictJsonValue, JsonReadError>;

// Recurses once per nested container. begin_array() and begin_object() refuse to pass max_depth,
// which bounds the recursion. Members are added in text order, and repeated keys are kept.
Tree read_tree(JsonReader& r, bool allow_large_unsigned) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  switch (*c) {
    case '"':
      return StrictJsonValue{TRY(r.read_string())};
    case '[': {
      TRY_VOID(r.begin_array());
      StrictJsonValue::Array items;
      while (TRY(r.has_next_element())) items.push_back(TRY(read_tree(r, allow_large_unsigned)));
      return StrictJsonValue{std::move(items)};
    }
    case '{': {
      TRY_VOID(r.begin_object());
      StrictJsonValue::Object members;
      // The value is read before the member is built: an early return from
      // inside the braced member would leave its key string behind.
      while (auto key = TRY(r.next_member())) {
        auto value = TRY(read_tree(r, allow_large_unsigned));
        members.push_back(StrictJsonMember{std::move(*key), std::move(value)});
      }
      return StrictJsonValue{std::move(members)};
    }
    case 't':
    case 'f':
      return StrictJsonValue{TRY(r.read_bool())};
    case 'n':
      TRY_VOID(r.read_null());
      return StrictJsonValue{StrictJsonNull{}};
    default: {
      if (*c != '-' && (*c < '0' || *c > '9'))
        return std::unexpected(r.error(JsonReadErrorKind::Syntax, "expected value"));
      StrictJsonNumber n = TRY(r.read_integer());
      if (!allow_large_unsigned) {
        // The bounds of a signed 64-bit integer, which reach one further on the negative side:
        // -9223372036854775808 passes, 9223372036854775808 does not.
        const uint64_t limit = n.negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        if (n.magnitude > limit) return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "number out of range"));
      }
      return StrictJsonValue{n};
    }
  }
}

}  // namespace

// Searches in order, so a repeated key yields its first value. The pointer refers into members and
// holds only as long as that element stays in place; null means the key is absent.
const StrictJsonValue* find_member(const StrictJsonValue::Object& members, std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Reads one value and stops right behind it. Text that follows is not examined, so a caller that
// wants a whole document must check the position afterwards.
std::expected<StrictJsonValue, StrictJsonError> parse_strict_json_value(StrictJsonReader& reader) {
  JsonReader r(reader.text, strict_options(reader), reader.pos);
  auto value = read_tree(r, reader.allow_large_unsigned);
  // Written back before the result is tested, so after a failure the caller's position shows where
  // reading stopped.
  reader.pos = r.offset();
  if (!value) return std::unexpected(StrictJsonError::Invalid);
  return std::move(*value);
}

std::expected<std::string, StrictJsonError> scan_strict_json_string(StrictJsonReader& reader) {
  // read_string() would skip leading white space under the strict options; this test demands the
  // quote exactly at the given position and leaves that position unchanged on a mismatch.
  if (reader.pos >= reader.text.size() || reader.text[reader.pos] != '"')
    return std::unexpected(StrictJsonError::Invalid);
  JsonReader r(reader.text, strict_options(reader), reader.pos);
  auto text = r.read_string();
  reader.pos = r.offset();
  if (!text) return std::unexpected(StrictJsonError::Invalid);
  return std::move(*text);
}

}  // namespace zuvo
