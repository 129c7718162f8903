// Silence on a connection measured on a clock the caller chooses: the host
// hands in its own, which tests move by hand. The watch ends a wait through
// the deadline stream's cancel probe, so the stream's polling serves both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/http/stream.h"
#include "core/inference/engine.h"

namespace zuvo::inference {

// Milliseconds of a monotonic clock; empty means steady_clock.
using MonotonicMs = std::function<uint64_t()>;

class IdleWatch {
 public:
  IdleWatch(MonotonicMs clock, std::chrono::nanoseconds limit);
  void touch();
  bool expired() const;

 private:
  uint64_t now() const;
  MonotonicMs clock_;
  uint64_t limit_ms_;
  mutable std::mutex mutex_;
  uint64_t last_ = 0;
};

// True once the job is cancelled or the watch has expired.
CancelProbe probe_or_idle(const CancelProbe& job, std::shared_ptr<IdleWatch> watch);

// Reads through `inner`, touching the watch whenever data arrives.
class WatchedStream final : public http::ByteStream {
 public:
  WatchedStream(std::unique_ptr<http::ByteStream> inner, std::shared_ptr<IdleWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override;
  Result<size_t, std::error_code> write(const uint8_t* data, size_t n) override { return inner_->write(data, n); }

 private:
  std::unique_ptr<http::ByteStream> inner_;
  std::shared_ptr<IdleWatch> watch_;
};

}  // namespace zuvo::inference
