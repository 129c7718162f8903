// bench-deps: zuvo_core
// Atomic whole-file writes, local storage round trips through the blocking
// runner, and the quiesce lock under contention.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "core/singleton_quiesce.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "format/vault_io.h"

namespace {

std::filesystem::path bench_dir() {
  // Created on the first call and shared afterwards. mkdtemp overwrites the XXXXXX in place, hence
  // the mutable string.
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvo-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void BM_WriteFileAtomic(benchmark::State& state) {
  zuvo::Bytes data(static_cast<size_t>(state.range(0)), 'x');
  // Every iteration writes the same path, so all writes but the very first replace an existing
  // file.
  auto target = bench_dir() / "atomic";
  for (auto _ : state) {
    if (!zuvo::write_file_atomic(target, data, true)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteFileAtomic)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_LocalReadThroughRunner(benchmark::State& state) {
  auto target = bench_dir() / "read";
  // 64 KiB, written once before the loop so that only reads are timed.
  zuvo::Bytes data(64 << 10, 'y');
  (void)zuvo::write_file_atomic(target, data, true);
  for (auto _ : state) {
    auto r = zuvo::block_on(zuvo::local_vault_io().read(target));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LocalReadThroughRunner);

// Shared acquisitions by many tasks while one exclusive holder cycles.
void BM_QuiesceContention(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto sem = zuvo::FairSemaphore::create(zuvo::kQuiescePermits);
    asio::thread_pool pool(8);
    std::atomic<int> done{0};
    for (int i = 0; i < tasks; ++i) {
      // co_spawn gets the lambda itself and keeps it alive while the coroutine is suspended; `i`
      // is copied because the loop moves on.
      asio::co_spawn(pool, [&, i]() -> asio::awaitable<void> {
        // Every hundredth task asks for all permits and so excludes the rest: 1,000 tasks make 10
        // exclusive and 990 shared acquisitions. The guard holds its permits until the coroutine
        // ends.
        auto g = co_await sem->acquire(i % 100 == 0 ? zuvo::kQuiescePermits : 1);
        ++done;
      }, asio::detached);
    }
    // Waits for the tasks to finish, which must come before `sem` and `done` go out of scope,
    // since the coroutines hold them by reference.
    pool.join();
    benchmark::DoNotOptimize(done.load());
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_QuiesceContention)->Arg(1000)->Arg(10000);

}  // namespace
