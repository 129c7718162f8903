// The process-wide verify hold: the interface (and an approval) asks the
// background loop to hold back the runs that follow local changes. A hold
// not refreshed for 15 s is stale; none lasts 300 s or more.
#pragma once

#include <atomic>
#include <cstdint>

namespace zuvo::sync {

inline constexpr uint64_t kVerifyHoldStaleMs = 15000;
inline constexpr uint64_t kVerifyHoldMaxMs = 300000;

struct VerifyHold {
  std::atomic<uint64_t> started_at{0};
  std::atomic<uint64_t> refreshed_at{0};
  std::atomic<bool> active{false};
};

VerifyHold& verify_hold_state();
void begin_verify_hold(VerifyHold& hold, uint64_t now_ms);
void clear_verify_hold(VerifyHold& hold);
bool verify_hold_active(const VerifyHold& hold, uint64_t now_ms);

// The wall clock in ms since the epoch; 0 before it.
uint64_t wall_clock_ms();
uint64_t wall_clock_secs();

}  // namespace zuvo::sync
