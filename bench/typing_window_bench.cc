// bench-deps: zuvo_core nlohmann_json::nlohmann_json GTest::gtest
// Typing in the real window (zuvo_desktop under Xvfb with openbox): 400
// characters at 40 a second through real key presses (xdotool) into a
// 150 KB note of 2,000 lines and into a 1 KB note, the rendered view
// beside the editor: once alone, then saved, then again with Ctrl+S pressed
// kSaves times along the way. Each key's time is from its keydown to the
// first frame after the editor showed it, by the page's own clocks; a save's
// work is the processor time the page's thread (the web process's main
// thread, sampled from /proc while the window runs) spent from its Ctrl+S
// until a second after it ended, less what the idle second after spent at
// the same pace. Processor time, not elapsed time: on a loaded machine
// the thread waiting for a core is not work. The short note is the
// baseline. One window run
// types into both in turn, kRounds times; each benchmark reports its
// note's keys (or lone saves) as its iterations (manual time), with the
// 95th percentile (or median) and, for the long note, its ratio to the
// short note's. The page's named measures of the work done while typing,
// at the lone saves and while typing with saves, are printed after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/ui/journal_note.h"
#include "tests/desktop/ui/window_driver.h"

namespace {

namespace wt = zuvo::window_test;
namespace ht = zuvo::headless_test;
constexpr int kKeys = 400;
constexpr int kRounds = 3;
constexpr int kSaves = 4;

// The processor time of the page's thread over the run: the web process
// started from `root` (its working folder), its main thread's time from
// schedstat (nanoseconds), sampled every few milliseconds beside the wall
// clock.
class PageCpu {
 public:
  explicit PageCpu(std::filesystem::path root) : root_(std::move(root)), thread_([this] { run(); }) {}
  ~PageCpu() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Milliseconds of processor time between two wall times (ms since the
  // epoch), interpolated between the samples around them; -1 if unknown.
  double between(double from_ms, double to_ms) const {
    const double a = at(from_ms), b = at(to_ms);
    return a < 0 || b < 0 ? -1 : b - a;
  }

 private:
  struct Sample {
    double wall_ms, cpu_ms;
  };
  static double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  int find_page() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("WebKitWebProces", 0) != 0) continue;
      std::error_code cwd_ec;
      if (std::filesystem::read_symlink(e.path() / "cwd", cwd_ec) == std::filesystem::weakly_canonical(root_, cwd_ec))
        return std::stoi(pid);
    }
    return -1;
  }
  void run() {
    int pid = -1;
    while (!done_) {
      if (pid < 0) pid = find_page();
      if (pid >= 0) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
        double ns = 0;
        if (in >> ns) {
          std::lock_guard lock(mu_);
          samples_.push_back({wall_ms(), ns / 1e6});
        } else {
          pid = -1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pid < 0 ? 50 : 4));
    }
  }
  double at(double wall) const {
    std::lock_guard lock(mu_);
    const auto it = std::lower_bound(samples_.begin(), samples_.end(), wall,
                                     [](const Sample& s, double w) { return s.wall_ms < w; });
    if (it == samples_.begin() || it == samples_.end()) return -1;
    const auto& hi = *it;
    const auto& lo = *(it - 1);
    const double f = hi.wall_ms > lo.wall_ms ? (wall - lo.wall_ms) / (hi.wall_ms - lo.wall_ms) : 0;
    return lo.cpu_ms + f * (hi.cpu_ms - lo.cpu_ms);
  }

  std::filesystem::path root_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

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
    PageCpu cpu(v.root);
    auto run = wt::run_window(v.root, "long_note.js",
                              v.params + " const MODE = 'latency', NOTES = ['Journal', 'Groceries'], ROUNDS = " +
                                  std::to_string(kRounds) + ", SAVES = " + std::to_string(kSaves) + ", TEXT = " + nlohmann::json(typed_text()).dump() + ";",
                              wt::shots_dir("typing-bench"), 900, "", true);
    cpu.stop();
    wt::remove_root(v.root);
    if (!run.probe.contains("steps")) return nlohmann::json{{"error", run.steps_error.empty() ? run.probe.dump() : run.steps_error}};
    auto steps = run.probe["steps"];
    for (const char* note : {"Journal", "Groceries"}) {
      auto& work = steps[note]["saveCpu"] = nlohmann::json::array();
      for (const auto& w : steps[note]["saveWindows"]) {
        const double from = w["from"].get<double>(), to = w["to"].get<double>();
        const double idle_to = w["idleTo"].get<double>();
        const double idle = cpu.between(to, idle_to), spent = cpu.between(from, to);
        if (idle < 0 || spent < 0 || idle_to <= to) continue;
        work.push_back(std::max(0.0, spent - idle * (to - from) / (idle_to - to)));
      }
    }
    return steps;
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

