// bench-deps: zuvo_core
// Vault creation `begin`: latency and peak resident memory of the key
// derivation (two Argon2id runs at 256 MiB, 3 passes, 2 lanes) with one and
// with four sessions deriving at the same time.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/plugins/vault_creation/commands.h"

namespace {

using namespace zuvo;
using namespace zuvo::vault_creation;

// Both lookups answer with the same base folder, so the vault and account directories coincide,
// and events are dropped.
class BenchPaths final : public VaultPathProvider {
 public:
  explicit BenchPaths(Path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}

 private:
  Path base_;
};

// Takes ctx and ok by reference, so both must outlive the coroutine. Only a begin that returned a
// value counts.
asio::awaitable<void> one_begin(CreationContext& ctx, std::atomic<int>& ok) {
  auto t = co_await begin(ctx, SecretBytes(std::string_view("benchmark password")));
  if (t) ++ok;
}

// For a line such as "VmRSS:   51200 kB", substr(6) drops the label, and stoul skips the blanks
// and stops before the unit, giving 51200. Without such a line the result is 0.
size_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

void BM_CreationBegin(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  Path base = std::filesystem::temp_directory_path() / "zuvo-lifecycle-bench";
  std::filesystem::create_directories(base);
  BenchPaths paths(base);
  VaultRuntimeState runtime;
  LocalVaultIo io;
  size_t peak_extra = 0;
  for (auto _ : state) {
    VaultCreationState creation;
    CreationContext ctx{creation, runtime, paths, io};
    ctx.services.person_identity_status = [] { return std::optional(PersonIdentityStatus{}); };
    size_t baseline = rss_kib();
    std::atomic<bool> done{false};
    // Starting at the baseline keeps peak - baseline from wrapping below zero. Only the sampler
    // writes peak afterwards, so its separate compare and store lose no update.
    std::atomic<size_t> peak{baseline};
    std::thread sampler([&] {
      while (!done) {
        size_t now = rss_kib();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    asio::io_context loop;
    std::atomic<int> ok{0};
    // Nothing runs until loop.run(), so all sessions are queued first. asio::detached discards
    // results and exceptions, which leaves the ok count as the sign of failure.
    for (int i = 0; i < sessions; ++i)
      asio::co_spawn(loop, one_begin(ctx, ok), asio::detached);
    loop.run();
    // Must be set before join, or the sampler would never leave its loop.
    done = true;
    sampler.join();
    if (ok != sessions) state.SkipWithError("begin failed");
    peak_extra = std::max(peak_extra, peak.load() - baseline);
  }
  // KiB to MiB: 524288 becomes 512.
  state.counters["peak_extra_MiB"] = static_cast<double>(peak_extra) / 1024.0;
  state.counters["sessions"] = sessions;
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_CreationBegin)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
