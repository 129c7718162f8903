// The pull reader for records read member by member.
#include "protocol/json_pull.h"

namespace zuvo {
namespace {

// Reads JSON text one value at a time, with pos_ as the single cursor its methods share. A reading
// method starts with peek(), which skips white space, then chooses by the next character and moves
// the cursor over what it accepts. Objects and arrays are opened through enter(), which raises
// depth_ and pushes a flag on first_flags_; next_member() and has_next_element() undo both at the
// closing bracket, so those two need an open container. A type mismatch leaves the cursor on the
// offending value, and errors carry the cursor's offset.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The high bits go into the lead byte and six bits into each continuation byte: 0x20ac takes the
// third branch and gives 0xe2 0x82 0xac. The value is not checked here. read_string() has already
// refused or joined surrogates, so at most 0x10ffff arrives.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Length of the well-formed UTF-8 sequence at `s`, or 0.
size_t utf8_sequence(std::string_view s) {
  // Where char is signed, bytes from 0x80 up would be negative and miss the range tests below,
  // hence the cast. The view must hold at least one byte.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are refused as lead bytes because they could only encode values below 0x80.
  // Two-byte forms therefore need no range test later.
  if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
  else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Correct lead and continuation bytes can still spell a forbidden value: 0xe0 0x80 0x80 decodes
  // to 0 (overlong), 0xed 0xa0 0x80 to 0xd800 (a surrogate) and 0xf4 0x90 0x80 0x80 to 0x110000
  // (past the last code point).
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The white space is consumed for good, so pos_ ends on the returned character or at the end of
// the text. expect_literal() and skip_number() rely on this, as they skip none themselves.
std::optional<char> JsonPullReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Names the found type by its first character alone. peek() has to run before error(), since it
// can move pos_ and the error takes its offset from there.
JsonReadError JsonPullReader::invalid_type(std::string_view expected) {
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

// The limit is inclusive: with 128, the 128th nested container opens and the 129th fails with pos_
// still on its bracket. The caller has already checked which bracket it is.
Result<void, JsonReadError> JsonPullReader::enter() {
  if (depth_ + 1 > depth_limit_)
    return std::unexpected(error(JsonReadErrorKind::RecursionLimitExceeded, "recursion limit exceeded"));
  ++depth_;
  // '1' means nothing has been read in this container yet, so no comma is due before the next
  // item.
  first_flags_.push_back('1');
  ++pos_;
  return {};
}

// Decodes into a new string, so the result does not point into text_. Running out of text has its
// own error kind, which lets a caller tell truncated input from malformed input.
Result<std::string, JsonReadError> JsonPullReader::read_string() {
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
    if (static_cast<uint8_t>(ch) < 0x20)
      return std::unexpected(error(JsonReadErrorKind::Syntax, "control character in string"));
    if (ch != '\\') {
      size_t n = utf8_sequence(text_.substr(pos_));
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
        // Moves pos_ only once all four digits are valid, and answers none both for a bad digit
        // and for text that ends too soon.
        auto read4 = [&]() -> std::optional<uint32_t> {
          if (pos_ + 4 > text_.size()) return std::nullopt;
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hex_digit(text_[pos_ + i]);
            if (d < 0) return std::nullopt;
            v = (v << 4) | static_cast<uint32_t>(d);
          }
          pos_ += 4;
          return v;
        };
        auto cp = read4();
        if (!cp) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid escape"));
        if (*cp >= 0xdc00 && *cp <= 0xdfff)
          return std::unexpected(error(JsonReadErrorKind::Syntax, "lone surrogate in string"));
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::unexpected(error(JsonReadErrorKind::Syntax, "lone surrogate in string"));
          pos_ += 2;
          auto lo = read4();
          if (!lo || *lo < 0xdc00 || *lo > 0xdfff)
            return std::unexpected(error(JsonReadErrorKind::Syntax, "lone surrogate in string"));
          *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*lo - 0xdc00);
        }
        append_utf8(out, *cp);
        break;
      }
      default:
        return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid escape"));
    }
  }
}

