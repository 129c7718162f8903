// The program asked to end while a sync cycle of its own loop waits for the
// server: two zuvo_headless devices through zuvo_test_server. The exit lets
// the cycle end, so the change it was fetching is on the device once the
// program has ended; a server that keeps the cycle waiting past the exit's
// limit does not keep the program from ending, and the next start takes the
// change up.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/shell/run_events.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class ExitDuringCycle : public TwoDevices {
 protected:
  bool fault_met(size_t rule) {
    const json rules = server_->control(sync::HttpMethod::Get, "/faults").value("rules", json::array());
    return rules.size() > rule && rules[rule].value("hits", 0) > 0;
  }

  // A changes the note while only B's own loop runs; the server holds B's
  // fetch of the change for `hold_ms`. Answers once B's loop is waiting on
  // that fetch.
  void hold_bs_fetch_of_a_change(int hold_ms) {
    enrol_both();
    ASSERT_FALSE(HasFatalFailure());
    note_ = a_->create(before_);
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    // A's loop stands still, so the held fetch is B's. B's loop runs on
    // the system's clock, prompted by the server's poke.
    restart_on_manual_clock(a_, "a", id_a_);
    server_->fault({{"method", "*"}, {"path", "/sync/blob*"}, {"delay_ms", hold_ms}, {"count", 1}});
    a_->update(note_, after_);
    ASSERT_EQ(a_->sync()["state"], "idle");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fault_met(0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fault_met(0)) << "B's loop never fetched A's change";
  }

  // B started again with its loop standing still: what it reads is what
  // it held when it ended.
  void start_b_again() {
    b_.reset();
    b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  }

  const std::string before_ = "# Pier notes\n\nthe tide table\n";
  const std::string after_ = before_ + "the harbour lights\n";
  std::string note_;
};

TEST_F(ExitDuringCycle, TheCycleUnderWayEndsBeforeTheProgramSoTheChangeItFetchedIsThere) {
  hold_bs_fetch_of_a_change(3000);
  ASSERT_FALSE(HasFatalFailure());
  const int status = b_->end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  server_->clear_faults();

  start_b_again();
  EXPECT_EQ(b_->read(note_), after_);
}

TEST_F(ExitDuringCycle, AServerHoldingTheCyclePastTheLimitDoesNotKeepTheProgramFromEnding) {
  hold_bs_fetch_of_a_change(600000);
  ASSERT_FALSE(HasFatalFailure());
  const auto asked = std::chrono::steady_clock::now();
  const int status = b_->end();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // It waited for the cycle before it gave up on it.
  EXPECT_GE(took, desktop::kExitWorkWait);
  server_->clear_faults();

  start_b_again();
  EXPECT_EQ(b_->read(note_), before_);
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(note_), after_);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
}

}  // namespace
}  // namespace zuvo::synccycle_test
