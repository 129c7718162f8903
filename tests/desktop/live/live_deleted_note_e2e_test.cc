// A note deleted for good while it is open for co-editing (as the window
// keeps a synced note open): two zuvo_headless devices of one account
// through zuvo_test_server. The deletion stays a deletion on the server and
// on both devices; the open session does not write the note back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class LiveDeletedNote : public TwoDevices {
 protected:
  json server_blob(const std::string& id) {
    std::ifstream in(dir_ / "server-data" / "state.json");
    std::stringstream s;
    s << in.rdbuf();
    json state = json::parse(s.str(), nullptr, false);
    if (!state.is_object()) return nullptr;
    for (const auto& [acct, a] : state["accounts"].items())
      if (a.contains("blobs") && a["blobs"].contains(bare_hex(id))) return a["blobs"][bare_hex(id)];
    return nullptr;
  }
};

TEST_F(LiveDeletedNote, ANoteDeletedWhileOpenLiveStaysDeleted) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string kept = a_->create("# Kept\n");
  const std::string gone = a_->create("# Pier notes\n\nthe tide table\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // A's loop stands still: only the test's cycles run on A.
  restart_on_manual_clock(a_, "a", id_a_);
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", gone}}), (json{{"ok", nullptr}}));

  a_->ok("notes|note_delete", {{"noteId", gone}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone)}});
  // The cycle that pushes the deletion, then ones that pull it back as the
  // server lists it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a_->sync()["state"], "idle") << i;
    EXPECT_EQ(server_blob(gone).value("tombstone", false), true) << i;
    EXPECT_FALSE(fs::exists(a_->vault(id_a_) / "notes" / (gone + ".zuv"))) << i << ": the note is back on A";
    EXPECT_EQ(a_->ids().count(gone), 0u) << i;
  }
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_NE(b_->read(gone).find("deleted: "), std::string::npos) << b_->read(gone);
  EXPECT_EQ(b_->read(kept), "# Kept\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
