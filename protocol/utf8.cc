// Well-formed UTF-8: sequence lengths, decoding, validation and encoding.
#include "protocol/utf8.h"

namespace zuvo {

// Decodes, checks, repairs and encodes UTF-8, with one strict decoder as the judge of what is
// well-formed. Length lookup, validation of non-ASCII bytes and the three lossy conversions all go
// through that decoder, so they agree on which bytes are bad. The lossy conversions share one loop
// and differ only in the skip function that says how many bytes one U+FFFD stands for. A length of
// 0 is the decoder's error signal, and the output code point is then left unwritten.
size_t utf8_decode(std::string_view text, size_t i, char32_t& code_point) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t c = b(0);
  const size_t left = text.size() - i;
  size_t n;
  char32_t cp;
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so no range here
  // takes them. They end in the 0 branch, as does a stray continuation byte (80-BF).
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads as far as text[i + n - 1].
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The lead ranges alone still let through E0 80 80 (value 0, overlong) and ED A0 80 (0xD800, a
  // surrogate).
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  code_point = cp;
  return n;
}

size_t utf8_sequence_len(std::string_view text, size_t i) {
  char32_t ignored;
  return utf8_decode(text, i, ignored);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text with one U+FFFD for each ill-formed stretch; `skip(text, i)` is
// how many bytes (at least 1) the stretch starting at text[i] takes.
template <typename Skip>
std::string replace_ill_formed(std::string_view text, Skip skip) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_len(text, i);
    if (n == 0) {
      out.append(kReplacement);
      // A skip of 0 would keep the loop on the same byte for ever.
      i += skip(text, i);
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The longest start of a well-formed sequence at text[i], at least 1 byte.
size_t maximal_subpart_len(std::string_view text, size_t i) {
  const auto c = static_cast<uint8_t>(text[i]);
  const size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  size_t k = 1;
  while (k < want && i + k < text.size()) {
    const auto d = static_cast<uint8_t>(text[i + k]);
    uint8_t lo = 0x80, hi = 0xBF;
    // Only the second byte has narrower limits, which rule out overlong forms, surrogates and
    // values above U+10FFFF early. ED A0 80 stops at k = 1, while E2 82 at the end of the text
    // gives 2.
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
    ++k;
  }
  return k;
}

// The lead byte and the continuation bytes after it, up to the length its
// high bits announce.
size_t announced_len(std::string_view text, size_t i) {
  const auto c = static_cast<uint8_t>(text[i]);
  // Tests high bits only, so C0 and F5 count as leads here, unlike in maximal_subpart_len: C0 80
  // is one stretch of 2 bytes.
  const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  size_t k = 1;
  while (k < len && i + k < text.size() && (static_cast<uint8_t>(text[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

}  // namespace

std::string lossy_utf8_per_byte(std::string_view text) {
  return replace_ill_formed(text, [](std::string_view, size_t) { return size_t{1}; });
}

std::string lossy_utf8_maximal_subparts(std::string_view text) { return replace_ill_formed(text, maximal_subpart_len); }

std::string lossy_utf8_by_lead_length(std::string_view text) { return replace_ill_formed(text, announced_len); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zuvo
