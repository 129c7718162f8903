// Canonical JSON writing.
#include "protocol/canonical_json.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include <algorithm>

#include "protocol/utf8.h"

namespace zuvo {
namespace {

// Appends JSON strings, string arrays and decimal numbers to the caller's buffer. Text goes
// through a single escaper, write_json_string; the canonical writer first replaces ill-formed
// UTF-8, and the list and set forms bring elements to NFC before that. canonical_json_string_len
// computes the canonical size without writing, so its rules must change together with the escape
// and replacement rules.
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Escaped length of one ASCII byte below 0x80.
size_t escaped_ascii_len(uint8_t c) {
  switch (c) {
    case 0x08: case 0x09: case 0x0A: case 0x0C: case 0x0D: case '"': case '\\':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// The letter of the byte's short escape under `controls`, or 0 when it has
// none.
char short_escape(uint8_t c, JsonControlEscapes controls) {
  const bool short_forms = controls == JsonControlEscapes::Short;
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 0x0A: return controls == JsonControlEscapes::None ? 0 : 'n';
    case 0x08: return short_forms ? 'b' : 0;
    case 0x09: return short_forms ? 't' : 0;
    case 0x0C: return short_forms ? 'f' : 0;
    case 0x0D: return short_forms ? 'r' : 0;
    default: return 0;
  }
}

// The escape of a quotation mark, backslash or byte below 0x20.
void append_escape(JsonBuffer& out, uint8_t c, JsonControlEscapes controls) {
  if (const char e = short_escape(c, controls)) {
    out.push_back('\\');
    out.push_back(e);
  } else {
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
}

}  // namespace

void write_json_string(JsonBuffer& out, std::string_view text, JsonControlEscapes controls) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as
    // controls without this cast.
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escape: for a"b this copies a, writes \" and moves run to
    // 2, leaving b for the append after the loop.
    out.append(text.substr(run, i - run));
    append_escape(out, c, controls);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_canonical_json_string(JsonBuffer& out, std::string_view text) {
  if (is_valid_utf8(text)) write_json_string(out, text);
  else write_json_string(out, lossy_utf8_per_byte(text));
}

size_t canonical_json_string_len(std::string_view text) {
  size_t len = 2;
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_len(text, i);
      // An ill-formed byte counts as three bytes of U+FFFD and advances by one, matching the
      // per-byte replacement in the writer. A lone 0xFF gives 2 + 3 = 5.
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
  // The largest uint64_t, 18446744073709551615, has 20 digits.
  char digits[20];
  size_t n = 0;
  // Digits come out lowest first, so 305 is stored as 5, 0, 3 and emitted backwards. Testing after
  // the body lets zero yield one digit.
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
  // ASCII text is already in NFC, so ICU is not needed. The ICU failure paths below also return
  // the input unchanged.
  if (ascii) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls do nothing when handed a failed status, so an error from the check must be cleared
  // before normalizing.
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
  // Normalizing comes before sorting so that composed and decomposed spellings of one text become
  // equal bytes and collapse into one entry.
  for (const auto& t : texts) out.push_back(normalize_nfc(t));
  if (out.size() >= 2) {
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return json_byte_less(a, b); });
    // std::unique drops only adjacent equals, which the sort guarantees: b, a, b becomes a, b.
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
    // The elements are already in NFC here, unlike in the list form.
    write_canonical_json_string(out, set[i]);
  }
  out.push_back(']');
}

}  // namespace zuvo
