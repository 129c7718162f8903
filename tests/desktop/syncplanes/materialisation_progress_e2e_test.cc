// The progress of a pull that writes the server's notes on a new device:
// read while the pull runs, it is active with a total and a growing count
// of notes written, and inactive with every note counted once the pull is
// done. A pull the server answers with none of the asked notes ends the run;
// one cut by another failure leaves it where it stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class MaterialisationProgress : public TwoDevices {
 protected:
  void create_notes(Device& d, int n) {
    for (int i = 0; i < n; ++i) d.create("# Mooring " + std::to_string(i) + "\n\nline " + std::to_string(i) + "\n");
  }
  // Each batch fetch answers late, so a run of several batches is seen under way.
  void slow_batches() {
    server_->fault({{"method", "POST"}, {"path", "/sync/blobs"}, {"delay_ms", 1500}, {"count", -1}});
  }
  static json progress(Device& d) { return d.ok("sync|sync_materialisation_progress"); }
};

TEST_F(MaterialisationProgress, ANewDevicePullingManyNotesSeesTheRunGrowAndEnd) {
  constexpr int kNotes = 600;  // three batch fetches: 256, 256, 88
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  create_notes(*a_, kNotes);
  EXPECT_EQ(a_->sync()["state"], "idle");
  slow_batches();

  // B's own loop pulls right after it joins; its progress is read meanwhile.
  join_b();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<json> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    const json p = progress(*b_);
    if (seen.empty() || p != seen.back()) seen.push_back(p);
    const bool was_active = std::any_of(seen.begin(), seen.end(), [](const json& s) { return s["active"] == true; });
    if ((was_active && p["active"] == false) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string trail;
  for (const auto& s : seen) trail += s.dump() + " ";
  std::vector<uint64_t> done_while_active;
  for (const auto& s : seen)
    if (s["active"] == true) {
      EXPECT_EQ(s["total"], kNotes) << trail;
      done_while_active.push_back(s["done"].get<uint64_t>());
    }
  ASSERT_GE(done_while_active.size(), 2u) << trail;
  EXPECT_TRUE(std::is_sorted(done_while_active.begin(), done_while_active.end())) << trail;
  EXPECT_LT(done_while_active.front(), done_while_active.back()) << trail;
  const json last = seen.back();
  EXPECT_EQ(last["active"], false) << trail;
  EXPECT_EQ(last["done"], kNotes) << trail;
  EXPECT_EQ(last["total"], kNotes) << trail;
  EXPECT_GE(last["generation"].get<uint64_t>(), 1u) << trail;
  b_->settled_status();
  EXPECT_EQ(b_->ids().size(), static_cast<size_t>(kNotes));
}

// A failed pull: the run ends when the server's batch answer names none of
// the asked notes, and stays where it stopped when the request fails.
struct FailedPull {
  const char* name;
  json fault;
  bool active_after;
  int done_after;
};
void PrintTo(const FailedPull& c, std::ostream* os) { *os << c.name; }
constexpr int kFewNotes = 20;
const FailedPull kFailedPulls[] = {
    {"ABatchAnswerNamingNone",
     {{"method", "POST"}, {"path", "/sync/blobs"}, {"status", 200},
      {"body_json", {{"blobs", json::array()}, {"omitted", json::array()}}}, {"count", -1}},
     false, kFewNotes},
    {"ABatchRequestTheServerFails", {{"method", "POST"}, {"path", "/sync/blobs"}, {"status", 500}, {"count", -1}},
     true, 0},
};

class MaterialisationProgressFailed : public MaterialisationProgress,
                                      public ::testing::WithParamInterface<FailedPull> {};

TEST_P(MaterialisationProgressFailed, AFailedPullEndsTheRunOnlyWhenNothingOfABatchCame) {
  const FailedPull& c = GetParam();
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  create_notes(*a_, kFewNotes);
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->fault(c.fault);
  join_b();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "error");
  const json p = progress(*b_);
  EXPECT_EQ(p["active"], c.active_after) << p.dump();
  EXPECT_EQ(p["total"], kFewNotes) << p.dump();
  EXPECT_EQ(p["done"], c.done_after) << p.dump();
  EXPECT_GE(p["generation"].get<uint64_t>(), 1u) << p.dump();
  EXPECT_TRUE(b_->ids().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, MaterialisationProgressFailed, ::testing::ValuesIn(kFailedPulls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::synccycle_test
