// SipHash-1-3 with a 128-bit result.
#include "desktop/context/siphash.h"

#include <cstring>

namespace zuvo::desktop {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                      std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  // The 0xee here and before the final rounds, and the 0xdd further down, belong to the 128-bit
  // form of SipHash; without them the halves would not match other implementations.
  v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
  std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t m = 0;
    // The bytes are joined lowest first whatever the machine's byte order, so the hash is the same
    // on every platform.
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i * 8 + b];
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the length's low byte on top and the 0 to 7 leftover bytes below it: for
  // 10 bytes of data, bytes 8 and 9 fill the low 16 bits and the top byte is 10.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = 0; i < (len & 7); ++i)
    last |= static_cast<std::uint64_t>(p[blocks * 8 + i]) << (8 * i);
  v3 ^= last;
  round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  std::uint64_t h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  std::uint64_t h2 = v0 ^ v1 ^ v2 ^ v3;
  return {h1, h2};
}

// g picks the bucket, f1 and f2 the slot. Builder and lookup must split the hash the same way, or
// a finished layout no longer finds its keys.
PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key) {
  auto [h1, h2] = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
          static_cast<std::uint32_t>(h2)};
}

}  // namespace zuvo::desktop
