/*
 * Hands one loop at a time from a calling thread to the workers. The caller stores the body, range
 * and part count, then bumps a generation counter; a worker that sees it move runs the part
 * matching its index, if there is one, and decrements a pending counter. The caller runs part 0
 * itself and returns once that counter reaches zero.
 */
#include "ml/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ml/sgemm.h"

namespace zuvo::ml {
namespace {

thread_local bool inside_range = false;

// About a tenth of a millisecond: longer than the gap between a step's loops,
// short enough that an idle pool leaves its cores within a blink.
constexpr auto kSpin = std::chrono::microseconds(100);

// Neighbours compute their shared bound the same way, so parts neither overlap nor leave a gap: n
// = 10 in 4 parts gives [0,2), [2,5), [5,7), [7,10).
void run_part(const std::function<void(int64_t, int64_t)>& body, int64_t n, size_t parts, size_t part) {
  const int64_t begin = n * static_cast<int64_t>(part) / static_cast<int64_t>(parts);
  const int64_t end = n * static_cast<int64_t>(part + 1) / static_cast<int64_t>(parts);
  if (begin < end) body(begin, end);
}

// Spins until `ready` holds or kSpin has passed; answers whether it holds.
template <typename F>
bool spin_until(F ready) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  set_sgemm_threads(1);
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker(i); });
}

ThreadPool::~ThreadPool() {
  {
    // Without the lock, a worker that had just found nothing to do could miss the notify and sleep
    // on, and join would never return.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::worker(size_t index) {
  uint64_t seen = 0;
  for (;;) {
    auto woken = [&] { return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen; };
    if (!spin_until(woken)) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, woken);
    }
    if (stop_) return;
    // The caller publishes the loop before bumping the generation, and
    // waits for every worker before the next, so these stay put meanwhile.
    seen = generation_.load(std::memory_order_acquire);
    const std::function<void(int64_t, int64_t)>* body = body_;
    const int64_t n = n_;
    const size_t parts = parts_;
    // A small n gives fewer parts than threads; the spare workers still count down, since pending_
    // starts at the number of workers.
    if (index < parts) {
      inside_range = true;
      run_part(*body, n, parts, index);
      inside_range = false;
    }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The lock keeps this notify from falling between the caller's last check and its sleep.
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
  }
}

void ThreadPool::parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  if (n <= 0) return;
  // A nested call that went further would block on call_mutex_, held by the outer call that waits
  // for this very range. The flag is per thread, not per pool, so a call into a second pool runs
  // inline too.
  if (workers_.empty() || n == 1 || inside_range) {
    body(0, n);
    return;
  }
  std::lock_guard call(call_mutex_);
  const size_t parts = std::min<size_t>(size(), static_cast<size_t>(n));
  {
    std::lock_guard lock(mutex_);
    body_ = &body;
    n_ = n;
    parts_ = parts;
    pending_.store(workers_.size(), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  inside_range = true;
  run_part(body, n, parts, 0);
  inside_range = false;
  auto finished = [&] { return pending_.load(std::memory_order_acquire) == 0; };
  if (!spin_until(finished)) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, finished);
  }
  body_ = nullptr;
}

void parallel_for(ThreadPool* pool, int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  if (pool) pool->parallel_for(n, body);
  else body(0, n);
}

void parallel_chunks(ThreadPool* pool, int64_t n, int64_t chunk, const std::function<void(int64_t, int64_t)>& body) {
  // Rounds up, and needs a positive chunk: n = 10 with chunk = 4 makes 3 runs, the last [8,10).
  // For n = 0 the body is still called once, as body(0, 0).
  const int64_t chunks = (n + chunk - 1) / chunk;
  if (!pool || chunks <= 1) {
    body(0, n);
    return;
  }
  std::atomic<int64_t> next{0};
  // The range passed in is ignored: each part draws run numbers until none remain, so even a
  // single inline part covers everything.
  pool->parallel_for(std::min<int64_t>(chunks, static_cast<int64_t>(pool->size())), [&](int64_t, int64_t) {
    for (int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks; c = next.fetch_add(1, std::memory_order_relaxed))
      body(c * chunk, std::min(n, (c + 1) * chunk));
  });
}

}  // namespace zuvo::ml
