// Cancelling sets flags only; chat_stop takes the newest stoppable job.
#include <gtest/gtest.h>

#include <optional>

#include "core/inference/job_registry.h"

namespace zuvo::inference {
namespace {

// Registers jobs through guards and checks which flags a cancel raises. A guard's destruction
// takes its job out of the registry, so the tests end a job by resetting an optional that holds
// its guard. Cancelling leaves the job registered until then.
TEST(InferenceJobRegistry, IdsGrowAndAreNeverReused) {
  InferenceCancelRegistry r;
  auto a = r.register_job(false);
  std::optional<InferenceJobGuard> b(r.register_job(false));
  EXPECT_EQ(a.id(), 0u);
  EXPECT_EQ(b->id(), 1u);
  b.reset();
  EXPECT_EQ(r.size(), 1u);
  // Only job 0 is still registered here, yet the next id is 2, so ids cannot come from the current
  // count.
  EXPECT_EQ(r.register_job(true).id(), 2u);
}

TEST(InferenceJobRegistry, ChatStopFlagsTheNewestStoppableJobOnly) {
  InferenceCancelRegistry r;
  auto single = r.register_job(false);
  EXPECT_FALSE(r.cancel_newest_stoppable()) << "an infer alone is not stoppable";
  EXPECT_FALSE(single.cancelled());
  auto older = r.register_job(true);
  auto plain = r.register_job(false);
  auto newer = r.register_job(true);
  EXPECT_TRUE(r.cancel_newest_stoppable());
  EXPECT_TRUE(newer.cancelled());
  EXPECT_TRUE(r.cancel_newest_stoppable()) << "a flagged job stays the newest while registered";
  EXPECT_FALSE(older.cancelled());
  EXPECT_FALSE(plain.cancelled());
  // The probe reads the same flag as cancelled(), in the form an engine polls.
  EXPECT_TRUE((*newer.probe())());
}

TEST(InferenceJobRegistry, AnyCancelledHoldsUntilTheLastFlaggedJobLeaves) {
  InferenceCancelRegistry r;
  EXPECT_FALSE(r.any_job_cancelled());
  std::optional<InferenceJobGuard> a(r.register_job(false)), b(r.register_job(true));
  r.cancel_all();
  EXPECT_TRUE(a->cancelled() && b->cancelled());
  EXPECT_EQ(r.size(), 2u) << "cancelling removes nothing";
  a.reset();
  EXPECT_TRUE(r.any_job_cancelled());
  b.reset();
  EXPECT_FALSE(r.any_job_cancelled());
  // A cancel_all reaches only the jobs registered at that moment; a later one starts unflagged.
  auto fresh = r.register_job(false);
  EXPECT_FALSE(fresh.cancelled());
}

}  // namespace
}  // namespace zuvo::inference
