// The host clocks: the system one and the manual one that tests drive.
#include "desktop/host/clock.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "core/paths.h"

namespace zuvo::desktop {
namespace {

// Supplies the time that host tasks read and sleep on, from the running system or from a counter
// moved by hand. The manual clock parks each sleeper in waiters_, and advance() releases them one
// at a time, using running_ to tell when the woken task has parked again or ended. mu_ guards
// now_, running_ and waiters_, and a drop in running_ is followed by a notify on cv_, which
// settle() waits for.
class SystemClock final : public HostClock {
 public:
  uint64_t monotonic_ms() const override { return origin_.monotonic_ms(); }
  asio::awaitable<void> wait_until(uint64_t deadline_ms) override {
    uint64_t now = monotonic_ms();
    if (deadline_ms <= now) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(deadline_ms - now));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  // Only for its clock, whose origin is fixed once per process.
  struct Origin final : VaultPathProvider {
    std::optional<Path> base_dir() const override { return std::nullopt; }
    std::optional<Path> account_dir() const override { return std::nullopt; }
    void emit_event(std::string_view, const nlohmann::json&) const override {}
  } origin_;
};

}  // namespace

std::shared_ptr<HostClock> system_host_clock() {
  static const std::shared_ptr<HostClock> clock = std::make_shared<SystemClock>();
  return clock;
}

uint64_t HostClock::unix_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system time before 1970 gives a negative count, which the unsigned cast would turn into a
  // huge value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

#ifdef ZUVO_TEST_HOOKS
struct ManualClock::Waiter {
  uint64_t deadline;
  asio::steady_timer* timer;
};

uint64_t ManualClock::monotonic_ms() const {
  std::lock_guard lock(mu_);
  return now_;
}

ManualClock::ManualClock(uint64_t start_ms, bool system_wall)
    : now_(start_ms), start_unix_ms_(HostClock::unix_ms()), system_wall_(system_wall) {}

uint64_t ManualClock::unix_ms() const {
  std::lock_guard lock(mu_);
  return (system_wall_ ? HostClock::unix_ms() : start_unix_ms_) + (now_ - start_);
}

void ManualClock::task_started() {
  std::lock_guard lock(mu_);
  ++running_;
}

void ManualClock::task_ended() {
  {
    std::lock_guard lock(mu_);
    if (running_ > 0) --running_;
  }
  cv_.notify_all();
}

asio::awaitable<void> ManualClock::wait_until(uint64_t deadline_ms) {
  // With its expiry at the far end of time, the wait ends through the cancel that advance() posts.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{deadline_ms, &timer};
  {
    std::lock_guard lock(mu_);
    if (deadline_ms <= now_) co_return;
    waiters_.push_back(&waiter);
    // The floor at zero covers a task that waits without having called task_started().
    if (running_ > 0) --running_;
  }
  cv_.notify_all();
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool ManualClock::settle(std::unique_lock<std::mutex>& lock, uint64_t settle_ms) {
  return cv_.wait_for(lock, std::chrono::milliseconds(settle_ms), [this] { return running_ == 0; });
}

bool ManualClock::advance(uint64_t ms, uint64_t settle_ms) {
  std::unique_lock lock(mu_);
  if (!settle(lock, settle_ms)) return false;
  const uint64_t target = now_ + ms;
  // Searches afresh each round because a woken task may wait again inside the span: from 1000,
  // advance(500) wakes a deadline of 1200, and if that task then waits until 1400 it is woken
  // again before the clock ends at 1500.
  for (;;) {
    auto next = std::min_element(waiters_.begin(), waiters_.end(),
                                 [](const Waiter* a, const Waiter* b) { return a->deadline < b->deadline; });
    if (next == waiters_.end() || (*next)->deadline > target) break;
    Waiter* woken = *next;
    // The Waiter sits in the coroutine's frame, so its pointer must leave the list before the task
    // can resume.
    waiters_.erase(next);
    now_ = std::max(now_, woken->deadline);
    // Counted before the cancel is posted, or settle() could see zero and return before the task
    // has run.
    ++running_;
    // The timer lives in the suspended task's frame until this cancel resumes it.
    asio::steady_timer* timer = woken->timer;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (!settle(lock, settle_ms)) return false;
  }
  now_ = target;
  return true;
}
#endif

}  // namespace zuvo::desktop
