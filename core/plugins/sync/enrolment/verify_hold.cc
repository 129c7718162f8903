// The verify hold, one atomic cell a field. Every access is sequentially
// consistent: the loop reads the hold after marking its run under way, and a
// caller that began a hold reads the status after it, so one sees the other.
#include "core/plugins/sync/enrolment/verify_hold.h"

#include <chrono>

namespace zuvo::sync {

VerifyHold& verify_hold_state() {
  static VerifyHold hold;
  return hold;
}

void begin_verify_hold(VerifyHold& h, uint64_t now) {
  if (!h.active.load()) {
    h.started_at.store(now);
    h.refreshed_at.store(now);
    h.active.store(true);
    return;
  }
  uint64_t started = h.started_at.load();
  if (now >= started && now - started < kVerifyHoldMaxMs) {
    h.refreshed_at.store(now);
    return;
  }
  uint64_t refreshed = h.refreshed_at.load();
  if (now >= refreshed && now - refreshed < kVerifyHoldStaleMs) return;
  h.started_at.store(now);
  h.refreshed_at.store(now);
}

void clear_verify_hold(VerifyHold& h) { h.active.store(false); }

bool verify_hold_active(const VerifyHold& h, uint64_t now) {
  if (!h.active.load()) return false;
  uint64_t started = h.started_at.load(), refreshed = h.refreshed_at.load();
  return now >= started && now >= refreshed && now - refreshed < kVerifyHoldStaleMs && now - started < kVerifyHoldMaxMs;
}

uint64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t wall_clock_secs() { return wall_clock_ms() / 1000; }

}  // namespace zuvo::sync