// `key`: "latencies" (typing alone) or "savingLatencies" (saves meanwhile).
std::vector<double> latencies(const char* note, const char* key) {
  std::vector<double> out;
  const double offset = stamp_offset();
  for (const auto& ms : typing()[note][key]) out.push_back(ms.get<double>() - offset);
  return out;
}

std::vector<double> save_work(const char* note) {
  std::vector<double> out;
  for (const auto& ms : typing()[note]["saveCpu"]) out.push_back(ms.get<double>());
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool usable(benchmark::State& state) {
  const auto& t = typing();
  if (!t.contains("error")) return true;
  state.SkipWithError(t["error"].get<std::string>().c_str());
  return false;
}

void print_work(const char* note, const char* what, const char* key) {
  const auto& t = typing();
  std::printf("%s, work %s (%s):\n", note, what, t["mode"].get<std::string>().c_str());
  for (const auto& [name, w] : t[note][key].items())
    std::printf("  %-12s %5d times, %8.1f ms in all, longest %6.1f ms\n", name.c_str(), w["count"].get<int>(),
                w["total"].get<double>(), w["max"].get<double>());
}

void report_keys(benchmark::State& state, const char* note, const char* key) {
  if (!usable(state)) return;
  const auto& t = typing();
  const auto keys = latencies(note, key);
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
  const bool saving = std::string(key) == "savingLatencies";
  if (std::string(note) == "Journal") {
    const double baseline = percentile(latencies("Groceries", key), 0.95);
    state.counters["p95_vs_short"] = baseline > 0 ? percentile(keys, 0.95) / baseline : 0;
  }
  if (saving) {
    // Beside the short note typed without saves: the plainest baseline.
    const double plain = percentile(latencies("Groceries", "latencies"), 0.95);
    state.counters["p95_vs_short_alone"] = plain > 0 ? percentile(keys, 0.95) / plain : 0;
  }
  // What the page did meanwhile: its measures by name.
  print_work(note, saving ? "while typing with saves" : "while typing", saving ? "savingWork" : "work");
  std::printf("  key time stamps ahead of the page's clock by %.1f ms\n", -stamp_offset());
  if (t[note][saving ? "savingTail" : "tail"] != typed_text()) std::printf("  the editor's last line is not what was typed\n");
}

void report_saves(benchmark::State& state, const char* note) {
  if (!usable(state)) return;
  const auto work = save_work(note);
  if (work.empty()) {
    state.SkipWithError("no save measured");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(work[i++ % work.size()] / 1000.0);
  state.counters["saves"] = static_cast<double>(work.size());
  state.counters["min_ms"] = percentile(work, 0.0);
  state.counters["median_ms"] = percentile(work, 0.5);
  state.counters["max_ms"] = percentile(work, 1.0);
  if (std::string(note) == "Journal") {
    const double baseline = percentile(save_work("Groceries"), 0.5);
    state.counters["median_vs_short"] = baseline > 0 ? percentile(work, 0.5) / baseline : 0;
  }
  print_work(note, "at the lone saves", "saveWork");
}

void BM_KeyToFrameLongNote(benchmark::State& state) { report_keys(state, "Journal", "latencies"); }
void BM_KeyToFrameShortNote(benchmark::State& state) { report_keys(state, "Groceries", "latencies"); }
void BM_KeyToFrameLongNoteSavesMidTyping(benchmark::State& state) { report_keys(state, "Journal", "savingLatencies"); }
void BM_KeyToFrameShortNoteSavesMidTyping(benchmark::State& state) { report_keys(state, "Groceries", "savingLatencies"); }
void BM_PageWorkPerSaveLongNote(benchmark::State& state) { report_saves(state, "Journal"); }
void BM_PageWorkPerSaveShortNote(benchmark::State& state) { report_saves(state, "Groceries"); }

}  // namespace

BENCHMARK(BM_KeyToFrameShortNote)->UseManualTime()->Iterations(kKeys * kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyToFrameLongNote)->UseManualTime()->Iterations(kKeys * kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyToFrameShortNoteSavesMidTyping)->UseManualTime()->Iterations(kKeys * kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyToFrameLongNoteSavesMidTyping)->UseManualTime()->Iterations(kKeys * kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageWorkPerSaveShortNote)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageWorkPerSaveLongNote)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
