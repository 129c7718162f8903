// The host's monotonic clock: milliseconds since the process started, and a
// wait until a later reading. Background tasks that run on a period (the
// auto-lock) wait on it, so a test can drive time instead of sleeping.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuvo::desktop {

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual uint64_t monotonic_ms() const = 0;
  // Resumes the awaiting task once the clock reads `deadline_ms` or later.
  virtual asio::awaitable<void> wait_until(uint64_t deadline_ms) = 0;
  // A task that waits on this clock announces itself before its first run,
  // so a manual clock knows when every such task is waiting again.
  virtual void task_started() {}
  // A task that announced itself and ends instead of waiting again says so.
  virtual void task_ended() {}
  // Wall-clock time, Unix milliseconds: the system's, or for a manual clock
  // the system's at its creation moved only by advance(), so note and
  // snapshot times follow a test's clock too.
  virtual uint64_t unix_ms() const;
};

// steady_clock since the first reading of the process (the same origin as
// VaultPathProvider::monotonic_ms).
std::shared_ptr<HostClock> system_host_clock();

#ifdef ZUVO_TEST_HOOKS
// Test builds only (the headless driver's ZUVO_TEST_CLOCK=manual or still).
// Time that moves only when told to. advance() wakes every waiter whose
// deadline is reached, in deadline order, and returns once each woken task
// is waiting again, so a test sees the whole effect of the elapsed time.
// With `system_wall` its wall-clock time is the system's (moved on by
// advance() as well): only the timed waits stand still.
class ManualClock final : public HostClock {
 public:
  explicit ManualClock(uint64_t start_ms = 1000, bool system_wall = false);
  uint64_t monotonic_ms() const override;
  asio::awaitable<void> wait_until(uint64_t deadline_ms) override;
  void task_started() override;
  void task_ended() override;
  // False when a woken task did not wait again within `settle_ms` of real
  // time (a task stuck on something other than this clock).
  bool advance(uint64_t ms, uint64_t settle_ms = 60000);
  uint64_t unix_ms() const override;

 private:
  struct Waiter;
  bool settle(std::unique_lock<std::mutex>& lock, uint64_t settle_ms);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_;
  const uint64_t start_ = now_;
  const uint64_t start_unix_ms_;
  const bool system_wall_;
  int running_ = 0;  // announced or woken tasks not yet waiting again
  std::vector<Waiter*> waiters_;
};
#endif

}  // namespace zuvo::desktop
