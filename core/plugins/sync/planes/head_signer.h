// The writing side of vault heads: the MAC head of a vault that is not
// shared, or a head signed with this device's key (kind 3, preferred) or
// the member's person key (kind 2) for a shared vault. The head id is the
// SHA-256 of the whole record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "core/plugins/sync/planes/head_authority.h"
#include "protocol/vault_head.h"

namespace zuvo::sync {

struct HeadMacMaterial {
  std::span<const uint8_t, 32> vault_key;  // its head MAC subkey signs
};
using HeadSigner = std::variant<HeadMacMaterial, const SigningHeadAuthority*>;

struct SignedHead {
  Bytes record;
  std::array<uint8_t, 32> head_id{};
};

enum class HeadSignError : uint8_t { MayNotAuthor, NoUsableKey, KindMismatch, Encoding, Signing };
std::string_view head_sign_error_name(HeadSignError e);

Result<SignedHead, HeadSignError> sign_head(const HeadSigner& signer, VaultHead body);
Result<SignedHead, HeadSignError> build_device_signed_head(const VaultHead& body,
                                                           std::span<const uint8_t, 16> device_id,
                                                           const device_binding::DeviceSigningKey& key);
Result<SignedHead, HeadSignError> build_person_signed_head(const VaultHead& body, const HeadSignerId& author_id,
                                                           const PersonKeypair& key);

}  // namespace zuvo::sync
