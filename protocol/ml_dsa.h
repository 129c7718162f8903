// ML-DSA-65 (FIPS 204): key generation from the 32-byte seed xi, signing
// and verification through the pure interface, where the signed message is
// M' = 0x00 || len(ctx) || ctx || M. Callers use the empty context.
// Signing is hedged (fresh 32-byte rnd) unless a test asks for the
// deterministic variant (rnd = 32 zero bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kMlDsaSeedSize = 32;
inline constexpr size_t kMlDsaRandomSize = 32;
inline constexpr size_t kMlDsaPublicKeySize = 1952;
inline constexpr size_t kMlDsaSecretKeySize = 4032;
inline constexpr size_t kMlDsaSignatureSize = 3309;
inline constexpr size_t kMlDsaMaxContextSize = 255;

using MlDsaPublicKey = std::array<uint8_t, kMlDsaPublicKeySize>;
using MlDsaSecretKey = SecretArray<kMlDsaSecretKeySize>;
using MlDsaSignature = std::array<uint8_t, kMlDsaSignatureSize>;

enum class MlDsaError {
  ContextTooLong,     // more than 255 context bytes
  RandomUnavailable,  // the OS random source failed while hedging
};

struct MlDsaKeyPair {
  MlDsaPublicKey public_key;
  MlDsaSecretKey secret_key;
};

// ML-DSA.KeyGen_internal(xi).
MlDsaKeyPair ml_dsa_65_keygen(std::span<const uint8_t, kMlDsaSeedSize> seed);

// ML-DSA.Sign with a caller-given rnd.
Result<MlDsaSignature, MlDsaError> ml_dsa_65_sign(std::span<const uint8_t, kMlDsaSecretKeySize> secret_key,
                                                  ByteView message,
                                                  std::span<const uint8_t, kMlDsaRandomSize> rnd,
                                                  ByteView context = {});

// Hedged signing: rnd is drawn from the OS random source.
Result<MlDsaSignature, MlDsaError> ml_dsa_65_sign_hedged(
    std::span<const uint8_t, kMlDsaSecretKeySize> secret_key, ByteView message, ByteView context = {});

// Deterministic signing (rnd = 0^32), for tests and known answers.
Result<MlDsaSignature, MlDsaError> ml_dsa_65_sign_deterministic(
    std::span<const uint8_t, kMlDsaSecretKeySize> secret_key, ByteView message, ByteView context = {});

// ML-DSA.Verify. A signature of any length but 3,309 bytes, a malformed hint
// or a response coefficient of absolute value >= gamma1 - beta is invalid.
bool ml_dsa_65_verify(std::span<const uint8_t, kMlDsaPublicKeySize> public_key, ByteView message,
                      ByteView signature, ByteView context = {});

}  // namespace zuvo
