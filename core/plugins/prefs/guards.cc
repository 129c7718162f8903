// Guards every preference write passes: lock, clock shedding, headroom.
#include "core/plugins/prefs/guards.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/session/state.h"

namespace zuvo::prefs {
namespace {

// Keeps the preferences document within its size limits and hands out the lock its writers share.
// The main work is in shed_removal_clocks: it names the clocks that still belong to a set member
// or map entry, gathers the others as candidates, and erases them from `field_clocks` until the
// encoded document fits. The helpers here serve it by listing map entries and by estimating what
// an erased clock frees.
size_t decimal_digits(uint64_t v) {
  size_t n = 1;
  // Zero skips the loop and counts as one digit; 1234 is divided three times and gives 4.
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// The entry names of a per-key-map key.
std::vector<std::string> per_key_map_entries(const Prefs& p, std::string_view key) {
  if (key == "device_names") return keys_of(p.device_names);
  if (key == "folder_icons") return keys_of(p.folder_icons);
  if (key == "item_colors") return keys_of(p.item_colors);
  if (key == "item_order") return keys_of(p.item_order);
  if (key == "periodic_notes") return keys_of(p.periodic_notes);
  if (key == "calendar_settings") return keys_of(p.calendar_settings);
  // A key without a line above yields no entries, so shed_removal_clocks would take every clock
  // under it for a leftover. A new per-key map needs its own line here.
  return {};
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
    // The closing slash keeps one key from matching another that merely begins with the same
    // letters.
    prefixes.push_back(std::string(row.key) + "/");
  }
  auto under = [](const std::string& name, const std::vector<std::string>& ps) {
    return std::any_of(ps.begin(), ps.end(), [&](const std::string& p) { return name.starts_with(p); });
  };
  // Entry clocks of per-key maps whose entry is gone: shed after every set
  // removal clock, or churn in those maps would grow the document for good.
  std::vector<std::string> map_prefixes;
  for (const auto& row : CLASSIFICATION) {
    if (row.klass.kind != KeyClassKind::Shared || row.klass.strategy.kind != MergeStrategyKind::PerKeyMapMerge)
      continue;
    for (const auto& entry : per_key_map_entries(prefs, row.key)) live.insert(std::string(row.key) + "/" + entry);
    map_prefixes.push_back(std::string(row.key) + "/");
  }
  std::vector<std::pair<uint64_t, std::string>> candidates, map_candidates;
  for (const auto& [name, clock] : prefs.field_clocks) {
    if (live.contains(name)) continue;
    if (under(name, prefixes)) candidates.emplace_back(clock, name);
    else if (under(name, map_prefixes)) map_candidates.emplace_back(clock, name);
  }
  std::sort(candidates.begin(), candidates.end());
  std::sort(map_candidates.begin(), map_candidates.end());
  candidates.insert(candidates.end(), map_candidates.begin(), map_candidates.end());

  uint64_t removed = 0;
  size_t next = 0;
  while (size > kPrefsPlaintextCap && next < candidates.size()) {
    const size_t excess = size - kPrefsPlaintextCap;
    size_t estimate = 0;
    // Encoding the whole document is the costly step, so clocks go in batches and the true size is
    // measured after each. With 100 bytes of excess and entries estimated at 40, the sum runs 40,
    // 80, 120 and three go; if the estimate was too high, the outer loop takes another batch.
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

// The limit lies 4,096 bytes below the cap, so a document of 63,000 bytes fails here although
// shed_removal_clocks would leave it alone.
bool prefs_has_headroom(const Prefs& prefs) { return encoded_prefs_len(prefs) <= kPrefsHeadroomLimit; }

IoFailureKind io_failure_kind(const IoError& error) { return classify_io_error(error); }

void store_auto_lock_seconds(VaultRuntimeState& session, uint32_t seconds) { session.activity.store_auto_lock_seconds(seconds); }

}  // namespace zuvo::prefs
