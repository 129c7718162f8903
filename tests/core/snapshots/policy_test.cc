// The retention selection over (capture time, size) pairs, newest first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/snapshot_policy.h"

namespace zuvo {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
// Feeds lists of capture times and sizes to select_snapshots_to_prune and compares the positions
// it returns for removal. Age, count and total bytes each get cases at their limits, all measured
// against a fixed present.
constexpr uint64_t kNow = 1'700'000'000'000, kWeek = 604'800'000, kMiB = 1 << 20;

// Entries lie 100 ms apart, newest first, so 250 of them span under 25 seconds and age plays no
// part.
Pairs within_minute(size_t n, uint64_t size) {
  Pairs p;
  for (size_t i = 0; i < n; ++i) p.emplace_back(kNow - i * 100, size);
  return p;
}

TEST(SnapshotRetention, SelectsByAgeCountAndBytes) {
  struct Case {
    const char* name;
    Pairs snapshots;
    uint64_t now;
    std::vector<size_t> removed;
  } cases[] = {
      {"201 small ones: the oldest goes", within_minute(201, 1024), kNow, {200}},
      {"200 small ones: all stay", within_minute(200, 1024), kNow, {}},
      {"byte budget skips what does not fit and keeps a smaller older one",
       {{kNow, 200 * kMiB}, {kNow - 1, 100 * kMiB}, {kNow - 2, 50 * kMiB}}, kNow, {1}},
      {"one over the byte cap alone stays", {{kNow, 300 * kMiB}}, kNow, {}},
      {"newest older than a week: all go", {{kNow - 8 * 86'400'000ull, 1}, {kNow - 9 * 86'400'000ull, 1}}, kNow, {0, 1}},
      {"exactly at the cut-off stays, a millisecond older goes", {{kNow - kWeek, 1}, {kNow - kWeek - 1, 1}}, kNow, {1}},
      {"a clock before the first week removes nothing for age", {{0, 1}, {5, 1}}, kWeek - 1, {}},
      {"a future snapshot is within the window", {{kNow + 60'000, 1}, {kNow, 1}}, kNow, {}},
      {"an empty list", {}, kNow, {}},
      {"unsorted input is sorted by time, positions kept", {{kNow - 10, 200 * kMiB}, {kNow, 100 * kMiB}, {kNow - 5, 100 * kMiB}}, kNow, {0}},
      {"sizes that would overflow saturate", {{kNow, UINT64_MAX}, {kNow - 1, UINT64_MAX}}, kNow, {1}},
  };
  // In the byte budget case 200 MiB is kept, 100 more would make 300 and is skipped, and 50 makes
  // 250 and fits. Results are positions in the input, not in the sorted order.
  for (const auto& c : cases)
    EXPECT_EQ(select_snapshots_to_prune(c.snapshots, c.now, DEFAULT_SNAPSHOT_RETENTION), c.removed) << c.name;
}

TEST(SnapshotRetention, EqualTimesKeepTheListingOrderAndTheNewestSurvivesAZeroCount) {
  // The byte limit is out of reach, leaving the count to decide.
  const SnapshotRetentionPolicy one{kWeek, 1, UINT64_MAX}, none{kWeek, 0, UINT64_MAX};
  const Pairs same{{kNow, 1}, {kNow, 2}, {kNow, 3}};
  EXPECT_EQ(select_snapshots_to_prune(same, kNow, one), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(select_snapshots_to_prune(same, kNow, none), (std::vector<size_t>{1, 2}));
  // 250 entries less the 200 allowed.
  EXPECT_EQ(select_snapshots_to_prune(within_minute(250, 10), kNow, DEFAULT_SNAPSHOT_RETENTION).size(), 50u);
}

}  // namespace
}  // namespace zuvo
