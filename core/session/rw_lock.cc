// The session readers/writer lock; its task form waits on a timer, never on
// the thread.
#include "core/session/rw_lock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zuvo {

void invariant_failure(const char* message) { throw std::logic_error(message); }

void RwLock::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_; });
  ++readers_;
}

void RwLock::unlock_shared() {
  std::lock_guard l(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

void RwLock::lock() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

bool RwLock::try_lock() {
  std::lock_guard l(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void RwLock::unlock() {
  std::lock_guard l(mu_);
  writer_ = false;
  cv_.notify_all();
}

asio::awaitable<void> RwLock::lock_async() {
  if (try_lock()) co_return;
  // Holders keep the lock for a few steps or one task's blocking job; a
  // short doubling pause keeps the wait after a release small.
  constexpr auto kLongestPause = std::chrono::milliseconds(8);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  while (!try_lock()) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace zuvo
