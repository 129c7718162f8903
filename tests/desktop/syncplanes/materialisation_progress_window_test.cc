// The sync view of a device pulling many notes it does not hold yet shows
// how many of them are written while the pull runs, and stops once it ends.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::synccycle_test {
namespace {

class MaterialisationProgressWindow : public TwoDevices {};

TEST_F(MaterialisationProgressWindow, TheSyncViewCountsTheNotesAPullWrites) {
  std::string why;
  if (!window_test::window_available(&why)) GTEST_SKIP() << why;
  constexpr int kNotes = 600;  // three batch fetches: 256, 256, 88
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "idle");
  b_.reset();
  for (int i = 0; i < kNotes; ++i) a_->create("# Buoy " + std::to_string(i) + "\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  // Each batch fetch answers late, so the window sees the pull under way.
  server_->fault({{"method", "POST"}, {"path", "/sync/blobs"}, {"delay_ms", 1500}, {"count", -1}});

  const std::string params = "const VAULT = " + json(id_b_).dump() + ", PASSWORD = " + json(kPassword).dump() + ";";
  const auto run = window_test::run_window(dir_ / "b", "materialisation_progress.js", params,
                                           window_test::shots_dir("materialisation-progress"));
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << " " << run.steps_error;
  const auto& s = run.probe["steps"];
  ASSERT_FALSE(s["seen"].empty()) << s.dump();
  const std::regex line("Fetching (\\d+) of (\\d+)\\.");
  int before = -1;
  for (const auto& text : s["seen"]) {
    std::smatch m;
    const std::string t = text.get<std::string>();
    ASSERT_TRUE(std::regex_match(t, m, line)) << t;
    EXPECT_EQ(std::stoi(m[2]), kNotes) << s.dump();
    EXPECT_GT(std::stoi(m[1]), before) << s.dump();
    before = std::stoi(m[1]);
  }
  EXPECT_LT(before, kNotes) << s.dump();
  EXPECT_EQ(s["after"].get<std::string>().find("Fetching"), std::string::npos) << s.dump();
  // The notes the pull wrote are in B's vault.
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  EXPECT_EQ(b_->ids().size(), static_cast<size_t>(kNotes));
}

}  // namespace
}  // namespace zuvo::synccycle_test
