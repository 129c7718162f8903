#include "ml/thread_pool.h"

#include <algorithm>

namespace zuvo::ml {
namespace {

thread_local bool inside_range = false;

void run_part(const std::function<void(int64_t, int64_t)>& body, int64_t n, size_t parts, size_t part) {
  const int64_t begin = n * static_cast<int64_t>(part) / static_cast<int64_t>(parts);
  const int64_t end = n * static_cast<int64_t>(part + 1) / static_cast<int64_t>(parts);
  if (begin < end) body(begin, end);
}

}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::worker(size_t index) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int64_t, int64_t)>* body;
    int64_t n;
    size_t parts;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      body = body_;
      n = n_;
      parts = parts_;
    }
    if (index < parts) {
      inside_range = true;
      run_part(*body, n, parts, index);
      inside_range = false;
    }
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) done_.notify_one();
  }
}

void ThreadPool::parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  if (n <= 0) return;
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
    pending_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  inside_range = true;
  run_part(body, n, parts, 0);
  inside_range = false;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  body_ = nullptr;
}

}  // namespace zuvo::ml
