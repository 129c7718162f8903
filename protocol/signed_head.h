// Signed vault heads of shared (group-tier) vaults, and the check of a head
// by the key tier of the vault that holds it.
//
// Signed record:
//   0     Ed25519 signature (64)
//   64    ML-DSA-65 signature (3,309)
//   3373  signer id (16): the head author id of a person key (kind 2) or the
//         device id of a device key (kind 3)
//   3389  head body (protocol/vault_head.h); its kind byte lies at 3400
// Signature message: domain label (23, v1 person / v2 device) ‖ signer id ‖ body.
// Head author id: first 16 bytes of SHA-256(label (20) ‖ ML-KEM-768 key ‖
// Ed25519 key ‖ ML-DSA-65 key ‖ vault id).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"
#include "protocol/vault_head.h"

namespace zuvo {

inline constexpr size_t kSignedHeadSignerIdOffset = 3373;
inline constexpr size_t kSignedHeadBodyOffset = 3389;
inline constexpr size_t kSignedHeadKindOffset = kSignedHeadBodyOffset + 11;  // 3,400
inline constexpr uint8_t kVaultHeadPersonKind = 2;
inline constexpr uint8_t kVaultHeadDeviceKind = 3;

using HeadSignerId = std::array<uint8_t, 16>;

// One accepted device signer (2,000 bytes of keys and id).
struct DeviceSigner {
  std::array<uint8_t, 32> ed25519_public_key{};
  MlDsaPublicKey mldsa65_verifying_key{};
  std::array<uint8_t, 16> device_id{};
};

// Who may sign the heads of one vault: the verifying half of the cycle's
// head authority.
struct HeadAuthority {
  std::vector<PersonPublicKeys> person_signers;
  std::vector<DeviceSigner> device_signers;
  std::array<uint8_t, 16> vault_id{};
};

struct VerifiedHead {
  VaultHead head;
  HeadSignerId signer_id{};
};

HeadSignerId head_author_id(const PersonPublicKeys& keys, std::span<const uint8_t, 16> vault_id);
// The messages a person key (v1) and a device key (v2) sign.
Bytes head_signature_message_v1(const HeadSignerId& signer_id, ByteView body);
Bytes head_signature_message_v2(const HeadSignerId& signer_id, ByteView body);

Result<VerifiedHead, VaultHeadError> verify_person_signed_head(ByteView record,
                                                               std::span<const PersonPublicKeys> signers,
                                                               std::span<const uint8_t, 16> vault_id);
Result<VerifiedHead, VaultHeadError> verify_device_signed_head(ByteView record,
                                                               std::span<const DeviceSigner> signers,
                                                               std::span<const uint8_t, 16> vault_id);
// Kind byte 3 checks against the device signers (then `further`, when given
// and not empty, and that answer stands); any other byte against the person
// signers.
Result<VerifiedHead, VaultHeadError> verify_signed_head(const HeadAuthority& authority, ByteView record,
                                                        std::span<const DeviceSigner> further = {});

// How the heads of one vault are checked, chosen by its key tier: the MAC
// under the vault key (owner tiers) or the signatures against the authority
// (the group tier).
struct HeadMacKey {
  std::span<const uint8_t, 32> key;
};
using HeadVerifier = std::variant<HeadMacKey, const HeadAuthority*>;

// A MAC head answers a zero signer id.
Result<VerifiedHead, VaultHeadError> verify_head_with(const HeadVerifier& verifier, ByteView record,
                                                      std::span<const DeviceSigner> further = {});

}  // namespace zuvo
