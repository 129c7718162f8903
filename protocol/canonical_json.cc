// Canonical JSON writing and its strict reader.
#include "protocol/canonical_json.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace zuvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[i], or 0 if ill-formed.
size_t utf8_sequence_len(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = b(i);
  const size_t left = text.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Escaped length of one ASCII byte below 0x80.
size_t escaped_ascii_len(uint8_t c) {
  switch (c) {
    case 0x08: case 0x09: case 0x0A: case 0x0C: case 0x0D: case '"': case '\\':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(StrictJsonReader& r) {
  while (r.pos < r.text.size() && is_ws(r.text[r.pos])) ++r.pos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using ValueResult = std::expected<StrictJsonValue, StrictJsonError>;

ValueResult fail() { return std::unexpected(StrictJsonError::Invalid); }

bool literal_at(const StrictJsonReader& r, std::string_view lit) {
  return r.text.substr(r.pos, lit.size()) == lit;
}

ValueResult read_number(StrictJsonReader& r) {
  bool negative = false;
  if (r.text[r.pos] == '-') {
    negative = true;
    ++r.pos;
  }
  const size_t start = r.pos;
  uint64_t value = 0;
  while (r.pos < r.text.size() && r.text[r.pos] >= '0' && r.text[r.pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(r.text[r.pos] - '0');
    if (value > (UINT64_MAX - digit) / 10) return fail();
    value = value * 10 + digit;
    ++r.pos;
  }
  if (r.pos == start) return fail();
  if (r.pos < r.text.size()) {
    const char c = r.text[r.pos];
    if (c == '.' || c == 'e' || c == 'E') return fail();
  }
  if (!r.allow_large_unsigned) {
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    if (value > limit) return fail();
  }
  return StrictJsonValue{StrictJsonNumber{value, negative}};
}

ValueResult read_value(StrictJsonReader& r);

ValueResult read_array(StrictJsonReader& r) {
  ++r.pos;
  if (++r.depth > r.max_depth) return fail();
  StrictJsonValue::Array items;
  skip_ws(r);
  if (r.pos < r.text.size() && r.text[r.pos] == ']') {
    ++r.pos;
    --r.depth;
    return StrictJsonValue{std::move(items)};
  }
  for (;;) {
    auto item = read_value(r);
    if (!item) return item;
    items.push_back(std::move(*item));
    skip_ws(r);
    if (r.pos >= r.text.size()) return fail();
    const char c = r.text[r.pos++];
    if (c == ',') continue;
    if (c == ']') break;
    return fail();
  }
  --r.depth;
  return StrictJsonValue{std::move(items)};
}

ValueResult read_object(StrictJsonReader& r) {
  ++r.pos;
  if (++r.depth > r.max_depth) return fail();
  StrictJsonValue::Object members;
  skip_ws(r);
  if (r.pos < r.text.size() && r.text[r.pos] == '}') {
    ++r.pos;
    --r.depth;
    return StrictJsonValue{std::move(members)};
  }
  for (;;) {
    skip_ws(r);
    if (r.pos >= r.text.size() || r.text[r.pos] != '"') return fail();
    auto key = scan_strict_json_string(r);
    if (!key) return fail();
    skip_ws(r);
    if (r.pos >= r.text.size() || r.text[r.pos] != ':') return fail();
    ++r.pos;
    auto value = read_value(r);
    if (!value) return value;
    members.push_back(StrictJsonMember{std::move(*key), std::move(*value)});
    skip_ws(r);
    if (r.pos >= r.text.size()) return fail();
    const char c = r.text[r.pos++];
    if (c == ',') continue;
    if (c == '}') break;
    return fail();
  }
  --r.depth;
  return StrictJsonValue{std::move(members)};
}

ValueResult read_value(StrictJsonReader& r) {
  skip_ws(r);
  if (r.pos >= r.text.size()) return fail();
  switch (r.text[r.pos]) {
    case '"': {
      auto s = scan_strict_json_string(r);
      if (!s) return fail();
      return StrictJsonValue{std::move(*s)};
    }
    case '[':
      return read_array(r);
    case '{':
      return read_object(r);
    case 't':
      if (!literal_at(r, "true")) return fail();
      r.pos += 4;
      return StrictJsonValue{true};
    case 'f':
      if (!literal_at(r, "false")) return fail();
      r.pos += 5;
      return StrictJsonValue{false};
    case 'n':
      if (!literal_at(r, "null")) return fail();
      r.pos += 4;
      return StrictJsonValue{StrictJsonNull{}};
    default: {
      const char c = r.text[r.pos];
      if (c == '-' || (c >= '0' && c <= '9')) return read_number(r);
      return fail();
    }
  }
}

}  // namespace

void write_canonical_json_string(JsonBuffer& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_len(text, i);
      if (n == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

size_t canonical_json_string_len(std::string_view text) {
  size_t len = 2;
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_len(text, i);
      len += n == 0 ? kReplacement.size() : n;
      i += n == 0 ? 1 : n;
    } else {
      len += escaped_ascii_len(c);
      ++i;
    }
  }
  return len;
}

void write_json_u64(JsonBuffer& out, uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

std::string normalize_nfc(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::vector<std::string> sorted_string_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(normalize_nfc(t));
  if (out.size() >= 2) {
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return json_byte_less(a, b); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

void write_string_list_canonical_json(JsonBuffer& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_canonical_json_string(out, normalize_nfc(texts[i]));
  }
  out.push_back(']');
}

void write_string_set_canonical_json(JsonBuffer& out, const std::vector<std::string>& texts) {
  const auto set = sorted_string_list(texts);
  out.push_back('[');
  for (size_t i = 0; i < set.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_canonical_json_string(out, set[i]);
  }
  out.push_back(']');
}

const StrictJsonValue* find_member(const StrictJsonValue::Object& members, std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = utf8_sequence_len(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::expected<std::string, StrictJsonError> scan_strict_json_string(StrictJsonReader& r) {
  if (r.pos >= r.text.size() || r.text[r.pos] != '"') return std::unexpected(StrictJsonError::Invalid);
  ++r.pos;
  std::string out;
  for (;;) {
    if (r.pos >= r.text.size()) return std::unexpected(StrictJsonError::Invalid);
    const char c = r.text[r.pos++];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (r.pos >= r.text.size()) return std::unexpected(StrictJsonError::Invalid);
    const char e = r.text[r.pos++];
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
        if (r.text.size() - r.pos < 4) return std::unexpected(StrictJsonError::Invalid);
        uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hex_value(r.text[r.pos++]);
          if (h < 0) return std::unexpected(StrictJsonError::Invalid);
          code = code << 4 | static_cast<uint32_t>(h);
        }
        if (code >= 0xD800 && code <= 0xDFFF) return std::unexpected(StrictJsonError::Invalid);
        append_utf8(out, code);
        break;
      }
      default:
        return std::unexpected(StrictJsonError::Invalid);
    }
  }
  if (!is_valid_utf8(out)) return std::unexpected(StrictJsonError::Invalid);
  return out;
}

std::expected<StrictJsonValue, StrictJsonError> parse_strict_json_value(StrictJsonReader& reader) {
  return read_value(reader);
}

}  // namespace zuvo
