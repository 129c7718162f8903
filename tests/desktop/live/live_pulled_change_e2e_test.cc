// A note open live on B while A's edits of it arrive: two zuvo_headless
// devices of one account through zuvo_test_server. A cycle of B's that takes
// A's change and then fails (a 500 on its push) must not leave the change in
// B's note file alone, where the session's next flush would write over it:
// the next cycle brings it into the session, and B's later live edit keeps it
// on both devices. Nor may a cycle that was underway when B opened the note,
// nor a cycle run again after a stale push whose program is killed before
// the end of that second run. A live edit written while a cycle of A's waits
// for its listing goes out with that cycle and reaches B.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class LivePulledChange : public TwoDevices {
 protected:
  // A held answer goes out first: a device that ends waits for its cycle.
  void TearDown() override {
    if (server_) server_->clear_faults();
    TwoDevices::TearDown();
  }
  std::string session_text(const std::string& id) {
    json r = b_->call("live|live_session_read", {{"noteId", id}});
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : std::string();
  }
  // Whether the server has met the request its fault rule `rule` holds.
  bool fault_met(size_t rule) {
    const json rules = server_->control(sync::HttpMethod::Get, "/faults").value("rules", json::array());
    return rules.size() > rule && rules[rule].value("hits", 0) > 0;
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

// The session is opened while a cycle of B's own loop waits for its
// listing, which brings A's change of that very note: the cycle took the
// open sessions before.
TEST_F(LivePulledChange, ASessionOpenedWhileACycleIsUnderwayTakesWhatThatCycleBrings) {
  enrol_both();
  ASSERT_FALSE(HasFailure());
  const std::string note = a_->create("# Pier notes\n\nthe tide table\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  // Only B's loop runs cycles of its own, and only once B starts again.
  restart_on_manual_clock(a_, "a", id_a_);
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->sync()["state"], "idle");
  a_->update(note, "# Pier notes\n\nthe tide table\nthe harbour lights\n");
  ASSERT_EQ(a_->sync()["state"], "idle");

  // The listing's answer is held until the session is open. The unlock
  // runs on a thread of its own: when the loop's cycle takes the cycle lock
  // before the unlock's own writes do, the unlock answers only once that
  // cycle has ended.
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"hold", true}, {"count", 1}});
  b_.reset();
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->post_line({{"cmd", "plugin:vault-unlock|unlock"},
                 {"args", {{"vaultId", id_b_}, {"password", kPassword}}},
                 {"window", "main"},
                 {"async", "unlock"}});
  json unlocked;
  // A command's answer, past the unlock's if that comes first.
  auto call_b = [&](const std::string& cmd, json args) {
    json answer = b_->call(cmd, std::move(args));
    if (answer.contains("async")) {
      unlocked = answer;
      answer = b_->receive();
    }
    return answer;
  };
  auto held = [&] { return fault_met(0); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(held()) << "B's loop never listed";
  ASSERT_EQ(call_b("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  json status = call_b("sync|sync_status", json::object());
  ASSERT_EQ(status.value("ok", json::object()).value("state", ""), "syncing") << status.dump();
  server_->clear_faults();
  if (unlocked.is_null()) unlocked = b_->receive();
  ASSERT_TRUE(unlocked.contains("ok")) << unlocked.dump();
  EXPECT_EQ(b_->settled_status()["state"], "idle");
  EXPECT_NE(session_text(note).find("the harbour lights"), std::string::npos) << session_text(note);

  const std::string before = session_text(note);
  std::string after = before;
  after.insert(after.find("the tide table\n") + 15, "the pier lamp\n");
  json patched = b_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", after}, {"base", before}});
  ASSERT_TRUE(patched.contains("ok")) << patched.dump();
  EXPECT_EQ(b_->settled_status()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (const char* line : {"the tide table", "the harbour lights", "the pier lamp"}) {
    EXPECT_NE(a_->read(note).find(line), std::string::npos) << line << " on A: " << a_->read(note);
    EXPECT_NE(session_text(note).find(line), std::string::npos) << line << " on B: " << session_text(note);
  }
}

// B's first push is refused as stale, so its cycle runs again; the second
// push lands and B is killed while the server holds its answer. The pulled
// change of the note open live waited for the end of the cycle, so B's
// restarted cycle must still be offered it: saved past it, B would keep the
// line A took out while its records say it is in step.
TEST_F(LivePulledChange, AChangeWaitingForTheSessionOfACycleRunAgainIsTakenAfterAKill) {
  enrol_both();
  ASSERT_FALSE(HasFailure());
  const std::string note = a_->create("# Pier notes\n\nthe tide table\nthe harbour lights\n");
  const std::string other = a_->create("# Boats\n\na dinghy\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));

  a_->update(note, "# Pier notes\n\nthe tide table\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  b_->update(other, "# Boats\n\na dinghy\na skiff\n");
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 409}, {"error_code", "blob_stale"},
                  {"count", 1}});
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"count", 1}, {"delay_ms", 600000}});
  (void)b_->events("", 0);
  b_->post("sync|sync_now");
  auto held = [&] { return fault_met(1); };
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held() && !answered && std::chrono::steady_clock::now() < deadline) answered = b_->answer_waiting(20);
  ASSERT_TRUE(held()) << "B's cycle did not push again" << (answered ? " (it answered)" : "");
  ASSERT_TRUE(b_->kill9());
  server_->clear_faults();
  restart_on_manual_clock(b_, "b", id_b_);

  for (int round = 0; round < 2; ++round)
    for (Device* d : {b_.get(), a_.get()}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  EXPECT_EQ(b_->read(note), "# Pier notes\n\nthe tide table\n");
  EXPECT_EQ(a_->read(other), "# Boats\n\na dinghy\na skiff\n");
  expect_same_notes();
}

