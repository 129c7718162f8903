// bench-deps: zuvo_core
// mcp_external_access over 10,000 notes in 200 folders and 50 grants (each
// with exclusions, write folders and switched-off verbs) against its floor:
// one snapshot of the note table, the copy the view starts from. The
// "ratio" counter is the view's time over the snapshot's, measured in the
// same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/plugins/mcp/commands.h"
#include "core/plugins/prefs/document.h"

namespace {

using zuvo::vault_indices::IndicesMap;

struct Fixture {
  zuvo::vault_indices::VaultIndicesState table;
  zuvo::Prefs prefs = zuvo::prefs::default_prefs();
  Fixture() {
    IndicesMap notes;
    for (int i = 0; i < 10'000; ++i) {
      zuvo::vault_indices::NoteIndices e;
      e.title = "Note " + std::to_string(i);
      // Every tenth note stays without a folder. Note 1234 goes to "Area 14/Project 34"; since 20
      // divides 200, a project number always falls under the same area.
      if (i % 10) e.folder = "Area " + std::to_string(i % 20) + "/Project " + std::to_string(i % 200);
      // Multiples of 50 are not live, 200 notes in all, and each of them is also one without a
      // folder.
      e.live = i % 50 != 0;
      notes["note-" + std::to_string(i)] = std::move(e);
    }
    zuvo::vault_indices::replace_note_indices(table, std::move(notes), std::nullopt);
    prefs.ai_excluded_folders = {"Area 3"};
    // No note lies in these two, so they exist through the preferences alone.
    prefs.deliberate_folders = {"Empty/One", "Empty/Two"};
    prefs.archived_folders = {"Area 19"};
    for (int g = 0; g < 50; ++g) {
      zuvo::McpConnectionGrant grant;
      grant.model = zuvo::McpScopeModel::Exclude;
      // Mixes names that match notes with names that don't. For g = 21 they are "Area 1", "Area
      // 1/Project 21" and "Gone 21", and the first two hold notes. For g = 2, "Area 1/Project 2"
      // holds none, because Project 2 lies under Area 2.
      grant.excluded_folders = {"Area " + std::to_string(g % 20), "Area 1/Project " + std::to_string(g), "Gone " + std::to_string(g)};
      grant.write_folders = {"Area " + std::to_string((g + 1) % 20), "Inbox"};
      grant.disabled_verbs = {"note_move", "note_edit"};
      grant.approved_at = 1'700'000'000;
      prefs.mcp_connections["assistant " + std::to_string(g)] = grant;
      prefs.mcp_write_requests.push_back({"assistant " + std::to_string(g), "Area 2/Project " + std::to_string(g), "",
                                          "note_create", uint64_t(1'700'000'000 + g), zuvo::McpRequestKind::Write});
    }
  }
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, which only read it. They call it before
  // their loops, so building is not timed.
  static Fixture f;
  return f;
}

void BM_ExternalAccessView(benchmark::State& state) {
  Fixture& f = fixture();
  using clock = std::chrono::steady_clock;
  clock::duration snapshot{}, view{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    IndicesMap copy = zuvo::vault_indices::indices_snapshot(f.table);
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(copy);
    // The view takes a snapshot of its own inside its timed span, so the ratio includes that copy:
    // 2 ms for a snapshot and 5 ms for the view give 2.5.
    zuvo::mcp::McpAccessScope scope{f.prefs, zuvo::vault_indices::indices_snapshot(f.table)};
    auto built = zuvo::mcp::mcp_external_access_build(scope).dump();
    const auto t2 = clock::now();
    benchmark::DoNotOptimize(built);
    snapshot += t1 - t0;
    view += t2 - t1;
  }
  // A ratio of summed times, with at least one tick as divisor to avoid dividing by zero.
  state.counters["ratio"] = double(view.count()) / double(std::max<clock::rep>(1, snapshot.count()));
}
BENCHMARK(BM_ExternalAccessView)->Unit(benchmark::kMillisecond);

// The floor alone.
void BM_NoteTableSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The copy is destroyed within the iteration, so the reported time covers freeing it too.
    IndicesMap copy = zuvo::vault_indices::indices_snapshot(f.table);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_NoteTableSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
