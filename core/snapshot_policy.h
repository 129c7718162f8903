// The snapshot retention policy (pure): which snapshots of one note fall
// outside the age, count and byte limits. (The start-up sweep's tree tests
// live with the sweep, in core/vault_registry.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>


namespace zuvo {

struct SnapshotRetentionPolicy {
  uint64_t max_age_ms = 0;
  uint64_t max_count = 0;
  uint64_t max_total_bytes = 0;
};

inline constexpr SnapshotRetentionPolicy DEFAULT_SNAPSHOT_RETENTION{604'800'000, 200, 268'435'456};

// `snapshots`: (captured_at_ms, size_bytes) pairs newest first, as the
// listing gives them. Answers the ascending positions to remove. The newest
// snapshot within the age window is always kept, whatever its size or the
// count limit; the byte budget is filled greedily, newest first.
std::vector<std::size_t> select_snapshots_to_prune(const std::vector<std::pair<uint64_t, uint64_t>>& snapshots,
                                              uint64_t now_ms, const SnapshotRetentionPolicy& policy);

}  // namespace zuvo
