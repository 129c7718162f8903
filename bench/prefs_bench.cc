// bench-deps: zuvo_core
// One preference write end to end: read "vault.meta" and "vault.prefs", open,
// change one key, stamp, seal and replace the file atomically; for a small
// document and for one near the 61,440-byte headroom.
#include <benchmark/benchmark.h>

#include "core/plugins/prefs/pipeline.h"
#include "tests/core/prefs/every_key.h"
#include "tests/core/prefs/prefs_fixture.h"

namespace {

using namespace zuvo;
using namespace zuvo::prefs;
using namespace zuvo::prefs::test;

void BM_PrefsWrite(benchmark::State& state) {
  PrefsVault v;
  Prefs start = every_key_set();
  if (state.range(0) != 0) {
    for (int i = 0; encoded_prefs_len(start) < 60'000; ++i) start.folder_icons["folder-" + std::to_string(i)] = "icon";
  }
  v.store(start);
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string value = "label-" + std::to_string(n++);
    auto r = run(prefs_read_modify_write(v.ctx, v.root(),
                                         PrefsWrite{"label",
                                                    [&](Prefs& p, PrefsLoadStatus) {
                                                      p.label = value;
                                                      return MutationDecision{};
                                                    },
                                                    nullptr}));
    if (!r) state.SkipWithError("write failed");
  }
  state.SetLabel(state.range(0) != 0 ? "near headroom" : "every key set");
}
BENCHMARK(BM_PrefsWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