// A's cycle finds its note changed by one live edit and, while the server
// holds its listing, a second live edit writes the note file again. The
// push sends the file as it reads it then: B must take it, and A and B
// end with the same text.
TEST_F(LivePulledChange, ALiveEditWrittenWhileACycleWaitsForItsListingReachesTheOtherDevice) {
  enrol_both();
  ASSERT_FALSE(HasFailure());
  const std::string note = a_->create("# Pier notes\n\nthe tide table\nthe harbour lights\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  // Only the test's cycles run.
  restart_on_manual_clock(a_, "a", id_a_);
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  auto live_edit = [&](const std::string& from, const std::string& to) {
    const std::string before = a_->ok("live|live_session_read", {{"noteId", note}}).get<std::string>();
    std::string after = before;
    const size_t at = after.find(from);
    ASSERT_NE(at, std::string::npos) << before;
    after.replace(at, from.size(), to);
    json patched =
        a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", after}, {"base", before}});
    ASSERT_TRUE(patched.contains("ok")) << patched.dump();
  };
  live_edit("the harbour lights\n", "the harbour lights\nthe pier lamp\n");
  ASSERT_FALSE(HasFatalFailure());

  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"hold", true}, {"count", 1}});
  (void)a_->events("", 0);
  a_->post_line({{"cmd", "plugin:sync|sync_now"}, {"args", json::object()}, {"window", "main"}, {"async", "cycle"}});
  auto held = [&] { return fault_met(0); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(held()) << "A's cycle never listed";
  live_edit("the tide table\n", "");
  ASSERT_FALSE(HasFatalFailure());
  const std::string shown = a_->ok("live|live_session_read", {{"noteId", note}}).get<std::string>();
  EXPECT_EQ(shown, "# Pier notes\n\nthe harbour lights\nthe pier lamp\n");
  // The listing's answer goes out only now. A starts again once the cycle
  // has ended, with its answer unread.
  (void)a_->events("", 0);
  ASSERT_FALSE(a_->answer_waiting(0)) << "A's cycle ended before the second edit";
  server_->clear_faults();
  ASSERT_TRUE(a_->answer_waiting(120000)) << "A's cycle never ended";
  restart_on_manual_clock(a_, "a", id_a_);

  for (int round = 0; round < 2; ++round)
    for (Device* d : {b_.get(), a_.get()}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  EXPECT_EQ(b_->read(note), shown);
  EXPECT_EQ(a_->read(note), shown);
}

}  // namespace
}  // namespace zuvo::synccycle_test
