// The real window (zuvo_desktop under Xvfb with openbox) of device B, after
// device A deleted a note B had indexed and B pulled the deletion and was
// restarted: the note shows in no list, search, tag or backlink of B's
// window, and a link to it reads as unresolved. And with the note open in
// B's window while A deletes it: the pull closes it and takes it out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/remotedeleted/deleted_elsewhere.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::synccycle_test {
namespace {

namespace wt = window_test;

class DeletedElsewhereWindow : public DeletedElsewhere {};

TEST_F(DeletedElsewhereWindow, ANoteDeletedOnTheOtherDeviceIsNowhereInTheWindowAfterARestart) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  delete_on_a_and_pull_on_b();
  ASSERT_FALSE(HasFatalFailure());
  b_.reset();

  const std::string params = "const VAULT = " + json(id_b_).dump() + ", PASSWORD = " + json(kPassword).dump() + ";";
  auto run = wt::run_window(dir_ / "b", "deleted_elsewhere.js", params, wt::shots_dir("deleted-elsewhere"), 240, "",
                            true);
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["list"], json::array({"Harbour log", "Mooring plan"}));
  EXPECT_EQ(s["count"], "2 of 2 notes");
  EXPECT_EQ(s["trash"], "Trash (0)");
  EXPECT_EQ(s["berth"], json::array({"Mooring plan"}));
  EXPECT_EQ(s["driftwood"], json::array());
  EXPECT_EQ(s["tagsAtStart"], json::array({"kept-tag"}));
  EXPECT_EQ(s["tagsAtEnd"], json::array({"kept-tag"}));
  EXPECT_EQ(s["backlinks"], json::array({"Harbour log"}));
  EXPECT_EQ(s["links"], json::parse(R"([["Mooring plan", false], ["Pier notes", true]])"));
}

TEST_F(DeletedElsewhereWindow, ANoteOpenWhileTheOtherDeviceDeletesItClosesAndLeavesAtThePull) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  target_ = a_->create(kTargetText);
  gone_ = a_->create(kGoneText);
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(gone_), kGoneText);
  b_.reset();

  // A deletes once B's window shows the note open.
  const fs::path shots = wt::shots_dir("deleted-while-open");
  bool deleted = false;
  std::thread other([&] {
    for (int i = 0; i < 2400 && !fs::exists(shots / "01-opened.png"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(shots / "01-opened.png")) return;
    a_->ok("notes|note_delete", {{"noteId", gone_}});
    a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone_)}});
    deleted = a_->sync()["state"] == "idle";
  });
  const std::string params = "const VAULT = " + json(id_b_).dump() + ", PASSWORD = " + json(kPassword).dump() + ";";
  auto run = wt::run_window(dir_ / "b", "deleted_while_open.js", params, shots, 240, "", true);
  other.join();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["tagsBefore"], json::array({"gone-tag", "kept-tag"}));
  EXPECT_EQ(s["list"], json::array({"Mooring plan"}));
  EXPECT_EQ(s["openNote"], "No note open");
  EXPECT_EQ(s["tagsAfter"], json::array({"kept-tag"}));
  EXPECT_EQ(s["driftwood"], json::array());
}

}  // namespace
}  // namespace zuvo::synccycle_test
