// bench-deps: nlohmann_json::nlohmann_json GTest::gtest
// The interface in the real window (zuvo_desktop under Xvfb): the first
// paint of a 10,000-note list and the opening of a 1 MB note (the editor
// showing it, then the rendered view complete), each beside
// fetching the same data through the command channel alone in the same
// page. One window run measures every round; each benchmark reports those
// rounds as its iterations (manual time).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
namespace wt = zuvo::window_test;
constexpr int kRounds = 5;
constexpr int kNotes = 10000;

const nlohmann::json& timings() {
  static const nlohmann::json found = [] {
    std::string why;
    if (!wt::window_available(&why)) return nlohmann::json{{"error", why}};
    char tmpl[] = "/tmp/zuvo-ui-bench-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    auto run = wt::run_window(root, "bench.js",
                              "const ROUNDS = " + std::to_string(kRounds) + ", NOTES = " + std::to_string(kNotes) + ";",
                              wt::shots_dir("bench"), 1800);
    fs::remove_all(root);
    if (!run.probe.contains("steps")) return nlohmann::json{{"error", run.steps_error.empty() ? run.probe.dump() : run.steps_error}};
    return run.probe["steps"];
  }();
  return found;
}

void report(benchmark::State& state, const char* key) {
  const auto& t = timings();
  if (t.contains("error")) {
    state.SkipWithError(t["error"].get<std::string>().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(t[key].at(i++ % t[key].size()).get<double>() / 1000.0);
}

void BM_ListFirstPaint10k(benchmark::State& state) { report(state, "list"); }
void BM_ListFetchThroughChannel10k(benchmark::State& state) { report(state, "listFetch"); }
void BM_OpenNote1MB(benchmark::State& state) { report(state, "open"); }
void BM_OpenNote1MBRendered(benchmark::State& state) { report(state, "rendered"); }
void BM_ReadNote1MBThroughChannel(benchmark::State& state) { report(state, "openFetch"); }

}  // namespace

BENCHMARK(BM_ListFirstPaint10k)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFetchThroughChannel10k)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNote1MB)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNote1MBRendered)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNote1MBThroughChannel)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
