// The retention selection over (capture time, size) pairs.
#include "core/snapshot_policy.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace zuvo {

// Picks prunable snapshots by walking positions newest first through the age, count and byte
// limits in turn. The sort reorders positions only, never the pairs, so the answer can index the
// caller's own list directly.
std::vector<size_t> select_snapshots_to_prune(const std::vector<std::pair<uint64_t, uint64_t>>& snapshots,
                                              uint64_t now_ms, const SnapshotRetentionPolicy& policy) {
  std::vector<size_t> order(snapshots.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return snapshots[a].first > snapshots[b].first; });
  // Held at 0 when the clock is below the age limit, since the subtraction would otherwise wrap
  // and expire everything.
  const uint64_t cutoff = now_ms > policy.max_age_ms ? now_ms - policy.max_age_ms : 0;
  uint64_t kept_count = 0, kept_bytes = 0;
  std::vector<size_t> removed;
  for (size_t i : order) {
    const auto [at, size] = snapshots[i];
    if (at < cutoff) {
      removed.push_back(i);
      continue;
    }
    if (kept_count == 0) {
      kept_count = 1;
      kept_bytes = size;
      continue;
    }
    if (kept_count >= policy.max_count) {
      removed.push_back(i);
      continue;
    }
    const uint64_t sum =
        kept_bytes > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max() : kept_bytes + size;
    // An entry over budget is passed over without ending the walk: with a budget of 100, sizes 60,
    // 50, 30 keep 60 and 30.
    if (sum > policy.max_total_bytes) {
      removed.push_back(i);
      continue;
    }
    ++kept_count;
    kept_bytes = sum;
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace zuvo
