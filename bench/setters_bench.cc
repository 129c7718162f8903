// bench-deps: zuvo_core
// A setter row (argument decoding, plan, run, event) against the bare
// read-modify-write with the same mutation, interleaved, at a 4 KiB and a
// 60 KiB document, with the ratio of their median times; and the shedding
// of 2,000 removal-clock candidates against one encoding of the document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/plugins/prefs/setters.h"
#include "tests/core/prefs/prefs_fixture.h"

namespace {

using namespace zuvo;
using namespace zuvo::prefs;
using namespace zuvo::prefs::test;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double ms_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Prefs document_of(size_t bytes) {
  Prefs p;
  for (int i = 0; encoded_prefs_len(p) < bytes; ++i) p.folder_icons["folder-" + std::to_string(i)] = "icon";
  return p;
}

void BM_SetterRowVsBareWrite(benchmark::State& state) {
  PrefsVault v;
  v.store(document_of(size_t(state.range(0)) * 1024));
  const SetterRow* row = find_setter("set_item_colors");
  std::vector<double> row_ms, bare_ms;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string colour = "c" + std::to_string(n++);
    bare_ms.push_back(ms_of([&] {
      PrefsWrite w{"item_colors",
                   [&](Prefs& p, PrefsLoadStatus) {
                     p.item_colors = {{"note", colour}};
                     return MutationDecision{};
                   },
                   [] { return LogFields{{"count", "1"}}; }};
      if (!run(prefs_read_modify_write(v.ctx, v.root(), std::move(w)))) state.SkipWithError("bare write failed");
    }));
    row_ms.push_back(ms_of([&] {
      if (!run(run_setter(v.ctx, *row, {{"colors", {{"note", colour}}}}))) state.SkipWithError("setter failed");
    }));
  }
  state.counters["setter_ms"] = median(row_ms);
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["ratio"] = median(row_ms) / median(bare_ms);
  state.SetLabel(std::to_string(state.range(0)) + " KiB document");
}
BENCHMARK(BM_SetterRowVsBareWrite)->Arg(4)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 candidates, most of which must go, against the one encoding that
// tells how large the document is.
void BM_ShedTwoThousandVsOneEncoding(benchmark::State& state) {
  Prefs bloated;
  for (int i = 0; i < 2000; ++i) bloated.field_clocks["archived_folders/folder-" + std::to_string(i) + "/"] = 1000 + i;
  bloated.custom_theme = std::string(65'536 - encoded_prefs_len(bloated) + 40'000, 't');
  std::vector<double> shed_ms, encode_ms;
  for (auto _ : state) {
    Prefs p = clone_prefs(bloated);
    encode_ms.push_back(ms_of([&] { benchmark::DoNotOptimize(encoded_prefs_len(p)); }));
    uint64_t shed = 0;
    shed_ms.push_back(ms_of([&] { shed = shed_removal_clocks(p); }));
    if (shed == 0) state.SkipWithError("nothing shed");
  }
  state.counters["shed_ms"] = median(shed_ms);
  state.counters["encode_ms"] = median(encode_ms);
  state.counters["ratio"] = median(shed_ms) / median(encode_ms);
}
BENCHMARK(BM_ShedTwoThousandVsOneEncoding)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
