// A fair (first-in first-out) asynchronous semaphore, the async mutex built
// on it, and the process-wide quiesce lock.
//
// The quiesce lock holds kQuiescePermits permits and guards no data. Every
// writer of a singleton store takes its store's own lock first, then one
// shared permit, and keeps both until its file is written. Rewrites of all
// stores of a vault take every permit (exclusive). Requests are served in
// arrival order, so a waiting exclusive request holds back later shared ones.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zuvo {

class FairSemaphore;

// Owned permits of a FairSemaphore. Keeps the semaphore alive; may be held
// across awaits and moved between tasks and threads; returns the permits
// when destroyed or released.
class SemaphoreGuard {
 public:
  SemaphoreGuard() = default;
  SemaphoreGuard(std::shared_ptr<FairSemaphore> sem, uint32_t permits) noexcept
      : sem_(std::move(sem)), permits_(permits) {}
  ~SemaphoreGuard() { release(); }
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : sem_(std::move(o.sem_)), permits_(o.permits_) { o.permits_ = 0; }
  SemaphoreGuard& operator=(SemaphoreGuard&& o) noexcept;
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

  void release() noexcept;
  uint32_t permits() const noexcept { return permits_; }
  explicit operator bool() const noexcept { return permits_ != 0; }

 private:
  std::shared_ptr<FairSemaphore> sem_;
  uint32_t permits_ = 0;
};

class FairSemaphore : public std::enable_shared_from_this<FairSemaphore> {
 public:
  static std::shared_ptr<FairSemaphore> create(uint32_t permits);

  // Waits, in arrival order, until `n` permits (1..capacity) can be taken at
  // once. Completes with a SemaphoreGuard; never fails.
  template <typename Token = const asio::use_awaitable_t<>&>
  auto acquire(uint32_t n, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(SemaphoreGuard)>(
        [self = shared_from_this(), n](auto handler) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          self->enqueue(n, [h = std::move(handler), w = std::move(work)](SemaphoreGuard g) mutable {
            auto ex = w.get_executor();
            asio::dispatch(ex, [h = std::move(h), g = std::move(g)]() mutable { h(std::move(g)); });
            w.reset();
          });
        },
        token);
  }

  // Takes `n` permits now when no one waits and enough are free.
  SemaphoreGuard try_acquire(uint32_t n);

  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t available() const;
  size_t waiting() const;

 private:
  friend class SemaphoreGuard;
  explicit FairSemaphore(uint32_t permits) : capacity_(permits), available_(permits) {}
  void enqueue(uint32_t n, std::move_only_function<void(SemaphoreGuard)> grant);
  void give_back(uint32_t n) noexcept;

  const uint32_t capacity_;
  mutable std::mutex mu_;
  uint32_t available_;
  std::deque<std::pair<uint32_t, std::move_only_function<void(SemaphoreGuard)>>> waiters_;
};

// An asynchronous mutex (one permit, FIFO), e.g. the write lock of a store.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(FairSemaphore::create(1)) {}
  template <typename Token = const asio::use_awaitable_t<>&>
  auto lock(Token&& token = asio::use_awaitable) {
    return sem_->acquire(1, std::forward<Token>(token));
  }
  SemaphoreGuard try_lock() { return sem_->try_acquire(1); }

 private:
  std::shared_ptr<FairSemaphore> sem_;
};

// 2^29 - 1: the most concurrent shared holders.
inline constexpr uint32_t kQuiescePermits = 536'870'911;

using QuiesceGuard = SemaphoreGuard;

// The process-wide lock, created on first use, never closed.
const std::shared_ptr<FairSemaphore>& quiesce_lock();

template <typename Token = const asio::use_awaitable_t<>&>
auto quiesce_shared(Token&& token = asio::use_awaitable) {
  return quiesce_lock()->acquire(1, std::forward<Token>(token));
}

template <typename Token = const asio::use_awaitable_t<>&>
auto quiesce_exclusive(Token&& token = asio::use_awaitable) {
  return quiesce_lock()->acquire(kQuiescePermits, std::forward<Token>(token));
}

}  // namespace zuvo
