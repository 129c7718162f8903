/*
 * Tracks how long a connection has been silent and lets that silence end a wait like a
 * cancellation. WatchedStream restarts the count when bytes arrive, and probe_or_idle asks the
 * watch after the job's own probe.
 */
#include "core/inference/idle_watch.h"

namespace zuvo::inference {

IdleWatch::IdleWatch(MonotonicMs clock, std::chrono::nanoseconds limit)
    : clock_(std::move(clock)),
      limit_ms_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) {
  last_ = now();
}

uint64_t IdleWatch::now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void IdleWatch::touch() {
  const uint64_t t = now();
  std::lock_guard lock(mutex_);
  last_ = t;
}

bool IdleWatch::expired() const {
  const uint64_t t = now();
  std::lock_guard lock(mutex_);
  // The clock is read before the lock is taken, so another thread may already have stored a later
  // time. With t = 5 and last_ = 7 the unsigned difference would wrap to a huge value; the first
  // test prevents that.
  return t >= last_ && t - last_ >= limit_ms_;
}

CancelProbe probe_or_idle(const CancelProbe& job, std::shared_ptr<IdleWatch> watch) {
  return std::make_shared<std::function<bool()>>(
      [job, watch = std::move(watch)] { return (job && *job && (*job)()) || watch->expired(); });
}

Result<size_t, std::error_code> WatchedStream::read(uint8_t* out, size_t n) {
  auto r = inner_->read(out, n);
  // An end of stream or an error is not activity and leaves the count running.
  if (r && *r > 0) watch_->touch();
  return r;
}

}  // namespace zuvo::inference
