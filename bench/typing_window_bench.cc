// bench-deps: zuvo_core nlohmann_json::nlohmann_json GTest::gtest
// Typing in the real window (zuvo_desktop under Xvfb with openbox): 400
// characters at 40 a second through real key presses (xdotool) into a
// 150 KB note of 2,000 lines and into a 1 KB note, the rendered view
// beside the editor. Each key's time is from its keydown to the first frame
// after the editor showed it, by the page's own clocks; the short note is
// the baseline. One window run types into both in turn, kRounds times; each
// benchmark reports its note's keys as its iterations (manual time), with
// the 95th percentile and, for the long note, its ratio to the short
// note's. The page's named measures of the work done while typing, and at
// the saves after, are printed after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/ui/journal_note.h"
#include "tests/desktop/ui/window_driver.h"

namespace {

namespace wt = zuvo::window_test;
namespace ht = zuvo::headless_test;
constexpr int kKeys = 400;
constexpr int kRounds = 3;

std::string typed_text() {
  const std::string words = "the tide came in early and the boats were moved to the outer berths, ";
  std::string out;
  while (out.size() < kKeys) out += words;
  out.resize(kKeys);
  return out;
}

const nlohmann::json& typing() {
  static const nlohmann::json found = [] {
    std::string why;
    if (!wt::window_available(&why) || !wt::keys_available(&why)) return nlohmann::json{{"error", why}};
    auto v = wt::page_vault_with_note("typing-bench", wt::journal_note("Journal", 2000, 150 * 1024));
    const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
    ht::run_calls(v.root, {unlock, ht::call("notes|note_create", {{"plaintext", wt::journal_note("Groceries", 20, 1024)}})});
    auto run = wt::run_window(v.root, "long_note.js",
                              v.params + " const MODE = 'latency', NOTES = ['Journal', 'Groceries'], ROUNDS = " +
                                  std::to_string(kRounds) + ", TEXT = " + nlohmann::json(typed_text()).dump() + ";",
                              wt::shots_dir("typing-bench"), 600, "", true);
    wt::remove_root(v.root);
    if (!run.probe.contains("steps")) return nlohmann::json{{"error", run.steps_error.empty() ? run.probe.dump() : run.steps_error}};
    return run.probe["steps"];
  }();
  return found;
}

// A key event's time stamp is not on the page's clock: WebKit stamps it a
// few milliseconds ahead of performance.now(), by the same amount each
// time. The key handled soonest after its stamp (of either note) gives that
// offset, and every key's time is taken from its stamp moved by it.
double stamp_offset() {
  double offset = 1e9;
  for (const char* note : {"Journal", "Groceries"})
    for (const auto& ms : typing()[note]["late"]) offset = std::min(offset, ms.get<double>());
  return offset;
}

std::vector<double> latencies(const char* note) {
  std::vector<double> out;
  const double offset = stamp_offset();
  for (const auto& ms : typing()[note]["latencies"]) out.push_back(ms.get<double>() - offset);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const char* note) {
  const auto& t = typing();
  if (t.contains("error")) {
    state.SkipWithError(t["error"].get<std::string>().c_str());
    return;
  }
  const auto keys = latencies(note);
  if (keys.empty()) {
    state.SkipWithError("no key reached the editor");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(keys[i++ % keys.size()] / 1000.0);
  state.counters["keys"] = static_cast<double>(keys.size());
  state.counters["p50_ms"] = percentile(keys, 0.5);
  state.counters["p95_ms"] = percentile(keys, 0.95);
  state.counters["max_ms"] = percentile(keys, 1.0);
  if (std::string(note) == "Journal") {
    const double baseline = percentile(latencies("Groceries"), 0.95);
    state.counters["p95_vs_short"] = baseline > 0 ? percentile(keys, 0.95) / baseline : 0;
  }
  // What the page did meanwhile, and at each save after: its measures by name.
  for (const auto& [what, key] : {std::pair{"while typing", "work"}, std::pair{"at the saves", "saveWork"}}) {
    std::printf("%s, work %s (%s):\n", note, what, t["mode"].get<std::string>().c_str());
    for (const auto& [name, w] : t[note][key].items())
      std::printf("  %-12s %5d times, %8.1f ms in all, longest %6.1f ms\n", name.c_str(), w["count"].get<int>(),
                  w["total"].get<double>(), w["max"].get<double>());
  }
  std::printf("  key time stamps ahead of the page's clock by %.1f ms\n", -stamp_offset());
  if (t[note]["tail"] != typed_text()) std::printf("  the editor's last line is not what was typed\n");
}

void BM_KeyToFrameLongNote(benchmark::State& state) { report(state, "Journal"); }
void BM_KeyToFrameShortNote(benchmark::State& state) { report(state, "Groceries"); }

}  // namespace

BENCHMARK(BM_KeyToFrameShortNote)->UseManualTime()->Iterations(kKeys * kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyToFrameLongNote)->UseManualTime()->Iterations(kKeys * kRounds)->Unit(benchmark::kMillisecond);
