// Build-time generation of the hash-and-displace parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuvo::desktop {

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> order;  // order[slot] = index of the key in that slot
};

// Tries hash keys from `seed` upward until every bucket finds free slots.
std::optional<PhfLayout> build_phf(const std::vector<std::string>& keys, std::size_t displacement_count,
                                   std::uint64_t seed = 0x5a75766f);

}  // namespace zuvo::desktop
