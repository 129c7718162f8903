// A secret sealed for one person (ML-KEM-768 ciphertext, a one-time Ed25519
// public key, and the aead_seal output under the derived wrap key). This is
// the record only; sealing and opening live with the person keys.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kMlKem768CiphertextBytes = 1088;

struct PersonWrap {
  std::array<uint8_t, kMlKem768CiphertextBytes> kem_ciphertext{};
  std::array<uint8_t, 32> ephemeral_public_key{};
  std::array<uint8_t, 24> person_wrap_nonce{};
  Bytes person_wrapped_key;  // plaintext length + 32 (64 for a wrapped 32-byte key)
  bool operator==(const PersonWrap&) const = default;
};

}  // namespace zuvo
