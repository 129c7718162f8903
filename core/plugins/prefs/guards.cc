// Guards every preference write passes: lock, clock shedding, headroom.
#include "core/plugins/prefs/guards.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/plugins/vault_unlock/state.h"

namespace zuvo::prefs {
namespace {

size_t decimal_digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

AsyncMutex& prefs_write_lock() {
  static auto* lock = new AsyncMutex();
  return *lock;
}

uint64_t shed_removal_clocks(Prefs& prefs) {
  using namespace prefs_classification;
  size_t size = encoded_prefs_len(prefs);
  if (size <= kPrefsPlaintextCap) return 0;

  std::set<std::string> live;
  std::vector<std::string> prefixes;
  for (const auto& row : CLASSIFICATION) {
    if (!is_set_union(row.klass) || !row.klass.strategy.removals_propagate) continue;
    for (const auto& m : set_members(prefs, row.key))
      live.insert(removal_clock_name(row.key, canonical_member(row.key, m)));
    prefixes.push_back(std::string(row.key) + "/");
  }
  std::vector<std::pair<uint64_t, std::string>> candidates;
  for (const auto& [name, clock] : prefs.field_clocks) {
    if (live.contains(name)) continue;
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); }))
      candidates.emplace_back(clock, name);
  }
  std::sort(candidates.begin(), candidates.end());

  uint64_t removed = 0;
  size_t next = 0;
  while (size > kPrefsPlaintextCap && next < candidates.size()) {
    const size_t excess = size - kPrefsPlaintextCap;
    size_t estimate = 0;
    while (next < candidates.size() && estimate <= excess) {
      const auto& [clock, name] = candidates[next++];
      estimate += clock_entry_encoded_len(name, decimal_digits(clock));
      prefs.field_clocks.erase(name);
      ++removed;
    }
    size = encoded_prefs_len(prefs);
  }
  return removed;
}

bool prefs_has_headroom(const Prefs& prefs) { return encoded_prefs_len(prefs) <= kPrefsHeadroomLimit; }

IoFailureKind io_failure_kind(const IoError& error) { return classify_io_error(error); }

void store_auto_lock_seconds(VaultRuntimeState& session, uint32_t seconds) { session.store_auto_lock_seconds(seconds); }

}  // namespace zuvo::prefs
