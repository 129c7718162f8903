// The real window (zuvo_desktop under Xvfb with openbox) of device B, after
// device A deleted a note B had indexed and B pulled the deletion and was
// restarted: the note shows in no list, search, tag or backlink of B's
// window, and a link to it reads as unresolved.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zuvo::synccycle_test
