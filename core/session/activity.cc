// The activity clock.
#include "core/session/activity.h"

namespace zuvo {

void ActivityClock::record(uint64_t now_ms) {
  uint64_t base = base_ms_.load(std::memory_order_relaxed);
  // A base of 0 means that no mark is set yet.
  if (base == 0) {
    base_ms_.store(now_ms, std::memory_order_relaxed);
    last_ms_.store(0, std::memory_order_relaxed);
    return;
  }
  // A time before the base counts as 0, since the unsigned difference would wrap.
  last_ms_.store(now_ms > base ? now_ms - base : 0, std::memory_order_relaxed);
}

uint64_t ActivityClock::elapsed_since_mark(uint64_t now_ms) {
  uint64_t base = base_ms_.load(std::memory_order_relaxed);
  if (base == 0) {
    base_ms_.store(now_ms, std::memory_order_relaxed);
    return 0;
  }
  return now_ms > base ? now_ms - base : 0;
}

// With base 1000 and last activity 500, a call at 4000 has 3000 elapsed and returns 2500. Activity
// later than now_ms gives 0.
uint64_t ActivityClock::idle_ms(uint64_t now_ms) {
  uint64_t elapsed = elapsed_since_mark(now_ms);
  uint64_t last = last_ms_.load(std::memory_order_relaxed);
  return elapsed > last ? elapsed - last : 0;
}

// On an unmarked clock this also sets the base, leaving the last activity at 0.
void ActivityClock::stamp_unlock(uint64_t unlocked_at_ms) {
  last_ms_.store(elapsed_since_mark(unlocked_at_ms), std::memory_order_relaxed);
}

}  // namespace zuvo
