// Build-time generation of the asset table's perfect hash.
#include "desktop/context/phf_build.h"

#include <algorithm>

#include "desktop/context/siphash.h"

namespace zuvo::desktop {
namespace {

// Groups the keys into ndisp buckets by g and finds for each bucket a pair (d1, d2) that sends all
// its keys to free slots. Two equal keys share a bucket and a slot under every pair, so a list
// with duplicates cannot be placed.
std::optional<PhfLayout> try_key(const std::vector<std::string>& keys, std::size_t ndisp,
                                 std::uint64_t hash_key) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  std::vector<PhfHashes> hashes;
  for (const auto& k : keys) hashes.push_back(phf_hashes(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(ndisp);
  for (std::size_t i = 0; i < keys.size(); ++i) buckets[hashes[i].g % ndisp].push_back(i);
  std::vector<std::size_t> bucket_order(ndisp);
  for (std::size_t i = 0; i < ndisp; ++i) bucket_order[i] = i;
  // Large buckets go first, while many slots are still free. The stable sort keeps ties in index
  // order, so the same input gives the same layout.
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(ndisp, {0, 0});
  std::vector<std::optional<std::size_t>> slots(n);
  std::vector<std::uint32_t> taken;
  for (std::size_t b : bucket_order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    // With n = 4 and two keys of (f1, f2) = (1, 2) and (2, 2), d1 = 0 sends both to one slot,
    // while d1 = 1 and d2 = 0 give slots 3 and 0.
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        taken.clear();
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          std::uint32_t s = phf_slot(hashes[i], d1, d2, n);
          if (slots[s] || std::find(taken.begin(), taken.end(), s) != taken.end()) {
            ok = false;
            break;
          }
          taken.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < buckets[b].size(); ++j) slots[taken[j]] = buckets[b][j];
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  // The n keys now hold n distinct slots, so no slot is empty and each dereference is valid.
  for (const auto& s : slots) layout.order.push_back(*s);
  return layout;
}

}  // namespace

std::optional<PhfLayout> build_phf(const std::vector<std::string>& keys, std::size_t ndisp,
                                   std::uint64_t seed) {
  if (keys.empty() || ndisp == 0) return std::nullopt;
  for (std::uint64_t k = seed; k < seed + 1000; ++k)
    if (auto l = try_key(keys, ndisp, k)) return l;
  return std::nullopt;
}

}  // namespace zuvo::desktop
