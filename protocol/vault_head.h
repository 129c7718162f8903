// The vault head: the vault's version vector and signer set, authenticated
// by a MAC (kind 1) or a signature block (kinds 2 and 3, checked by sync).
//
// Body (integers big-endian):
//   0  form-1 AAD prefix (10)   10 version 1   11 kind
//   12 subject_id (16)   28 content_digest (32)   60 head_counter (8)
//   68 c = number of signer keys (0..2), then c keys of 32 bytes, ascending
//   69+32c L = 4 + 24n (4)   73+32c n >= 1 (4)
//   77+32c n entries: actor_id (16) ‖ counter (8), ascending by actor_id
// MAC form: body ‖ HMAC-SHA256(head MAC subkey, body). Head id: SHA-256 of the record.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/hex.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr uint8_t kVaultHeadMacKind = 1;
inline constexpr size_t kVaultHeadMacBytes = 32;

struct VaultHead {
  uint8_t kind = kVaultHeadMacKind;
  std::array<uint8_t, 16> subject_id{};
  std::array<uint8_t, 32> content_digest{};
  uint64_t head_counter = 0;
  std::vector<std::array<uint8_t, 32>> signer_keys;  // 0..2, distinct
  std::vector<VersionEntry> version_vector;           // at least one entry
  bool operator==(const VaultHead&) const = default;
};

enum class VaultHeadError : uint8_t {
  TooManySigners = 0,
  SignersUnsorted = 1,
  VersionVectorUnsorted = 2,
  VersionVectorEmpty = 3,
  TooShort = 4,
  LengthMismatch = 5,
  PrefixMismatch = 6,
  VersionMismatch = 7,
  KindMismatch = 8,
  VersionVectorMalformed = 9,
  MacMismatch = 10,
  // Signed heads (protocol/signed_head.h) and the head state record.
  SignatureMismatch = 11,
  AuthorUnknown = 12,
  BadMagic = 13,
  BadVersion = 14,
};

// Canonical body: signer keys and entries sorted; a repeated actor id is
// VersionVectorUnsorted.
Result<Bytes, VaultHeadError> encode_vault_head_body(const VaultHead& head);
// Strict decoder of a body whose kind byte must be `expected_kind`.
Result<VaultHead, VaultHeadError> parse_vault_head(ByteView body, uint8_t expected_kind);

struct MacHeadRecord {
  Bytes record;
  std::array<uint8_t, 32> head_id{};
};
// The MAC form of a kind-1 head under the vault key `key` (the MAC key is its
// version-1 head MAC subkey).
Result<MacHeadRecord, VaultHeadError> vault_head_digest(const VaultHead& head,
                                                        std::span<const uint8_t, 32> key);
// Checks the MAC in constant time, then decodes the body with kind 1.
Result<VaultHead, VaultHeadError> verify_vault_head_mac(std::span<const uint8_t, 32> key,
                                                        ByteView record);

}  // namespace zuvo
