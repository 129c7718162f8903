// Keccak-f[1600], SHA3 and SHAKE.
#include "protocol/keccak.h"

#include <bit>

namespace zuvo {
namespace {

// Computes the Keccak-f[1600] permutation and runs SHA3 and SHAKE on it as a sponge. Input is
// XORed into the first rate_ bytes of the state, which is permuted whenever a block fills; the
// first squeeze pads through finish, and output is then read from those same bytes. pos_ is the
// offset in the block in both phases, and squeezing_ marks a switch that only reset undoes.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offset of lane x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// pi moves lane (x, y) to (y, 2x + 3y).
constexpr int pi_target(int i) {
  // Lane 1 (x 1, y 0) goes to 0 + 5 * 2 = 10; lane 6 (x 1, y 1) goes to 1 + 5 * 0 = 1.
  const int x = i % 5, y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

static_assert(std::endian::native == std::endian::little, "lanes are read little-endian");

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& state) noexcept {
  // Fully unrolled over constant indices so the lanes stay in registers.
  uint64_t a[25], b[25], c[5];
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5;
      // x + 4 stands for x - 1, so the index never goes negative.
      const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      // Written to b because the target lane of a may not have been read yet.
      b[pi_target(i)] = std::rotl(a[i] ^ d, kRho[i]);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, row = i - x;
      a[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

KeccakSponge::KeccakSponge(size_t rate, uint8_t suffix) noexcept : rate_(rate), suffix_(suffix) {}

KeccakSponge::~KeccakSponge() { secure_wipe(state_.data(), sizeof(state_)); }

void KeccakSponge::reset() noexcept {
  secure_wipe(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(ByteView data) noexcept {
  if (squeezing_) return;
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  for (uint8_t b : data) {
    bytes[pos_++] ^= b;
    // Permuting at once keeps pos_ below rate_, which finish needs to place the suffix inside the
    // block.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish() noexcept {
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  bytes[pos_] ^= suffix_;
  // With pos_ at rate_ - 1 both XORs hit one byte: 0x06 and 0x80 give 0x86.
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) noexcept {
  if (!squeezing_) finish();
  const auto* bytes = reinterpret_cast<const uint8_t*>(state_.data());
  for (uint8_t& b : out) {
    // Tested before reading, so output split over several calls equals one long squeeze.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    b = bytes[pos_++];
  }
}

std::array<uint8_t, 32> sha3_256(ByteView data) noexcept {
  // The rate is 200 state bytes less twice the digest size: 200 - 64 = 136, and 72 for sha3_512.
  KeccakSponge sponge(136, 0x06);
  sponge.absorb(data);
  std::array<uint8_t, 32> out;
  sponge.squeeze(out);
  return out;
}

std::array<uint8_t, 64> sha3_512(ByteView data) noexcept {
  KeccakSponge sponge(72, 0x06);
  sponge.absorb(data);
  std::array<uint8_t, 64> out;
  sponge.squeeze(out);
  return out;
}

void shake128(ByteView data, std::span<uint8_t> out) noexcept {
  Shake128 sponge;
  sponge.absorb(data);
  sponge.squeeze(out);
}

void shake256(ByteView data, std::span<uint8_t> out) noexcept {
  Shake256 sponge;
  sponge.absorb(data);
  sponge.squeeze(out);
}

}  // namespace zuvo
