// The verify hold's 15-second staleness and 300-second limit.
#include <gtest/gtest.h>

#include "core/plugins/sync/enrolment/verify_hold.h"

namespace zuvo::sync {
namespace {

TEST(EnrolVerifyHold, StaleAfterFifteenSeconds) {
  VerifyHold h;
  EXPECT_FALSE(verify_hold_active(h, 1'000'000));
  begin_verify_hold(h, 1'000'000);
  EXPECT_TRUE(verify_hold_active(h, 1'014'999));
  EXPECT_FALSE(verify_hold_active(h, 1'015'000));
  // A clock set back reads as no hold.
  EXPECT_FALSE(verify_hold_active(h, 999'999));
}

TEST(EnrolVerifyHold, RefreshesUntilFiveMinutesThenWaitsForAGap) {
  VerifyHold h;
  begin_verify_hold(h, 1'000'000);
  uint64_t t = 1'000'000;
  for (; t < 1'300'000; t += 10'000) {
    begin_verify_hold(h, t);
    EXPECT_TRUE(verify_hold_active(h, t)) << t;
  }
  EXPECT_EQ(h.started_at.load(), 1'000'000u);
  EXPECT_EQ(h.refreshed_at.load(), 1'290'000u);
  EXPECT_FALSE(verify_hold_active(h, 1'300'000));
  begin_verify_hold(h, 1'300'000);  // lapsed and refreshed 10 s ago: nothing changes
  EXPECT_EQ(h.refreshed_at.load(), 1'290'000u);
  begin_verify_hold(h, 1'304'999);
  EXPECT_EQ(h.started_at.load(), 1'000'000u);
  begin_verify_hold(h, 1'305'000);  // 15 s after the last refresh: a new hold
  EXPECT_EQ(h.started_at.load(), 1'305'000u);
  EXPECT_TRUE(verify_hold_active(h, 1'305'000));
}

TEST(EnrolVerifyHold, EndThenBeginStartsAfresh) {
  VerifyHold h;
  begin_verify_hold(h, 5'000);
  clear_verify_hold(h);
  EXPECT_FALSE(verify_hold_active(h, 5'001));
  EXPECT_EQ(h.started_at.load(), 5'000u);  // times untouched
  clear_verify_hold(h);
  begin_verify_hold(h, 7'000);
  EXPECT_EQ(h.started_at.load(), 7'000u);
  EXPECT_EQ(h.refreshed_at.load(), 7'000u);
}

}  // namespace
}  // namespace zuvo::sync
