// bench-deps: nlohmann_json::nlohmann_json
// Cold start of the real window (zuvo_desktop under Xvfb) to its first page
// loaded, beside a minimal WebKitGTK program that loads one page
// (webkit_one_page), started the same way in turn. Both report the page's
// clock once loaded; the time is from just before the program starts (the
// display, bus and keyring already up) to that clock. Reports the medians
// and their ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
// A start varies by several per cent from one to the next on a quiet machine
// (the web process's spawn most of all), so the medians need enough rounds
// for their ratio to say something about one build.
constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One start of `program` (a shell command) in the wrapper the window tests
// use; the answer is the loaded page's clock minus the start, in ms.
double one_start(const fs::path& root, const std::string& program, const fs::path& answer, std::string* error) {
  fs::remove(answer);
  fs::remove(root / "t0");
  const std::string inner = "eval $(printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null; "
                            "date +%s%3N > " + (root / "t0").string() + "; exec " + program;
  const std::string cmd = "cd " + root.string() + " && timeout 120 env HOME=" + root.string() +
                          " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                          (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() +
                          " ZUVO_SMOKE_PROBE=" + answer.string() + " ZUVO_SMOKE_PROBE_SCRIPT=" +
                          (root / "probe.js").string() +
                          " xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- sh -c '" + inner +
                          "' > start.out.log 2> start.err.log";
  if (std::system(cmd.c_str()) != 0) {
    *error = "start failed: " + program;
    return -1;
  }
  std::ifstream t0_in(root / "t0"), answer_in(answer);
  double t0 = 0;
  t0_in >> t0;
  const auto found = nlohmann::json::parse(answer_in, nullptr, false);
  if (!t0_in || !found.is_object() || !found.contains("page_ms")) {
    *error = "no page clock from " + program;
    return -1;
  }
  return found["page_ms"].get<double>() - t0;
}

fs::path fresh_root(const char* name) {
  std::string tmpl = std::string("/tmp/zuvo-cold-") + name + "-XXXXXX";
  fs::path root = mkdtemp(tmpl.data());
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  std::ofstream(root / "probe.js") << "return JSON.stringify({page_ms: Date.now()});\n";
  return root;
}

void BM_ColdStartToFirstPageVsMinimalWebKit(benchmark::State& state) {
  const fs::path bin = ZUVO_BIN_DIR;
  if (!fs::exists(bin / "zuvo_desktop") || !fs::exists(bin / "webkit_one_page")) {
    state.SkipWithError("zuvo_desktop or webkit_one_page was not built (no GTK/WebKitGTK)");
    return;
  }
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null && "
                  "command -v gnome-keyring-daemon >/dev/null") != 0) {
    state.SkipWithError("xvfb-run, dbus-run-session or gnome-keyring-daemon missing");
    return;
  }
  const fs::path ours_root = fresh_root("zuvo"), base_root = fresh_root("webkit");
  const std::string ours = (bin / "zuvo_desktop").string();
  const std::string base = (bin / "webkit_one_page").string() + " " + (base_root / "answer.json").string();
  std::string error;
  // One start of each first, so both meet folders and caches already made.
  one_start(ours_root, ours, ours_root / "answer.json", &error);
  one_start(base_root, base, base_root / "answer.json", &error);
  error.clear();
  std::vector<double> ours_ms, base_ms;
  for (int i = 0; i < kRounds && error.empty(); ++i) {
    ours_ms.push_back(one_start(ours_root, ours, ours_root / "answer.json", &error));
    base_ms.push_back(one_start(base_root, base, base_root / "answer.json", &error));
  }
  fs::remove_all(ours_root);
  fs::remove_all(base_root);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(ours_ms[i++ % ours_ms.size()] / 1000.0);
  state.counters["zuvo_ms"] = median(ours_ms);
  state.counters["webkit_ms"] = median(base_ms);
  state.counters["ratio"] = median(ours_ms) / median(base_ms);
}
BENCHMARK(BM_ColdStartToFirstPageVsMinimalWebKit)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace
