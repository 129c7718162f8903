// The real window (zuvo_desktop under Xvfb) of device A, whose folders a
// zuvo_headless run enrolled beside device B against zuvo_test_server,
// while B edits a note: the pull brings the edit and the window's tag pane
// and backlinks follow it without a reload.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::synccycle_test {
namespace {

namespace wt = window_test;

class SyncEndsPullWindow : public TwoDevices {};

TEST_F(SyncEndsPullWindow, ANoteChangedByAPullShowsItsNewTagsAndBacklinks) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  a_->create("# Mooring plan\n\nberth four\n");
  const std::string log = a_->create("# Harbour log\n\ncalm\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(log), "# Harbour log\n\ncalm\n");
  a_.reset();

  // B edits once the window shows the note, before its pull.
  const fs::path shots = wt::shots_dir("sync-window-pull-index");
  bool edited = false;
  std::thread other([&] {
    for (int i = 0; i < 2400 && !fs::exists(shots / "01-opened.png"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(shots / "01-opened.png")) return;
    b_->update(log, "# Harbour log\n\ncalm #tides, see [[Mooring plan]]\n");
    edited = b_->sync()["state"] == "idle";
  });
  const std::string params = "const VAULT = " + json(id_a_).dump() + ", PASSWORD = " + json(kPassword).dump() + ";";
  auto run = wt::run_window(dir_ / "a", "pulled_index.js", params, shots);
  other.join();
  EXPECT_TRUE(edited);
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["tagsBefore"], json::array());
  EXPECT_EQ(s["backlinksBefore"], json::array());
  EXPECT_EQ(s["tagsAfter"], json::array({"tides"}));
  EXPECT_EQ(s["backlinksAfter"], json::array({"Harbour log"}));
  EXPECT_EQ(s["openNote"], "Mooring plan");
}

}  // namespace
}  // namespace zuvo::synccycle_test
