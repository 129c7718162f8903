// One person's two devices, A1 and A2, each started as a person starts it
// (its own sync loop running, no test clock, no sync_now after the change):
// what A2 saved and did not send before it quit, and a conflict it
// resolved, go out through A2's own loop with nothing else done, and A2's
// status says idle only once nothing of it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using synccycle_test::bare_hex;

constexpr const char* kOffline = "http://127.0.0.1:9";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LoopSendsWaitingChanges : public SharedVault {
 protected:
  Device& a1() { return *o_.device; }
  Device& a2() { return *x_.device; }

  // A1 with 20 notes, synced, and A2, the person's second device, holding
  // them too.
  void two_devices_with_notes() {
    o_ = person("a1");
    vault1_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    for (int i = 0; i < 20; ++i) notes_.push_back(a1().create(text_of(i)));
    ASSERT_EQ(a1().sync()["state"], "idle");
    x_.device = owner_device("a2");
    json listed = a2().ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    vault2_ = listed[0].value("vault_id", "");
    ASSERT_EQ(a2().sync()["state"], "idle");
    ASSERT_EQ(a2().read(notes_.back()), text_of(19));
  }
  static std::string text_of(int i) { return "# Note " + std::to_string(i) + "\n\nfirst line\n"; }

  // A2 away from the server, once a cycle it began before has ended (that
  // one still reaches the server).
  void a2_offline() {
    a2().ok("sync|sync_set_endpoint", {{"endpointUrl", kOffline}});
    EXPECT_NE(a2().settled_status()["state"], "syncing");
  }
  // A2 quits, as a person quitting does: its input closed, and it ends.
  void quit_a2() { x_.device.reset(); }
  // A2 is started again online with its vault and the person unlocked;
  // nothing else.
  void start_a2() {
    x_.device = std::make_unique<Device>(dir_ / "a2", kCheap);
    a2().ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a2().ok("vault-unlock|unlock", {{"vaultId", vault2_}, {"password", kPassword}});
    if (a2().ok("sync|sync_person_status")["identity_unlocked"] != true)
      a2().ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  }

  json served(const std::string& note) {
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + ns_)["blobs"];
    return blobs.contains(bare_hex(note)) ? blobs[bare_hex(note)] : json();
  }

  // Until `arrived` holds on A1, for about a loop period and what a loaded
  // machine adds to it. A2's status is read all the while: it may say idle
  // only once `sent` holds on the server.
  void expect_sent_by_the_loop(const std::function<bool()>& sent, const std::function<bool()>& arrived) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
    std::string seen;
    bool there = false, idle_while_waiting = false;
    while (!there && std::chrono::steady_clock::now() < deadline) {
      const std::string state = a2().ok("sync|sync_status").value("state", "");
      if (seen.empty() || !seen.ends_with(" " + state)) seen += " " + state;
      if (state == "idle" && !sent()) idle_while_waiting = true;
      there = arrived();
      if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(idle_while_waiting) << "A2 said idle while its changes waited; its states:" << seen;
    EXPECT_TRUE(there) << "A1 never got A2's changes; A2's states:" << seen;
    EXPECT_TRUE(sent());
    EXPECT_EQ(a2().settled_status()["state"], "idle") << "A2's states:" << seen;
  }

  std::string vault1_, vault2_, ns_;
  std::vector<std::string> notes_;
};

// A2 edits X, deletes D and creates a note, then quits: online, before its
// loop's debounced run (a verify hold keeps that run back however slow the
// machine), or offline after that run failed.
TEST_F(LoopSendsWaitingChanges, ChangesLeftUnsentAtAQuitGoOutOnceTheDeviceStartsAgain) {
  two_devices_with_notes();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* what;
    bool offline;
  };
  int round = 0;
  for (const Case c : {Case{"quit online", false}, Case{"quit offline", true}}) {
    SCOPED_TRACE(c.what);
    const std::string x = notes_[2 * round], d = notes_[2 * round + 1];
    const std::string line = std::string("a line A2 wrote before it quit ") + c.what + "\n";
    const std::string made_text = std::string("# Made on A2 before it quit ") + c.what + "\n";
    const uint64_t x_before = served(x).value("version", uint64_t{0});
    ++round;
    if (c.offline) {
      a2_offline();
    } else {
      EXPECT_NE(a2().settled_status()["state"], "syncing");
      a2().ok("sync|sync_verify_hold_begin");
    }
    a2().update(x, a2().read(x) + line);
    a2().ok("notes|note_delete", {{"noteId", d}});
    const std::string made = a2().create(made_text);
    if (c.offline) {
      // The loop's debounced run meets no server.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (a2().ok("sync|sync_status").value("state", "") != "error" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(a2().ok("sync|sync_status").value("state", ""), "error");
    }
    quit_a2();
    ASSERT_EQ(served(x).value("version", uint64_t{0}), x_before) << "A2 sent its changes before it quit";
    ASSERT_FALSE(served(made).is_object());
    start_a2();

    auto sent = [&] {
      return served(x).value("version", uint64_t{0}) > x_before && served(d).value("tombstone", false) &&
             served(made).is_object();
    };
    auto arrived = [&] {
      return has(a1().read(x), line) && has(a1().read(d), "deleted: ") && a1().read(made) == made_text;
    };
    expect_sent_by_the_loop(sent, arrived);
    EXPECT_EQ(a2().ok("sync|sync_unsynced_edits")["note_ids"], json::array());
  }
}

// A note marked deleted on A1 while A2, offline, edits it: A2 keeps its
// edit beside the deletion's conflict copy. A2 resolves the conflict, keeping
// its edit, and nothing else is done: it goes out through A2's loop, also
// when A2 quits right after the resolve (its debounced run held back).
TEST_F(LoopSendsWaitingChanges, AResolvedConflictGoesOutThroughTheLoop) {
  two_devices_with_notes();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* what;
    bool restarted;
  };
  int round = 0;
  for (const Case c : {Case{"kept running", false}, Case{"quit right after the resolve", true}}) {
    SCOPED_TRACE(c.what);
    const std::string note = notes_[10 + round++];
    const std::string gone = "---\ndeleted: 2026-12-19T11:00:00Z\n---\n" + text_of(10 + round - 1);
    const std::string kept = text_of(10 + round - 1) + "edited on A2 (" + c.what + ")\n";
    a2_offline();
    a1().update(note, gone);
    a1().ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(note)}});
    ASSERT_EQ(a1().sync()["state"], "idle");
    a2().update(note, kept);
    a2().ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a2().sync();
    ASSERT_EQ(a2().ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
    ASSERT_EQ(a2().read(note), kept);
    const uint64_t deletion = served(note).value("version", uint64_t{0});

    if (c.restarted) a2().ok("sync|sync_verify_hold_begin");
    EXPECT_TRUE(a2().ok("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(note)}}).is_null());
    if (c.restarted) {
      quit_a2();
      ASSERT_EQ(served(note).value("version", uint64_t{0}), deletion) << "A2 sent its resolve before it quit";
      start_a2();
    }
    auto sent = [&] { return served(note).value("version", uint64_t{0}) > deletion; };
    auto arrived = [&] { return a1().read(note) == kept; };
    expect_sent_by_the_loop(sent, arrived);
    EXPECT_EQ(a2().ok("sync|sync_pending_conflicts"), json::array());
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
