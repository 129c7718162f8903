// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512
// and the extendable-output functions SHAKE128/SHAKE256, which can be
// squeezed any number of times (ML-KEM and ML-DSA sample from them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/secure.h"

namespace zuvo {

void keccak_f1600(std::array<uint64_t, 25>& state) noexcept;

// A Keccak sponge with rate `rate` bytes and domain-separation byte `suffix`.
// Absorb any number of times, then squeeze any number of times; absorbing
// after the first squeeze is a programming error and is ignored.
// The state is wiped on destruction, since inputs are often secret.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t suffix) noexcept;
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = delete;
  KeccakSponge& operator=(const KeccakSponge&) = delete;

  void absorb(ByteView data) noexcept;
  void squeeze(std::span<uint8_t> out) noexcept;
  void reset() noexcept;

 private:
  void finish() noexcept;

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;  // byte offset within the current block
  uint8_t suffix_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() noexcept : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() noexcept : KeccakSponge(kRate, 0x1f) {}
};

std::array<uint8_t, 32> sha3_256(ByteView data) noexcept;
std::array<uint8_t, 64> sha3_512(ByteView data) noexcept;
void shake128(ByteView data, std::span<uint8_t> out) noexcept;
void shake256(ByteView data, std::span<uint8_t> out) noexcept;

}  // namespace zuvo
