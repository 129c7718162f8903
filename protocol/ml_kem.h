// ML-KEM-768 (FIPS 203): key generation from the 64-byte seed d || z,
// encapsulation with a caller-given 32-byte message, decapsulation with
// implicit rejection, and the input checks of the standard.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kMlKemSeedSize = 64;  // d (32) then z (32)
inline constexpr size_t kMlKemMessageSize = 32;
inline constexpr size_t kMlKemEncapsulationKeySize = 1184;
inline constexpr size_t kMlKemDecapsulationKeySize = 2400;
inline constexpr size_t kMlKemCiphertextSize = 1088;
inline constexpr size_t kMlKemSharedKeySize = 32;

using MlKemEncapsulationKey = std::array<uint8_t, kMlKemEncapsulationKeySize>;
using MlKemDecapsulationKey = SecretArray<kMlKemDecapsulationKeySize>;
using MlKemCiphertext = std::array<uint8_t, kMlKemCiphertextSize>;

enum class MlKemError {
  InvalidEncapsulationKey,  // a coefficient of the key is not below q
  InvalidDecapsulationKey,  // the embedded hash of the encapsulation key does not match
};

struct MlKemKeyPair {
  MlKemEncapsulationKey encapsulation_key;
  MlKemDecapsulationKey decapsulation_key;
};

struct MlKemEncapsulation {
  MlKemCiphertext ciphertext;
  Key32 shared_key;
};

// ML-KEM.KeyGen_internal(d, z).
MlKemKeyPair ml_kem_768_keygen(std::span<const uint8_t, kMlKemSeedSize> seed);

// The modulus check: every 12-bit coefficient of the key's polynomial part
// re-encodes to the same bytes.
bool ml_kem_768_encapsulation_key_valid(std::span<const uint8_t, kMlKemEncapsulationKeySize> ek) noexcept;

// ML-KEM.Encaps_internal(ek, m) after the modulus check. `m` must be fresh
// random bytes outside of tests.
Result<MlKemEncapsulation, MlKemError> ml_kem_768_encaps(
    std::span<const uint8_t, kMlKemEncapsulationKeySize> ek,
    std::span<const uint8_t, kMlKemMessageSize> m);

// ML-KEM.Decaps_internal(dk, c) after the hash check of dk. A ciphertext
// that does not re-encrypt to itself yields the implicit-rejection key
// (constant time, no error).
Result<Key32, MlKemError> ml_kem_768_decaps(
    std::span<const uint8_t, kMlKemDecapsulationKeySize> dk,
    std::span<const uint8_t, kMlKemCiphertextSize> ciphertext);

}  // namespace zuvo
