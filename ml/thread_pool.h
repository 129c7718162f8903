// A fixed set of worker threads for data-parallel loops. `parallel_for`
// splits [0, n) into contiguous ranges, runs them on the workers and the
// calling thread, and returns when all are done. Calls from several threads
// at once are serialised; a call from inside a range runs inline. Workers
// and the caller spin a short while before sleeping: a decoding step runs a
// hundred short loops back to back, and a sleep and wake-up each would cost
// as much as the loop.
// Making a pool makes OpenBLAS run each product on its calling thread: the
// pool does the splitting (`parallel_sgemm`), so the two never fight for cores.
//
//   ml::ThreadPool pool(4);
//   pool.parallel_for(rows, [&](int64_t begin, int64_t end) { ... });
//   ml::parallel_for(maybe_pool, rows, body);   // a null pool runs body(0, rows) here
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zuvo::ml {

class ThreadPool {
 public:
  // `threads` counts the caller too; 0 means the hardware's count.
  explicit ThreadPool(size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size() + 1; }
  void parallel_for(int64_t n, const std::function<void(int64_t begin, int64_t end)>& body);

 private:
  void worker(size_t index);

  std::vector<std::thread> workers_;
  std::mutex call_mutex_;  // one loop at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int64_t, int64_t)>* body_ = nullptr;
  int64_t n_ = 0;
  size_t parts_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> pending_{0};
  std::atomic<bool> stop_{false};
};

// Work handed to a pool that may be null (no pool: one thread). Both run
// the body once over the whole range on the calling thread when there is
// no pool.

// body over [0, n) split as ThreadPool::parallel_for splits it.
void parallel_for(ThreadPool* pool, int64_t n, const std::function<void(int64_t begin, int64_t end)>& body);
// body over [0, n) in runs of `chunk`, taken in turn by the pool's threads
// as each finishes its last: a thread slowed by another program on its core
// takes fewer runs instead of holding up the rest. One run only is the
// calling thread's too.
void parallel_chunks(ThreadPool* pool, int64_t n, int64_t chunk,
                     const std::function<void(int64_t begin, int64_t end)>& body);

}  // namespace zuvo::ml
