/*
 * Converts bytes to Base64 through OpenSSL and back through a lookup table of its own. The strict
 * decoder accepts one spelling for each byte string, and the line-tolerant one filters its input
 * and then calls it. The refusal function walks the text again to name the fault, so its rules
 * must change together with the decoder's.
 */
#include "protocol/base64.h"

#include <openssl/evp.h>

#include <array>

namespace zuvo {

std::string base64_encode(ByteView bytes) {
  // Four characters for each started group of three bytes: 1 byte gives 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// Each character's six bits, or 0xff for one outside the alphabet.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (int i = 0; i < 26; ++i) {
    t[static_cast<size_t>('A' + i)] = static_cast<uint8_t>(i);
    t[static_cast<size_t>('a' + i)] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

}  // namespace

std::optional<Bytes> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  // The text is non-empty and a multiple of 4 here, so both reads are in range. A third "=" is not
  // counted and fails the table lookup below.
  const int pad = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] == '=' ? 2 : 1;
  Bytes out(groups * 3 - static_cast<size_t>(pad));
  uint8_t* o = out.data();
  // Every group but the last has four characters of the alphabet.
  for (size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const uint32_t a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
    // Alphabet values stay below 64, so the top bit can come only from 0xff and one test covers
    // four characters. An "=" in an earlier group fails here too.
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const uint32_t word = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(word >> 16);
    o[1] = static_cast<uint8_t>(word >> 8);
    o[2] = static_cast<uint8_t>(word);
  }
  // Padded places add zero bits. "QQ==" gives 0x410000 and the byte 0x41; "QR==" gives 0x411000,
  // whose low 16 bits are not zero, so it is refused.
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    uint32_t v = 0;
    if (k < 4 - pad) {
      v = kValues[in[k]];
      if (v & 0x80) return std::nullopt;
    }
    word = (word << 6) | v;
  }
  o[0] = static_cast<uint8_t>(word >> 16);
  if (pad < 2) o[1] = static_cast<uint8_t>(word >> 8);
  if (pad < 1) o[2] = static_cast<uint8_t>(word);
  // Canonical: the bits that padding drops must be zero.
  if ((pad == 1 && (word & 0xFF)) || (pad == 2 && (word & 0xFFFF))) return std::nullopt;
  return out;
}

std::string base64_strict_refusal(std::string_view text) {
  if (text.size() % 4 != 0) return "InvalidLength";
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return "InvalidPadding";
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto at = [&](std::string_view what, size_t i) {
    return std::string(what) + "(" + std::to_string(i) + ", " + std::to_string(in[i]) + ")";
  };
  for (size_t i = 0; i + pad < text.size(); ++i)
    if (kValues[in[i]] & 0x80) return at("InvalidByte", i);
  // The bits that padding drops must be zero.
  if (pad > 0) {
    const size_t last = text.size() - pad - 1;
    // One "=" drops the last symbol's low 2 bits, two drop its low 4. For "QR==", R is 17, so the
    // answer is "InvalidLastSymbol(1, 82)".
    if (kValues[in[last]] & (pad == 1 ? 0x03 : 0x0F)) return at("InvalidLastSymbol", last);
  }
  return {};
}

std::optional<Bytes> base64_decode_skipping_line_ends(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') joined.push_back(c);
  return base64_decode_strict(joined);
}

}  // namespace zuvo
