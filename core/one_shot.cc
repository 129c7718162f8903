// The futex word of the one-shot signal.
#include "core/one_shot.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zuvo {

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the signal's atomic is its futex word");

void OneShotSignal::post() noexcept {
  // The waiter may return (and free the signal) as soon as it sees kPosted;
  // a wake that then meets no waiter is harmless.
  if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void OneShotSignal::wait() noexcept {
  uint32_t s = kIdle;
  // Already sleeping means an earlier wait_for gave up: wait on.
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire) &&
      s == kPosted)
    return;
  // Sleeps while nothing was posted; a wake-up for another reason looks again.
  while (state_.load(std::memory_order_acquire) == kSleeping)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
}

bool OneShotSignal::wait_for(std::chrono::nanoseconds limit) noexcept {
  uint32_t s = kIdle;
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire) &&
      s == kPosted)
    return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_.load(std::memory_order_acquire) == kSleeping) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec rel{static_cast<time_t>(secs.count()),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, &rel, nullptr, 0);
  }
  return true;
}

}  // namespace zuvo
