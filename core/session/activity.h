// The activity clock the auto-lock reads: milliseconds since the first mark,
// the last activity, the idle limit. Lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace zuvo {

class ActivityClock {
 public:
  void record(uint64_t now_ms);
  // Milliseconds since the first mark (which the first call sets).
  uint64_t elapsed_since_mark(uint64_t now_ms);
  uint64_t idle_ms(uint64_t now_ms);
  // An unlock counts as activity at its own time.
  void stamp_unlock(uint64_t unlocked_at_ms);
  uint32_t auto_lock_seconds() const { return auto_lock_seconds_.load(std::memory_order_relaxed); }
  void store_auto_lock_seconds(uint32_t seconds) { auto_lock_seconds_.store(seconds, std::memory_order_relaxed); }
  uint64_t base_ms() const { return base_ms_.load(std::memory_order_relaxed); }
  uint64_t last_ms() const { return last_ms_.load(std::memory_order_relaxed); }
  bool credential_unlock_seen() const { return credential_unlock_seen_.load(std::memory_order_relaxed); }
  void mark_credential_unlock_seen() { credential_unlock_seen_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> base_ms_{0};
  std::atomic<uint64_t> last_ms_{0};
  std::atomic<uint32_t> auto_lock_seconds_{300};
  std::atomic<bool> credential_unlock_seen_{false};
};

}  // namespace zuvo
