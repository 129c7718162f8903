// bench-deps: zuvo_core
// Search hydration of a vault of 10,000 "NC05" notes as the unlock runs it
// (load_search_singleton), from the persisted index and without one, against
// the program's own re-index of the same notes one at a time (read, open,
// index: what follows every note write). The baseline runs in the same
// iteration; "ratio" is the median hydration over the median re-index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "bench/note_corpus.h"
#include "tests/core/notes/notes_fixture.h"
#include "tests/core/unlock/vault_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;
using Clock = std::chrono::steady_clock;

constexpr int kNotes = 10'000;

struct Vault {
  notes::test::NotesVault v{true, "hydration-bench"};
  std::vector<notes::NoteId> ids;
  search::SearchState search;
  unlock_test::WrittenVault written = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw");
  Vault() {
    std::ofstream(v.root / "vault.meta", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
    // The vault's own keys, the owner key with them (the search index is sealed under a key from it).
    v.lock();
    UnlockedSlot slot;
    slot.items_key = written.items_key.copy();
    slot.meta_vault_id = written.items_key_id;
    slot.owner_key = written.root_key.copy();
    block_on(v.state.install_unlocked_slot(v.vid, std::move(slot)));
    ids = bench::write_nc05_notes(v.notes(), written.items_key.span(), written.items_key_id.bytes, kNotes);
  }
  search::SearchSyncContext ctx() { return search::SearchSyncContext{v.state, search, v.io, v.paths, {}}; }
  bool hydrate() {
    auto c = ctx();
    return test_support::run(search::load_search_singleton(c)) == search::SearchHydrateOutcome::Hydrated;
  }
  bool persist() {
    auto c = ctx();
    return test_support::run(search::persist_active_search_index(c)).has_value();
  }
  // What a note write does for the index, for every note in turn.
  bool reindex_one_at_a_time() {
    for (const auto& id : ids) {
      auto record = test_support::run(v.io.read(notes::note_path(v.notes(), id)));
      if (!record) return false;
      auto text = notes::decode_note_text(*record, id, written.items_key.span(), written.items_key_id.bytes);
      if (!text) return false;
      const std::string body(text->text());
      search::refresh_note_document(search, notes::note_id_text(id), notes::extract_title(body).value_or(""), body);
    }
    // A write's document is analysed and installed after the write; the
    // re-index has ended once the last one is in the index.
    search::search_state_vault(search);
    return true;
  }
};

void hydrate_against_reindex(benchmark::State& state, bool with_snapshot) {
  Vault vault;
  if (!vault.hydrate() || !vault.persist()) {
    state.SkipWithError("first hydration or persist failed");
    return;
  }
  if (!with_snapshot) fs::remove(vault.v.root / std::string(search::kSearchFileName));
  std::vector<double> hydrations, reindexes;
  for (auto _ : state) {
    search::clear_search_state(vault.search);
    const auto r0 = Clock::now();
    const bool reindexed = vault.reindex_one_at_a_time();
    const auto r1 = Clock::now();
    search::clear_search_state(vault.search);
    const auto h0 = Clock::now();
    const bool hydrated = vault.hydrate();
    const auto h1 = Clock::now();
    if (!reindexed || !hydrated) {
      state.SkipWithError("hydration failed");
      break;
    }
    const double h = std::chrono::duration<double>(h1 - h0).count();
    state.SetIterationTime(h);
    hydrations.push_back(h);
    reindexes.push_back(std::chrono::duration<double>(r1 - r0).count());
  }
  state.counters["reindex_ms"] = bench::median(reindexes) * 1e3;
  state.counters["hydrate_ms"] = bench::median(hydrations) * 1e3;
  state.counters["ratio"] = bench::median(reindexes) > 0 ? bench::median(hydrations) / bench::median(reindexes) : 0;
}

void BM_HydrateFromPersistedIndex(benchmark::State& state) { hydrate_against_reindex(state, true); }
void BM_HydrateWithoutPersistedIndex(benchmark::State& state) { hydrate_against_reindex(state, false); }

BENCHMARK(BM_HydrateFromPersistedIndex)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HydrateWithoutPersistedIndex)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
