// Account numbers: a 95-bit value shown as "ZU-" and five groups of four
// Crockford base32 characters, the last one a check character over GF(32)
// (x^5 + x^2 + 1). Its hash (the first 16 bytes of SHA-256 over the 20
// canonical characters) is the vault's AccountHash.
#pragma once

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol_error.h"
#include "protocol/result.h"
#include "protocol/vault_ids.h"

namespace zuvo {

inline constexpr std::string_view kAccountNumberAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct AccountNumber {
  std::string display;               // 27 characters, "ZU-XXXX-XXXX-XXXX-XXXX-XXXX"
  AccountHash hash;                  // first 16 bytes of SHA-256(canonical)
  std::array<char, 20> canonical{};  // 19 value digits and the check digit
};

// Value = high (bits 94..64; bit 31 of `high` is ignored) and low (bits 63..0).
AccountNumber format_account_number(uint32_t high, uint64_t low);
// Tolerant parse of typed text: NFC, whitespace removed, optional "ZU-"
// prefix, dashes removed, case folded, 20 digits with a valid check.
// Every failure is AccountNumberInvalid.
Result<AccountNumber, ProtocolError> parse_account_number(std::string_view text);
// The account number of a 16-byte identifier: its top 95 bits (the bytes
// read as a big-endian 128-bit number, shifted right by 33).
AccountNumber account_number_from_hash(std::span<const uint8_t, 16> id);
std::string account_number_display(const std::array<char, 20>& canonical);

}  // namespace zuvo
