// A note deleted in the real window (zuvo_desktop under Xvfb) of device A,
// whose folders a zuvo_headless run enrolled beside device B against
// zuvo_test_server: the window's sync pushes a tombstone, and B's next
// cycle marks the note deleted.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::synccycle_test {
namespace {

namespace wt = window_test;

class SyncEndsDeleteWindow : public TwoDevices {};

TEST_F(SyncEndsDeleteWindow, ANoteDeletedInTheWindowIsATombstoneOnTheServerAndDeletedOnTheOtherDevice) {
  std::string why;
  // GTEST_SKIP returns from the test body, so without a window nothing is enrolled and the reason
  // is reported.
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  enrol_both();
  // A fatal assertion inside enrol_both() returns only from that helper; this check is what ends
  // the test.
  ASSERT_FALSE(HasFatalFailure());
  const std::string kept = a_->create("# Kept\n");
  const std::string gone = a_->create("# Pier notes\n\nthe tide table\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // B must hold the note before the deletion, or its later state would not show that the deletion
  // travelled.
  ASSERT_EQ(b_->read(gone), "# Pier notes\n\nthe tide table\n");
  // The window runs on the same folder, dir_ / "a", so the headless device is let go first.
  a_.reset();

  // dump() quotes and escapes each value, which makes it a valid JavaScript string literal.
  const std::string params = "const VAULT = " + json(id_a_).dump() + ", PASSWORD = " + json(kPassword).dump() +
                             ", TITLE = 'Pier notes';";
  auto run = wt::run_window(dir_ / "a", "synced_delete.js", params, wt::shots_dir("sync-window-delete"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["afterSync"], "Sync: idle");
  EXPECT_EQ(s["left"], json::array({"Kept"}));

  std::ifstream in(dir_ / "server-data" / "state.json");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a missing or malformed file gives a discarded value, which the
  // is_object() check catches.
  json state = json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(state.is_object());
  // Empty means no account lists the blob, false a live blob, true a tombstone; a vanished blob
  // therefore fails both expectations.
  std::optional<bool> tombstone, kept_tombstone;
  for (const auto& [acct, a] : state["accounts"].items()) {
    if (!a.contains("blobs")) continue;
    if (a["blobs"].contains(bare_hex(gone))) tombstone = a["blobs"][bare_hex(gone)].value("tombstone", false);
    if (a["blobs"].contains(bare_hex(kept))) kept_tombstone = a["blobs"][bare_hex(kept)].value("tombstone", false);
  }
  EXPECT_EQ(tombstone, std::optional<bool>(true));
  EXPECT_EQ(kept_tombstone, std::optional<bool>(false));

  // B's first cycle since the window's deletion.
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_NE(b_->read(gone).find("deleted: "), std::string::npos) << b_->read(gone);
  EXPECT_EQ(b_->read(kept), "# Kept\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
