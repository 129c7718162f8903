// The window's side of two sync commands: the beta terms accepted from the
// sync server settings, and a co-editing peer shown by who it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::syncsteps_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::kPassword;

// Headless devices first bring an account into the state a test needs; device A's process then
// ends and a window script runs on A's folder. The script gets ids and password as JavaScript
// constants, and the test compares the "steps" it reports back. In the peer test B stays up and
// keeps sending its presence while the window runs.
class SyncStepsWindow : public synccycle_test::TwoDevices {};

TEST_F(SyncStepsWindow, TheBetaTermsAreAcceptedFromTheSyncServerSettings) {
  std::string why;
  if (!window_test::window_available(&why)) GTEST_SKIP() << why;
  enrol_a();
  // A failed ASSERT inside enrol_a returns only from that helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  // The window works on the same folder, so A's headless process gives it up first.
  a_.reset();
  // dump() quotes and escapes each value, which makes it a valid JavaScript literal.
  const std::string params = "const VAULT = " + json(id_a_).dump() + ", PASSWORD = " + json(kPassword).dump() + ";";
  const auto run = window_test::run_window(dir_ / "a", "beta_terms.js", params, window_test::shots_dir("beta-terms"));
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << " " << run.steps_error;
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["before"], "The sync beta terms are not accepted on this device yet.");
  EXPECT_EQ(s["tickedBefore"], false);
  EXPECT_EQ(s["after"], "You accepted the sync beta terms on this device.");
  EXPECT_EQ(s["tickedAfter"], true);
  EXPECT_EQ(s["lockedAfter"], true);
  // On record on this machine, in the account folder.
  const fs::path consent = dir_ / "a" / "data" / "quvant.desktop" / "legal-consent.json";
  ASSERT_TRUE(fs::exists(consent));
  // Whole-object equality: an extra key in the record fails too.
  EXPECT_EQ(json::parse(sync_test::read_text(consent)), (json{{"beta_terms_version", "1"}}));
}

TEST_F(SyncStepsWindow, APeerWithoutALabelIsShownByItsDevice) {
  std::string why;
  if (!window_test::window_available(&why)) GTEST_SKIP() << why;
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Shared\n\nfirst\n"), other = a_->create("# Other\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  const std::string b_device =
      json::parse(sync_test::read_text(b_->vault(id_b_) / "sync-state.json")).value("device_id_hex", "");
  ASSERT_EQ(b_device.size(), 32u);
  a_.reset();
  const std::string params = "const VAULT = " + json(id_a_).dump() + ", PASSWORD = " + json(kPassword).dump() +
                             ", NOTE = " + json(note).dump() + ", OTHER = " + json(other).dump() + ";";
  window_test::WindowRun run;
  std::atomic<bool> done{false};
  // run_window blocks, so it gets its own thread. Nothing before the join may return early, since
  // destroying a joinable thread ends the program.
  std::thread window([&] {
    run = window_test::run_window(dir_ / "a", "peer_named.js", params, window_test::shots_dir("peer-named"));
    done = true;
  });
  // B's caret, with no label of its own, until the window is done.
  while (!done) {
    b_->call("live|live_session_set_presence", {{"noteId", note}, {"cursor", 2}, {"label", nullptr}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // After the join, run can be read without a race.
  window.join();
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << " " << run.steps_error;
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["peers"], (json::array({"Device " + b_device.substr(0, 6) + ": line 1"})));
}

}  // namespace
}  // namespace zuvo::syncsteps_test
