// Vault invites: the owner of a shared vault wraps the vault's items key
// for the invited person, seals a small JSON payload to that person, signs
// the envelope with the owner's person keys, and hands over the invite wire
// (one canonical JSON object of twelve lowercase-hex strings).
//
// Payload text (members in this order, not sorted):
//   {"owner_fingerprint_hex":..,"member_fingerprint_hex":..,
//    "wrapped_items_key_hex":..,"vault_label":..,"created_at":N}
// Payload AAD (30 bytes): form-2 prefix (10) | 2 | u16be 17 | kind label (17)
// Signed message: signing label (21) | kem_ciphertext (1,088) |
//   ephemeral_public_key (32) | person_wrap_nonce (24) | sealed payload
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/person_key.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {

inline constexpr size_t kVaultInviteBlobAadSize = 30;

struct InvitePayload {
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  std::string wrapped_items_key_hex;  // hex of the person wrap blob of the items key
  std::string vault_label;            // as the caller passed it
  uint64_t created_at = 0;            // seconds
};

struct VaultInvite {
  Bytes enc_payload;  // the payload envelope's person_wrapped_key
  std::string account_number_hash_hex;
  std::string owner_kem_ek_hex;
  std::string owner_mldsa_vk_hex;
  std::string owner_ed25519_pk_hex;
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  MlDsaSignature signature_mldsa{};
  std::array<uint8_t, 64> signature_ed25519{};
  std::array<uint8_t, 24> nonce{};
  MlKemCiphertext env_ml_kem_ct{};
  std::array<uint8_t, 32> env_ed_ephemeral_pk{};
};

// What the sync server returns when an invite is claimed.
struct ClaimedInvite {
  std::string token_hex;
  std::string vault_account_hash_hex;
  std::string payload_b64;
  bool operator==(const ClaimedInvite&) const = default;
};

enum class ClaimedInviteError : uint8_t {
  NotJson,          // not a JSON text
  WrongShape,       // neither an object nor an array of three
  WrongType,        // one of the three values is not a string
  MissingMember,    // a required member is absent
  RepeatedMember,   // a required member occurs twice
};

// KeyRejected when the recipient's keys cannot be used; EnvelopeFailed;
// SigningFailed. Nothing is returned on failure.
Result<VaultInvite, PersonCryptoError> create_vault_invite(const PersonKeypair& owner,
                                                           const PersonPublicKeys& recipient,
                                                           std::span<const uint8_t, 32> items_key,
                                                           const AccountHash& account_hash,
                                                           std::string_view vault_label, uint64_t created_at);

std::string invite_payload_json(const InvitePayload& payload);
std::array<uint8_t, kVaultInviteBlobAadSize> vault_invite_blob_aad();
std::string invite_wire_json(const VaultInvite& invite);

// An object read by member name (any order, other members ignored, each of
// the three exactly once), or an array of exactly three strings in order.
Result<ClaimedInvite, ClaimedInviteError> parse_claimed_invite(std::string_view json);

}  // namespace zuvo
