// Account numbers: text form, check character and hash.
#include "protocol/account_number.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "protocol/hex.h"

namespace zuvo {
namespace {

// Multiplies by x in the 32-element field of 5-bit values, reducing by x^5 + x^2 + 1 (0x25): 16
// doubles to 32, which becomes 5. The input must be below 32.
uint8_t times_x(uint8_t a) {
  return a < 16 ? static_cast<uint8_t>(2 * a) : static_cast<uint8_t>((2 * a) ^ 0x25);
}

int digit_value(char c) {
  auto pos = kAccountNumberAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The hash is the first 16 bytes of SHA-256 over the 20 canonical characters, so the prefix,
// hyphens and letter case of typed text don't affect it.
AccountNumber from_canonical(const std::array<char, 20>& canonical) {
  AccountNumber n;
  n.canonical = canonical;
  n.display = account_number_display(canonical);
  auto digest = sha256_digest(ByteView(reinterpret_cast<const uint8_t*>(canonical.data()), 20));
  for (size_t i = 0; i < 16; ++i) n.hash.bytes[i] = digest[i];
  return n;
}

bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// NFC, then the ASCII characters left once whitespace is removed; false when
// anything else remains.
bool nfc_ascii_without_space(std::string_view text, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  // Malformed UTF-8 becomes U+FFFD here, which the ASCII test below rejects. NFC turns a few
  // characters into ASCII, such as the Kelvin sign into K.
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = nfc->normalize(input, status);
  if (U_FAILURE(status)) return false;
  for (int32_t i = 0; i < normal.length();) {
    UChar32 c = normal.char32At(i);
    i += U16_LENGTH(c);
    if (is_white_space(c)) continue;
    if (c > 0x7f) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

}  // namespace

std::string account_number_display(const std::array<char, 20>& c) {
  std::string out = "ZU";
  for (size_t i = 0; i < 20; ++i) {
    if (i % 4 == 0) out.push_back('-');
    out.push_back(c[i]);
  }
  return out;
}

AccountNumber format_account_number(uint32_t high, uint64_t low) {
  // 31 bits of high and 64 of low make 95, exactly 19 digits of 5 bits, taken from the top down.
  // The top bit of high is dropped.
  unsigned __int128 value = (static_cast<unsigned __int128>(high & 0x7fffffffu) << 64) | low;
  std::array<char, 20> canonical{};
  uint8_t acc = 0;
  for (int i = 0; i < 19; ++i) {
    auto d = static_cast<uint8_t>((value >> (90 - 5 * i)) & 31);
    acc = i == 0 ? d : static_cast<uint8_t>(times_x(acc) ^ d);
    canonical[i] = kAccountNumberAlphabet[d];
  }
  // Chosen so that one more step of the same sum gives times_x(acc) ^ times_x(acc) = 0, which is
  // what parsing tests for. One wrong digit, or two unequal neighbours swapped, leaves a nonzero
  // sum.
  canonical[19] = kAccountNumberAlphabet[times_x(acc)];
  return from_canonical(canonical);
}

Result<AccountNumber, ProtocolError> parse_account_number(std::string_view text) {
  const auto invalid = std::unexpected(ProtocolError::AccountNumberInvalid);
  std::string s;
  if (!nfc_ascii_without_space(text, s)) return invalid;
  // The prefix is removed only with its hyphen: "ZU" written directly before 20 digits leaves 22
  // and fails the length test.
  if (s.size() >= 3 && (s[0] == 'Z' || s[0] == 'z') && (s[1] == 'U' || s[1] == 'u') && s[2] == '-')
    s.erase(0, 3);
  std::string digits;
  for (char c : s) {
    if (c == '-') continue;
    digits.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (digits.size() != 20) return invalid;
  std::array<char, 20> canonical{};
  uint8_t acc = 0;
  for (size_t i = 0; i < 20; ++i) {
    int d = digit_value(digits[i]);
    if (d < 0) return invalid;
    acc = i == 0 ? static_cast<uint8_t>(d) : static_cast<uint8_t>(times_x(acc) ^ d);
    canonical[i] = digits[i];
  }
  if (acc != 0) return invalid;
  return from_canonical(canonical);
}

AccountNumber account_number_from_hash(std::span<const uint8_t, 16> id) {
  uint64_t hi = 0, lo = 0;
  for (size_t i = 0; i < 8; ++i) hi = (hi << 8) | id[i];
  for (size_t i = 8; i < 16; ++i) lo = (lo << 8) | id[i];
  // Keeps the first 95 bits of the big-endian id: hi's top 31 as the high word, then hi's low 33
  // and lo's top 31 as the low word. Ids that differ only in their last 33 bits get the same
  // number.
  return format_account_number(static_cast<uint32_t>(hi >> 33), (lo >> 33) | (hi << 31));
}

}  // namespace zuvo
