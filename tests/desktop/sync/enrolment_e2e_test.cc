// An approved enrolment through zuvo_headless: the loop's first cycle comes
// after its short debounce, not after the full period.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

using SyncEndsEnrolment = TwoDevices;

TEST_F(SyncEndsEnrolment, TheFirstCycleAfterAnApprovedEnrolmentStartsWithinTenSeconds) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const auto enrolled = std::chrono::steady_clock::now();
  const uint64_t seq = server_->control(sync::HttpMethod::Get, "/log")["last_seq"];
  bool pulled = false;
  while (!pulled && std::chrono::steady_clock::now() - enrolled < std::chrono::seconds(10)) {
    const json log = server_->control(sync::HttpMethod::Get, "/log?since=" + std::to_string(seq));
    for (const auto& r : log["requests"]) pulled = pulled || r.value("path", "").starts_with("/sync/pull");
    if (!pulled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(pulled) << "no cycle within 10 s of the enrolment";
}

}  // namespace
}  // namespace zuvo::synccycle_test
