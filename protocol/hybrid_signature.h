// Verification of hybrid signatures: an Ed25519 signature and an ML-DSA-65
// signature (pure, empty context) over the same message. Valid only when
// both halves verify. Ed25519 follows RFC 8032 with the cofactorless
// equation and no small-order refusals (see protocol/ed25519.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kHybridSignatureSize = kEd25519SignatureSize + kMlDsaSignatureSize;  // 3,373
inline constexpr size_t kDeviceSigningKeysSize = 32 + kMlDsaPublicKeySize;                  // 1,984

struct HybridSignature {
  std::array<uint8_t, kEd25519SignatureSize> ed25519{};  // R (32) then s (32)
  MlDsaSignature ml_dsa{};

  HybridSignature() = default;
  HybridSignature(const HybridSignature&) = default;
  HybridSignature& operator=(const HybridSignature&) = default;
  ~HybridSignature() {
    secure_wipe(ed25519.data(), ed25519.size());
    secure_wipe(ml_dsa.data(), ml_dsa.size());
  }
};

// Refusals of person-signed records. Codes are fixed: callers translate them.
enum class PersonKeyError : uint8_t {
  InvalidPublicKey = 0,  // the Ed25519 public key does not decode
  BadSignature = 1,      // either half fails
  MalformedRecord = 2,   // used by the records built on these checks
};

// Against a person's Ed25519 key and ML-DSA-65 verifying key.
Result<void, PersonKeyError> verify_person_signature(const PersonPublicKeys& keys, ByteView message,
                                                     const HybridSignature& signature);

// Against a device's public signing keys: Ed25519 key (32) then ML-DSA-65
// verifying key (1,952). Every failure is the same false.
bool verify_hybrid_signature(std::span<const uint8_t, kDeviceSigningKeysSize> device_keys,
                             ByteView message, const HybridSignature& signature);

}  // namespace zuvo
