#include "protocol/keccak.h"

#include <bit>

namespace zuvo {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and the pi permutation, in the order lanes are visited
// by the combined rho-pi step starting from lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                          27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

static_assert(std::endian::native == std::endian::little, "lanes are read little-endian");

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& a) noexcept {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t current = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const uint64_t next = a[j];
      a[j] = std::rotl(current, kRho[i]);
      current = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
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
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish() noexcept {
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  bytes[pos_] ^= suffix_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) noexcept {
  if (!squeezing_) finish();
  const auto* bytes = reinterpret_cast<const uint8_t*>(state_.data());
  for (uint8_t& b : out) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    b = bytes[pos_++];
  }
}

std::array<uint8_t, 32> sha3_256(ByteView data) noexcept {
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
