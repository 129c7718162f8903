// SipHash-1-3 with a 128-bit result, the hash of the embedded asset table.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace zuvo::desktop {

// Returns (h1, h2), the two 64-bit halves, for keys (k0, k1).
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                      std::string_view data);

// Hash-and-displace slot: (d2 + f1*d1 + f2) mod 2^32, mod entries.
struct PhfHashes {
  std::uint32_t g, f1, f2;
};
PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key);
inline std::uint32_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2,
                              std::uint32_t entries) {
  return static_cast<std::uint32_t>(d2 + h.f1 * d1 + h.f2) % entries;
}

}  // namespace zuvo::desktop
