// Text forms of vault ids.
#include "core/plugins/vault_unlock/ids.h"

#include "protocol/hex.h"

namespace zuvo {

std::string lower_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string fmt_vault_id(const VaultId& id) {
  std::string hex = lower_hex(ByteView(id.bytes.data(), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Returns nothing for missing text, a length other than 36, a misplaced hyphen or a character that
// is no digit. 36 characters less 4 hyphens leave 32 digits, so n ends at 16 and high is back at
// -1.
std::optional<VaultId> parse_vault_id(std::optional<std::string_view> text) {
  if (!text || text->size() != 36) return std::nullopt;
  VaultId id;
  size_t n = 0;
  int high = -1;
  for (size_t i = 0; i < 36; ++i) {
    char c = (*text)[i];
    bool hyphen_pos = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_pos) {
      if (c != '-') return std::nullopt;
      continue;
    }
    const int v = lower_hex_digit_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      // The first digit of a pair waits in high: 'a' then '5' gives 10 << 4 | 5, byte 0xa5.
      id.bytes[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  // Byte 6 opens the third group, so its first digit must be 7, the UUID version.
  if ((id.bytes[6] >> 4) != 7) return std::nullopt;
  return id;
}

}  // namespace zuvo
