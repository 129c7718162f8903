// bench-deps: zuvo_protocol
// The preferences document near its 64 KiB cap: every setter writes it once
// and reads it once.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/canonical_json.h"
#include "protocol/prefs.h"

namespace {

// Builds the same document on every call, so the three benchmarks work on identical text. Each
// pass of the first loop adds one new clock key, and the loop ends when there are 900.
zuvo::Prefs large_prefs() {
  zuvo::Prefs p;
  for (int i = 0; p.field_clocks.size() < 900; ++i) {
    // \xC3\xA9 is the two-byte UTF-8 form of é, so the document also holds text outside ASCII.
    p.archived_folders.push_back("folder/" + std::to_string(i) + "/caf\xC3\xA9");
    // Multiplying spreads the clocks over different digit counts: i = 0 gives 0, i = 1 gives 7919
    // and i = 899 gives 7119181.
    p.field_clocks["archived_folders/folder/" + std::to_string(i)] = static_cast<uint64_t>(i) * 7919;
    p.favorites.push_back("note-" + std::to_string(i));
  }
  for (int i = 0; i < 40; ++i) {
    zuvo::SavedView v;
    v.id = "view-" + std::to_string(i);
    v.name = "View " + std::to_string(i);
    // Each view carries a nested filter; for i = 3 it is tag "t3" and status containing "done".
    v.filters = zuvo::FilterNode::and_of({zuvo::FilterNode::has_tag("t" + std::to_string(i)),
                                         zuvo::FilterNode::property("status", zuvo::PropertyOp::Contains, "done")});
    p.saved_views.views.push_back(std::move(v));
  }
  return p;
}

void BM_PrefsWrite(benchmark::State& state) {
  const zuvo::Prefs p = large_prefs();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = zuvo::write_prefs_canonical_json(p);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The document is the same on every pass, so the last size times the number of passes is the
  // total written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrefsWrite);

void BM_PrefsRead(benchmark::State& state) {
  const std::string text = zuvo::write_prefs_canonical_json(large_prefs());
  for (auto _ : state) {
    auto p = zuvo::parse_prefs_canonical_json(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrefsRead);

void BM_StrictReader(benchmark::State& state) {
  const std::string text = zuvo::write_prefs_canonical_json(large_prefs());
  for (auto _ : state) {
    // A new reader for each pass, so that parsing starts again at the beginning of the text. The
    // result is a generic JSON value, with no Prefs built from it.
    zuvo::StrictJsonReader r{text};
    auto v = zuvo::parse_strict_json_value(r);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReader);

}  // namespace

BENCHMARK_MAIN();
