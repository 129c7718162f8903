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

}  // namespace zuvo::ml
