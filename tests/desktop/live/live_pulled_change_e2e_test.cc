// A note open live on B while A's edits of it arrive: two zuvo_headless
// devices of one account through zuvo_test_server. A cycle of B's that takes
// A's change and then fails (a 500 on its push) must not leave the change in
// B's note file alone, where the session's next flush would write over it:
// the next cycle brings it into the session, and B's later live edit keeps it
// on both devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class LivePulledChange : public TwoDevices {
 protected:
  std::string session_text(const std::string& id) {
    json r = b_->call("live|live_session_read", {{"noteId", id}});
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : std::string();
  }
};

TEST_F(LivePulledChange, AChangeTakenByAFailedCycleReachesTheOpenSessionAndStays) {
  enrol_both();
  ASSERT_FALSE(HasFailure());
  const std::string note = a_->create("# Pier notes\n\nthe tide table\n");
  const std::string other = a_->create("# Boats\n\na dinghy\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  // B's loop stands still: only the test's cycles run on B.
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));

  // One change the session takes as usual: from here the note file is the
  // session's flush, sealed apart from the server's copy.
  a_->update(note, "# Pier notes\n\nthe tide table\nthe harbour lights\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_NE(session_text(note).find("the harbour lights"), std::string::npos) << session_text(note);

  // The next change meets a cycle whose push fails: B has an edit of its own
  // to send.
  a_->update(note, "# Pier notes\n\nthe tide table\nthe harbour lights\nthe ferry times\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  b_->update(other, "# Boats\n\na dinghy\na skiff\n");
  server_->control(sync::HttpMethod::Post, "/faults",
                   {{"method", "POST"}, {"path", "/sync/push"}, {"status", 500}, {"count", 1}});
  (void)b_->call("sync|sync_now");
  server_->control(sync::HttpMethod::Delete, "/faults");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_NE(session_text(note).find("the ferry times"), std::string::npos) << session_text(note);

  // B's live edit goes out over a text that holds A's change.
  const std::string before = session_text(note);
  std::string after = before;
  after.insert(after.find("the tide table\n") + 15, "the pier lamp\n");
  json patched = b_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", after}, {"base", before}});
  ASSERT_TRUE(patched.contains("ok")) << patched.dump();
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (const char* line : {"the tide table", "the harbour lights", "the ferry times", "the pier lamp"}) {
    EXPECT_NE(a_->read(note).find(line), std::string::npos) << line << " on A: " << a_->read(note);
    EXPECT_NE(session_text(note).find(line), std::string::npos) << line << " on B: " << session_text(note);
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
