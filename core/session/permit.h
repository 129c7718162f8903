// The single authentication permit ("auth_permits"): only ever tried, never
// waited for.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace zuvo {

class AuthPermitGate;

// The held permit; given back on destruction.
class AuthPermit {
 public:
  AuthPermit(AuthPermit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  AuthPermit& operator=(AuthPermit&&) = delete;
  ~AuthPermit();

 private:
  friend class AuthPermitGate;
  explicit AuthPermit(AuthPermitGate* gate) : gate_(gate) {}
  AuthPermitGate* gate_;
};

class AuthPermitGate {
 public:
  std::optional<AuthPermit> try_take() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return AuthPermit(this);
  }
  // Whether the permit is free now (a glance, not a claim).
  bool available() const { return !taken_.load(std::memory_order_acquire); }

 private:
  friend class AuthPermit;
  std::atomic<bool> taken_{false};
};

inline AuthPermit::~AuthPermit() {
  if (gate_) gate_->taken_.store(false, std::memory_order_release);
}

}  // namespace zuvo
