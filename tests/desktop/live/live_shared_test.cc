// An owner and a member co-editing a note of the shared vault: each one's
// patch reaches the other's open session, and closing writes one text on
// both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class LiveShared : public SharedVault {
 protected:
  // A refused read comes back as the whole JSON answer, which can't equal a wanted note text and
  // shows the error when an expectation prints it.
  std::string live_text(Device& d, const std::string& note) {
    json r = d.call("live|live_session_read", {{"noteId", note}});
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
  }
  // Presence from `from` until `to` hears it: the room carries frames.
  bool hears(Device& from, Device& to, const std::string& note, const std::string& label) {
    // Presence is sent anew on each attempt, so a frame that goes out before `to` is listening
    // costs a retry, not the test.
    for (int attempt = 0; attempt < 60; ++attempt) {
      from.ok("live|live_session_set_presence", {{"noteId", note}, {"cursor", 1}, {"label", label}});
      for (const auto& e : to.events("sync://awareness", 500))
        if (e.value("event", "") == "sync://awareness" && e["payload"].value("label", json()) == label) return true;
    }
    return false;
  }
  // Both texts must match in the same round. The pauses alone allow 150 x 100 ms, or 15 seconds,
  // before it gives up.
  bool both_read(Device& a, Device& b, const std::string& note, const std::string& want) {
    for (int i = 0; i < 150; ++i) {
      if (live_text(a, note) == want && live_text(b, note) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(LiveShared, TheOwnerAndAMemberCoEditANote) {
  std::string note;
  const std::string start = "# Shared\n\nfrom the owner\n";
  SharedWithTwo shared;
  share_with_m_and_r([&](Device& o) { note = o.create(start); }, shared);
  // A fatal assertion inside a helper returns only from that helper, so this stops the test before
  // the devices are dereferenced.
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  ASSERT_EQ(m.read(note), start);
  for (Device* d : {&o, &m}) ASSERT_EQ(d->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  // Frames must pass in both directions before the first patch, so a patch that fails to arrive
  // later is not down to a room still connecting.
  ASSERT_TRUE(hears(o, m, note, "Owner"));
  ASSERT_TRUE(hears(m, o, note, "Member"));
  const std::string by_owner = start + "owner line\n";
  ASSERT_TRUE(o.call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", by_owner}}).contains("ok"));
  EXPECT_TRUE(both_read(o, m, note, by_owner)) << live_text(m, note);
  const std::string by_member = by_owner + "member line\n";
  // The base is the text both sides were just seen to hold, so the member's change against it is
  // the one added line.
  ASSERT_TRUE(m.call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", by_member}, {"base", by_owner}})
                  .contains("ok"));
  EXPECT_TRUE(both_read(o, m, note, by_member)) << live_text(o, note);
  // Both sessions are closed before either note is read back, so the reads below check what
  // closing left behind.
  for (Device* d : {&o, &m}) EXPECT_EQ(d->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(o.read(note), by_member);
  EXPECT_EQ(m.read(note), by_member);
}

}  // namespace
}  // namespace zuvo::sharing_test
