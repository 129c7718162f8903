// The verify hold, one atomic cell a field.
#include "core/plugins/sync/enrolment/verify_hold.h"

#include <chrono>

namespace zuvo::sync {

VerifyHold& verify_hold_state() {
  static VerifyHold hold;
  return hold;
}

void begin_verify_hold(VerifyHold& h, uint64_t now) {
  auto r = std::memory_order_relaxed;
  if (!h.active.load(r)) {
    h.started_at.store(now, r);
    h.refreshed_at.store(now, r);
    h.active.store(true, r);
    return;
  }
  uint64_t started = h.started_at.load(r);
  if (now >= started && now - started < kVerifyHoldMaxMs) {
    h.refreshed_at.store(now, r);
    return;
  }
  uint64_t refreshed = h.refreshed_at.load(r);
  if (now >= refreshed && now - refreshed < kVerifyHoldStaleMs) return;
  h.started_at.store(now, r);
  h.refreshed_at.store(now, r);
}

void clear_verify_hold(VerifyHold& h) { h.active.store(false, std::memory_order_relaxed); }

bool verify_hold_active(const VerifyHold& h, uint64_t now) {
  auto r = std::memory_order_relaxed;
  uint64_t started = h.started_at.load(r), refreshed = h.refreshed_at.load(r);
  return h.active.load(r) && now >= started && now >= refreshed && now - refreshed < kVerifyHoldStaleMs &&
         now - started < kVerifyHoldMaxMs;
}

uint64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t wall_clock_secs() { return wall_clock_ms() / 1000; }

}  // namespace zuvo::sync