Result<void, JsonReadError> JsonPullReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // A proper prefix of the word at the end of the text counts as truncated: "tr" is an EOF
    // error, while "trx" is a syntax error.
    if (text_.size() - pos_ < word.size() && word.starts_with(text_.substr(pos_)))
      return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
    return std::unexpected(error(JsonReadErrorKind::Syntax, "expected value"));
  }
  pos_ += word.size();
  return {};
}

Result<void, JsonReadError> JsonPullReader::read_null() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != 'n') return std::unexpected(invalid_type("null"));
  return expect_literal("null");
}

// Checks the number's grammar without computing a value, and expects pos_ on its first character.
Result<void, JsonReadError> JsonPullReader::skip_number() {
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (!digit(pos_)) {
    if (pos_ >= text_.size())
      return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
    return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
  }
  // A leading zero stands alone: of "01" just the "0" is taken, and the "1" is left for the next
  // call to meet.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return std::unexpected(error(JsonReadErrorKind::Syntax, "invalid number"));
    while (digit(pos_)) ++pos_;
  }
  return {};
}

// skip_number() first finds the whole token, so "1.5" or "1e3" is judged as one number and
// refused, not read as 1 with a remainder.
Result<uint64_t, JsonReadError> JsonPullReader::read_u64() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(invalid_type("u64"));
  size_t start = pos_;
  TRY_VOID(skip_number());
  std::string_view token = text_.substr(start, pos_ - start);
  uint64_t value = 0;
  for (char d : token) {
    if (d < '0' || d > '9') {
      // Rewinding makes invalid_type() look at the number again and report its start, not whatever
      // follows it.
      pos_ = start;
      return std::unexpected(invalid_type("u64"));
    }
    uint64_t digit = static_cast<uint64_t>(d - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a digit 5 still fits and gives
    // 2^64 - 1, while a digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      pos_ = start;
      return std::unexpected(invalid_type("u64"));
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<bool, JsonReadError> JsonPullReader::read_bool() {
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

// Goes through the same methods as a real read, so skipped text meets the same grammar. It calls
// itself for nested values, and enter() bounds that recursion through depth_limit_.
Result<void, JsonReadError> JsonPullReader::skip_value() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  switch (*c) {
    case '"': {
      TRY(read_string());
      return {};
    }
    case '{': {
      TRY_VOID(begin_object());
      while (TRY(next_member())) TRY_VOID(skip_value());
      return {};
    }
    case '[': {
      TRY_VOID(begin_array());
      while (TRY(has_next_element())) TRY_VOID(skip_value());
      return {};
    }
    case 't': return expect_literal("true");
    case 'f': return expect_literal("false");
    case 'n': return expect_literal("null");
    default: return skip_number();
  }
}

Result<void, JsonReadError> JsonPullReader::begin_object() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '{') return std::unexpected(invalid_type("a map"));
  return enter();
}

// On a key, the cursor is left just after the colon, and the caller must read or skip the value
// before calling again. An empty optional means the object has been closed.
Result<std::optional<std::string>, JsonReadError> JsonPullReader::next_member() {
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
    // Tested here because a "}" after a comma would otherwise be reported as a key that is not a
    // string.
    if (*c == '}') return std::unexpected(error(JsonReadErrorKind::Syntax, "trailing comma"));
  }
  first_flags_.back() = '0';
  if (*c != '"') return std::unexpected(error(JsonReadErrorKind::Syntax, "key must be a string"));
  std::string key = TRY(read_string());
  c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing an object"));
  if (*c != ':') return std::unexpected(error(JsonReadErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

Result<void, JsonReadError> JsonPullReader::begin_array() {
  auto c = peek();
  if (!c) return std::unexpected(error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  if (*c != '[') return std::unexpected(invalid_type("a sequence"));
  return enter();
}

// True promises just that the list did not end here; the element itself is unread and unchecked.
// Each true answer must be followed by reading one value, since a second call would demand a
// comma.
Result<bool, JsonReadError> JsonPullReader::has_next_element() {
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

}  // namespace zuvo
