// One person's two devices, A1 and A2, each started as a person starts it
// (its own sync loop running, no test clock, no sync_now after the change):
// what A2 saved and did not send before it quit (notes, a setting, an
// attachment), and a conflict it resolved, go out through A2's own loop
// with nothing else done, and A2's status says idle only once nothing of it
// waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
// A member's text; empty when it is absent or not a text.
std::string text_at(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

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
  // A2's loop holds back its runs for what follows, once a run that began
  // before the hold has ended.
  void hold_a2_runs() {
    a2().ok("sync|sync_verify_hold_begin");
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

  // The server's version of the one blob whose stored bytes begin with
  // `magic`; 0 when there is none.
  uint64_t served_with_magic(const char* magic) {
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + ns_)["blobs"];
    for (const auto& [id, blob] : blobs.items()) {
      const uint64_t version = blob.value("version", uint64_t{0});
      const fs::path file = dir_ / "server-data" / "blobs" / (ns_ + "-" + id + "-" + std::to_string(version));
      auto bytes = base64_decode_strict(fs::exists(file) ? sync_test::read_text(file) : std::string());
      if (bytes && bytes->size() > 4 && std::memcmp(bytes->data(), magic, std::strlen(magic)) == 0) return version;
    }
    return 0;
  }
  bool lists_attachment(Device& d, const std::string& id) {
    for (const auto& row : d.ok("attachments|catalog_list"))
      if (text_at(row, "id") == id) return true;
    return false;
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

// A2 changes a setting that travels and imports an attachment, then quits
// before its loop's debounced run; later it writes a conversation, changes a
// setting that stays on the device and writes a memory entry, quitting after
// each. Started again, its own loop sends what waits, and a setting that
// stays here holds nothing back.
TEST_F(LoopSendsWaitingChanges, SettingsAndAttachmentsLeftUnsentAtAQuitGoOutOnceTheDeviceStartsAgain) {
  two_devices_with_notes();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t prefs_before = served_with_magic("ZUP"), catalog_before = served_with_magic("ZUC");
  ASSERT_GT(prefs_before, 0u);
  const std::string picture = "GIF89a" + std::string(4096, '\x5a') + "harbour at dusk";
  const fs::path source = dir_ / "harbour.gif";
  {
    std::ofstream out(source, std::ios::binary);
    out << picture;
  }

  hold_a2_runs();
  a2().ok("prefs|set_date_format", {{"value", "dd.MM.yyyy"}});
  json imported = a2().ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
  const std::string attachment = text_at(imported, "id");
  ASSERT_FALSE(attachment.empty()) << imported.dump();
  quit_a2();
  ASSERT_EQ(served_with_magic("ZUP"), prefs_before) << "A2 sent its setting before it quit";
  ASSERT_FALSE(lists_attachment(a1(), attachment));
  start_a2();
  // The blob's entry is named by the first half of the attachment's id.
  auto sent = [&] {
    return served_with_magic("ZUP") > prefs_before && served_with_magic("ZUC") > catalog_before &&
           served(attachment.substr(0, 32)).is_object();
  };
  auto arrived = [&] {
    return text_at(a1().ok("prefs|prefs_read"), "date_format") == "dd.MM.yyyy" && lists_attachment(a1(), attachment);
  };
  expect_sent_by_the_loop(sent, arrived);

  auto listed = [](const json& rows, const std::string& id) {
    for (const auto& row : rows)
      if (text_at(row, "id") == id) return true;
    return false;
  };
  // The person's own stores: a conversation, then (with the AI features on)
  // a memory entry.
  hold_a2_runs();
  const std::string turns = json{{"turns", json::array({{{"id", "t1"}, {"role", "user"}, {"text", "harbour"}}})}}.dump();
  const std::string chat = a2().ok("chats|chats_create", {{"firstTurnPayload", turns}}).get<std::string>();
  quit_a2();
  ASSERT_EQ(served_with_magic("ZUJ"), 0u) << "A2 sent its conversation before it quit";
  start_a2();
  expect_sent_by_the_loop([&] { return served_with_magic("ZUJ") > 0; },
                          [&] { return listed(a1().ok("chats|chats_list"), chat); });

  // A setting kept on this device only: nothing goes out for it, and the
  // status does not wait for it, before a restart or after one.
  const uint64_t prefs_sent = served_with_magic("ZUP");
  hold_a2_runs();
  a2().ok("prefs|set_ai_enabled", {{"enabled", true}});
  quit_a2();
  start_a2();
  EXPECT_EQ(a2().settled_status()["state"], "idle");
  EXPECT_EQ(served_with_magic("ZUP"), prefs_sent);
  EXPECT_EQ(a2().ok("prefs|prefs_read")["ai_enabled"], true);

  // A setting that travels takes the one kept here along, so nothing of the
  // preferences waits when the memory entry is written.
  a2().ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  EXPECT_EQ(a2().settled_status()["state"], "idle");
  a1().ok("prefs|set_ai_enabled", {{"enabled", true}});
  hold_a2_runs();
  const std::string memory = a2().ok("memory|memory_write", {{"text", "Sails on Sundays"}}).get<std::string>();
  quit_a2();
  ASSERT_EQ(served_with_magic("ZUX"), 0u) << "A2 sent its memory entry before it quit";
  start_a2();
  expect_sent_by_the_loop([&] { return served_with_magic("ZUX") > 0; },
                          [&] { return listed(a1().ok("memory|memory_list")["rows"], memory); });
}

}  // namespace
}  // namespace zuvo::sharing_test
