// Two devices of one account co-editing a note through the real host and
// the test server: A's patches reach B's open session as splices over B's
// text (all of them, in order), carets travel as presence frames though
// both devices act for one person, concurrent edits of different lines
// converge, and closing writes the merged document to both note files.
// A pulled change that waits for B's session outlives a failed push, an
// edit whose save failed splits no note when its device is killed, an
// open note goes out only when it changed, and lines written live into a
// note deleted elsewhere outlive the deletion, also those a peer sent to
// an open session that a kill then ends. A lock forgets which frames the
// device sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/plugins/live/splices.h"
#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::synccycle_test {
namespace {

class LiveTwoDevices : public TwoDevices {
 protected:
  // Both devices enrolled, the note on both, open live on both, and each
  // device's awareness stream holding the note's room.
  std::string open_on_both(const std::string& text) {
    enrol_both();
    if (HasFatalFailure()) return "";
    const std::string note = a_->create(text);
    open_live_on_both(note);
    return note;
  }
  // A note A made, synced to B and open live on both.
  void open_live_on_both(const std::string& note) {
    a_->sync();
    b_->sync();
    for (Device* d : {a_.get(), b_.get()}) {
      EXPECT_EQ(d->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
      json stats;
      for (int i = 0; i < 300; ++i) {
        stats = d->ok("sync|sync_awareness_stats");
        if (stats.value("rooms", 0) == 1 && stats.value("generation", 0) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(stats.value("rooms", 0), 1) << stats.dump();
    }
  }
  // A caret sent from `from` until `to` shows it: then frames flow both
  // ways through the server.
  json presence_reaches(Device& from, Device& to, const std::string& note, const std::string& label) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      from.ok("live|live_session_set_presence", {{"noteId", note},
                                                 {"cursor", 3},
                                                 {"selection", json::array({1, 3})},
                                                 {"label", label}});
      for (const auto& e : to.events("sync://awareness", 500))
        if (e.value("event", "") == "sync://awareness" && e["payload"].value("label", json()) == label)
          return e["payload"];
    }
    return json();
  }
  std::string live_text(Device& d, const std::string& note) {
    json r = d.call("live|live_session_read", {{"noteId", note}});
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : std::string();
  }
  // B's editor: applies what it takes until its text is `want` (or time runs out).
  std::string editor_follows(Device& d, const std::string& note, std::string text, const std::string& want) {
    for (int i = 0; i < 100 && text != want; ++i) {
      json taken = d.ok("live|live_session_take_remote_splices", {{"noteId", note}});
      std::vector<live::RemoteSplice> list;
      for (const auto& s : taken) list.push_back({s["from"].get<uint64_t>(), s["to"].get<uint64_t>(), s["insert"]});
      text = live::apply_splices(text, list);
      if (text != want) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }
};

TEST_F(LiveTwoDevices, PatchesAndCaretsOfAReachBInOrder) {
  const std::string start = "# Live\n\nfirst line\n";
  const std::string note = open_on_both(start);
  ASSERT_FALSE(HasFailure());
  const json frame = presence_reaches(*a_, *b_, note, "A");
  ASSERT_FALSE(frame.is_null()) << "no presence frame from A reached B";
  EXPECT_EQ(frame["noteId"], note);
  EXPECT_EQ(frame["cursor"], 3);
  EXPECT_EQ(frame["selection"], (json{{"anchor", 1}, {"head", 3}}));
  EXPECT_TRUE(frame["actorId"].is_string());
  // A hears B's announcements, never its own frames.
  for (const auto& e : a_->all_events())
    if (e.value("event", "") == "sync://awareness") {
      EXPECT_NE(e["payload"]["actorId"], frame["actorId"]) << "A's own frame came back: " << e.dump();
    }

  // Ten patches in a row, each sent as its own change.
  std::string text = start;
  for (int i = 0; i < 10; ++i) {
    text += "line " + std::to_string(i) + " \xF0\x9F\x98\x80\n";
    json r = a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", text}});
    ASSERT_EQ(r, (json{{"ok", text}}));
  }
  EXPECT_EQ(editor_follows(*b_, note, start, text), text);
  EXPECT_EQ(live_text(*b_, note), text);

  // A second open keeps the session; the notes route refuses the open note.
  EXPECT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(live_text(*b_, note), text);
  json refused = b_->call("notes|note_update", {{"noteId", note}, {"plaintext", "x"}, {"expectedBaseHashHex", nullptr}});
  EXPECT_EQ(refused["error"]["kind"], "LiveSessionOpen") << refused.dump();

  for (Device* d : {a_.get(), b_.get()}) EXPECT_EQ(d->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->read(note), text);
  EXPECT_EQ(b_->read(note), text);
  EXPECT_EQ(b_->call("live|live_session_close", {{"noteId", note}})["error"], (json{{"kind", "NotOpen"}}));
  // The server kept (and relayed) only sealed bytes; the notes folders hold
  // sealed records.
  for (const fs::path& folder : {dir_ / "server-data", a_->vault(id_a_) / "notes", b_->vault(id_b_) / "notes"})
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string bytes = sync_test::read_text(e.path());
      EXPECT_EQ(bytes.find("first line"), std::string::npos) << e.path();
      EXPECT_EQ(bytes.find("line 9 "), std::string::npos) << e.path();
    }
}

TEST_F(LiveTwoDevices, ConcurrentEditsOfDifferentLinesConverge) {
  const std::string start = "# Live\n\nalpha\nbeta\ngamma\n";
  const std::string note = open_on_both(start);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(presence_reaches(*a_, *b_, note, "A").is_null());
  ASSERT_FALSE(presence_reaches(*b_, *a_, note, "B").is_null());
  const std::string on_a = "# Live\n\nalpha from A\nbeta\ngamma\n", on_b = "# Live\n\nalpha\nbeta\ngamma from B\n";
  ASSERT_TRUE(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", on_a}, {"base", start}})
                  .contains("ok"));
  ASSERT_TRUE(b_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", on_b}, {"base", start}})
                  .contains("ok"));
  const std::string both = "# Live\n\nalpha from A\nbeta\ngamma from B\n";
  for (int i = 0; i < 100 && (live_text(*a_, note) != both || live_text(*b_, note) != both); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(live_text(*a_, note), both);
  EXPECT_EQ(live_text(*b_, note), both);
  for (Device* d : {a_.get(), b_.get()}) EXPECT_EQ(d->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->read(note), both);
  EXPECT_EQ(b_->read(note), both);
}

TEST_F(LiveTwoDevices, ARestoreOfAnOpenNoteReachesB) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string v1 = "# Restored\n\nversion one\n", v2 = "# Restored\n\nversion two\n";
  const std::string note = a_->create(v1);
  a_->update(note, v2);
  std::string old;
  for (const auto& e : a_->ok("snapshots|snapshot_list", {{"noteId", note}}))
    if (a_->ok("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", e["snapshot_uuid"]}}) == v1)
      old = e["snapshot_uuid"];
  ASSERT_FALSE(old.empty());
  open_live_on_both(note);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(presence_reaches(*a_, *b_, note, "A").is_null());
  EXPECT_EQ(live_text(*b_, note), v2);
  EXPECT_EQ(a_->call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", old}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(editor_follows(*b_, note, v2, v1), v1);
  EXPECT_EQ(live_text(*b_, note), v1);
  EXPECT_EQ(b_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->read(note), v1);
}

// A lock forgets which frames the device sent: before it, the device's own
// frames delivered to it again are dropped as its echoes; after a lock and
// an unlock the same frames are taken as any peer's, and the change among
// them reaches the reopened session.
TEST_F(LiveTwoDevices, ALockForgetsTheFramesTheDeviceSent) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string start = "# Held\n\nfirst line\n", edited = start + "second line\n";
  const std::string note = a_->create(start);
  a_->sync();
  auto stats = [&] { return a_->ok("sync|sync_awareness_stats"); };
  auto wait_stats = [&](const std::function<bool(const json&)>& done) {
    json s = stats();
    for (int i = 0; i < 300 && !done(s); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s = stats();
    }
    EXPECT_TRUE(done(s)) << s.dump();
    return s;
  };
  // The note open live, and the device's reader holding its room.
  auto open_live = [&] {
    EXPECT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
    return wait_stats([&](const json& s) { return s.value("rooms", 0) == 1 && s.value("generation", 0) >= 1; });
  };
  open_live();
  EXPECT_EQ(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", edited}}),
            (json{{"ok", edited}}));
  // Everything the device sent came back to it and was dropped.
  wait_stats([](const json& s) {
    return s.value("framesPosted", 0) >= 1 && s.value("rxSelfEcho", 0) >= s.value("framesPosted", 0);
  });
  const json sent = server_->control(sync::HttpMethod::Get, "/awareness")["frames"];
  ASSERT_GE(sent.size(), 1u);
  auto deliver_again = [&] {
    for (const auto& f : sent) server_->control(sync::HttpMethod::Post, "/awareness", f);
  };
  const std::string room = sent[0]["room_id_hex"];
  // The server's awareness streams that hold the note's room.
  auto streams_of_room = [&] {
    std::set<int64_t> conns;
    const json open = server_->control(sync::HttpMethod::Get, "/streams");
    if (open.is_object())
      for (const auto& st : open["awareness"])
        for (const auto& r : st["rooms"])
          if (r == room) conns.insert(st.value("conn", int64_t{-1}));
    return conns;
  };
  const uint64_t echoes = stats().value("rxSelfEcho", uint64_t{0});
  deliver_again();
  wait_stats([&](const json& s) { return s.value("rxSelfEcho", uint64_t{0}) >= echoes + sent.size(); });

  a_->ok("vault-unlock|lock");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  const json reopened = open_live();
  for (int i = 0; i < 300 && streams_of_room().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(streams_of_room().empty()) << "no stream holds the reopened note's room";
  // The reader may have kept its stream through the lock or be opening a
  // new one (the server may still list the old one a moment): the frames go
  // again until one is taken.
  const uint64_t unmerged = reopened.value("rxNoSession", uint64_t{0});
  bool reached = false;
  for (int i = 0; i < 40 && !reached; ++i) {
    deliver_again();
    for (const auto& e : a_->events("sync://live-remote-merged", 500))
      reached = reached || e.value("event", "") == "sync://live-remote-merged";
    reached = reached || stats().value("rxNoSession", uint64_t{0}) > unmerged;
  }
  EXPECT_TRUE(reached) << "the frames sent before the lock were dropped as echoes after it: " << stats().dump();
  EXPECT_EQ(live_text(*a_, note), edited);
}

// A change made live goes out once; while the note stays open on both
// devices, later cycles push it from neither.
TEST_F(LiveTwoDevices, AnOpenNoteIsPushedOnlyWhenItChanged) {
  const std::string start = "# Live\n\nalpha\n", changed = "# Live\n\nalpha\nbeta\n";
  const std::string note = open_on_both(start);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", changed}}),
            (json{{"ok", changed}}));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(b_->sync()["state"], "idle");
  }
  EXPECT_EQ(live_text(*b_, note), changed);
  const uint64_t settled = server_version(bare_hex(note));
  EXPECT_GT(settled, 0u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(b_->sync()["state"], "idle");
    EXPECT_EQ(server_version(bare_hex(note)), settled) << "round " << round;
  }
  for (Device* d : {a_.get(), b_.get()}) EXPECT_EQ(d->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->read(note), changed);
  EXPECT_EQ(b_->read(note), changed);
}

// B has the note open live when A's change to it comes down in a cycle
// whose push fails in its second batch: the state saved after the first
// batch does not pass A's change by, so a later cycle merges it into B's
// session and, once the session is closed, into B's note.
TEST_F(LiveTwoDevices, APulledChangeWaitingForTheSessionOutlivesAFailedPush) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string start = "# Tide\n\nfirst line\n", changed = "# Tide\n\nfirst line\nline from A\n";
  const std::string note = a_->create(start);
  a_->sync();
  b_->sync();
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  a_->update(note, changed);
  ASSERT_EQ(a_->sync()["state"], "idle");
  // More new notes than one batch holds: the push goes out in two.
  for (int n = 0; n < 300; ++n) b_->create("# Harbour " + std::to_string(n) + "\n");
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"skip", 1}, {"count", 1}, {"status", 500}});
  EXPECT_EQ(b_->sync()["state"], "error");
  const json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(rules[0].value("hits", 0), 1);

  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(live_text(*b_, note), changed);
  EXPECT_EQ(editor_follows(*b_, note, start, changed), changed);
  EXPECT_EQ(b_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->read(note), changed);
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), changed);
}

// B's edit reaches A live. B's next edit cannot be written to its note
// file, and B is killed. A edits on; B starts again and edits the note once
// more: every edit that was saved reaches both devices, live and through
// sync, and the one whose save failed reaches neither.
TEST_F(LiveTwoDevices, AnEditWhoseSaveFailedNeverSplitsTheNoteAfterAKill) {
  const std::string start = "# Live\n\nalpha\n";
  const std::string note = open_on_both(start);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(presence_reaches(*a_, *b_, note, "A").is_null());
  ASSERT_FALSE(presence_reaches(*b_, *a_, note, "B").is_null());
  // A line added to the text the device holds.
  auto add_line = [&](Device& d, const std::string& line) {
    const std::string seen = live_text(d, note);
    return d.call("live|live_session_patch_frontmatter",
                  {{"noteId", note}, {"markdown", seen + line + "\n"}, {"base", seen}});
  };
  auto reaches = [&](Device& d, const std::string& line) {
    for (int i = 0; i < 100; ++i) {
      if (live_text(d, note).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(add_line(*a_, "a one").contains("ok"));
  ASSERT_TRUE(reaches(*b_, "a one"));
  ASSERT_TRUE(add_line(*b_, "b one").contains("ok"));
  ASSERT_TRUE(reaches(*a_, "b one"));

  // A folder where B's note file was: the write of B's next edit fails.
  const fs::path file = b_->vault(id_b_) / "notes" / (note + ".zuv");
  const std::string saved = sync_test::read_text(file);
  fs::remove(file);
  fs::create_directories(file / "in the way");
  EXPECT_EQ(add_line(*b_, "b lost")["error"]["kind"], "Io");
  // Whatever B's live channel sends goes before this caret.
  ASSERT_FALSE(presence_reaches(*b_, *a_, note, "B after").is_null());
  ASSERT_TRUE(b_->kill9());
  b_.reset();
  fs::remove_all(file);
  write_text(file, saved);
  ASSERT_TRUE(add_line(*a_, "a two").contains("ok"));

  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(add_line(*b_, "b two").contains("ok"));
  ASSERT_FALSE(presence_reaches(*b_, *a_, note, "B again").is_null());
  ASSERT_TRUE(add_line(*a_, "a three").contains("ok"));
  const std::vector<std::string> lines = {"a one", "b one", "a two", "b two", "a three"};
  auto holds_all = [&](const std::string& text) {
    for (const auto& l : lines)
      if (text.find(l) == std::string::npos) return false;
    return true;
  };
  for (int i = 0; i < 5 && !(holds_all(live_text(*a_, note)) && live_text(*a_, note) == live_text(*b_, note)); ++i) {
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(b_->sync()["state"], "idle");
  }
  const std::string on_a = live_text(*a_, note);
  EXPECT_TRUE(holds_all(on_a)) << on_a;
  EXPECT_EQ(on_a.find("b lost"), std::string::npos) << on_a;
  EXPECT_EQ(live_text(*b_, note), on_a);
  for (Device* d : {a_.get(), b_.get()}) EXPECT_EQ(d->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), on_a);
  EXPECT_EQ(b_->read(note), on_a);
}

// B has the note open live and writes a line into it while A deletes the
// note. B's next cycle pulls the deletion: B's session keeps the line and
// the deleted copy waits as a conflict; B keeping its own text brings the
// note back to A with the line.
TEST_F(LiveTwoDevices, ALineWrittenLiveIntoANoteDeletedElsewhereOutlivesTheDeletion) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string start = "# Kept\n\nfirst line\n", written = start + "written live on B\n";
  const std::string note = a_->create(start);
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(b_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", written}, {"base", start}}),
            (json{{"ok", written}}));
  a_->ok("notes|note_delete", {{"noteId", note}});
  EXPECT_EQ(a_->sync()["state"], "idle");

  b_->sync();
  EXPECT_EQ(live_text(*b_, note), written);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  const json copy = b_->call("sync|sync_take_conflict", {{"originalIdHex", bare_hex(note)}});
  EXPECT_NE(copy.value("ok", "").find("deleted: "), std::string::npos) << copy.dump();
  EXPECT_EQ(b_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->read(note), written);

  EXPECT_EQ(b_->call("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(note)}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), written);
  EXPECT_EQ(b_->read(note), written);
}

// A writes a line live that reaches B's open session, and A goes before it
// pushes the line. C, which never saw it, deletes the note. B's cycle
// keeps the line against the deletion; B is killed with the note still
// open: the line is in B's note file when it starts again, and once B
// keeps its text it comes back to C.
TEST_F(LiveTwoDevices, ALineAPeerSentLiveOutlivesADeletionAndAKillOfTheDeviceHoldingIt) {
  // The devices' own loops stand still: only the test's cycles carry
  // notes, so A's line leaves A only through B's live session.
  const std::vector<std::string> still = {"ZUVO_TEST_CLOCK=still"};
  enrol_a(still);
  ASSERT_FALSE(HasFatalFailure());
  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
  auto join = [&](const char* name) {
    auto d = std::make_unique<Device>(dir_ / name, still);
    const json joined = d->ok("sync|sync_join_account", {{"serverUrl", server_->plain_url()},
                                                         {"accountNumber", number_}, {"password", kPassword}});
    return std::make_pair(std::move(d), joined.is_object() ? joined.value("vault_id", "") : std::string());
  };
  std::tie(b_, id_b_) = join("b");
  auto [c, id_c] = join("c");
  ASSERT_FALSE(id_b_.empty() || id_c.empty());
  const std::string start = "# Kept\n\nfirst line\n", written = start + "written live on A\n";
  const std::string note = a_->create(start);
  open_live_on_both(note);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(c->sync()["state"], "idle");
  ASSERT_EQ(c->read(note), start);

  ASSERT_EQ(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", written}, {"base", start}}),
            (json{{"ok", written}}));
  ASSERT_EQ(editor_follows(*b_, note, start, written), written);
  ASSERT_TRUE(a_->kill9());
  a_.reset();

  c->ok("notes|note_delete", {{"noteId", note}});
  EXPECT_EQ(c->sync()["state"], "idle");

  b_->sync();
  EXPECT_EQ(live_text(*b_, note), written);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  ASSERT_TRUE(b_->kill9());
  b_ = std::make_unique<Device>(dir_ / "b", still);
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  EXPECT_EQ(b_->read(note), written);

  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  EXPECT_EQ(b_->call("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(note)}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(c->sync()["state"], "idle");
  EXPECT_EQ(c->read(note), written);
}

// A's folders, enrolled by the headless host, opened in the real window;
// B stays a headless peer.
TEST_F(LiveTwoDevices, TheWindowCoEditsWithAHeadlessPeer) {
  std::string why;
  if (!window_test::window_available(&why)) GTEST_SKIP() << why;
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Shared\n\nfirst\n"), other = a_->create("# Other\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  a_.reset();
  const std::string peer_line = "from the headless peer";
  const std::string params = "const VAULT = " + json(id_a_).dump() + ", PASSWORD = " + json(kPassword).dump() +
                             ", NOTE = " + json(note).dump() + ", OTHER = " + json(other).dump() +
                             ", PEER_LINE = " + json(peer_line).dump() + ";";
  window_test::WindowRun run;
  std::atomic<bool> done{false};
  std::thread window([&] {
    run = window_test::run_window(dir_ / "a", "live_edit.js", params, window_test::shots_dir("live-edit"));
    done = true;
  });
  bool typed = false;
  for (int i = 0; i < 1200 && !done && !typed; ++i) {
    typed = live_text(*b_, note).find("typed in the window") != std::string::npos;
    if (!typed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(typed) << live_text(*b_, note);
  if (typed) {
    const std::string seen = live_text(*b_, note);
    EXPECT_TRUE(b_->call("live|live_session_patch_frontmatter",
                         {{"noteId", note}, {"markdown", seen + "\n" + peer_line + "\n"}, {"base", seen}})
                    .contains("ok"));
  }
  // B's caret, until the window is done.
  while (!done) {
    b_->call("live|live_session_set_presence", {{"noteId", note}, {"cursor", 2}, {"label", "Peer B"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  window.join();
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << " " << run.steps_error;
  const auto& s = run.probe["steps"];
  EXPECT_NE(s["peerEdit"].get<std::string>().find(peer_line), std::string::npos);
  EXPECT_EQ(s["peers"], (json::array({"Peer B: line 1"})));
  EXPECT_EQ(s["caret"], (json{{"label", "Peer B"}, {"line", 0}}));
  EXPECT_NE(s["file"].get<std::string>().find(peer_line), std::string::npos);
  EXPECT_NE(s["file"].get<std::string>().find("typed in the window"), std::string::npos);
}

// The note opened in its own window from the main one: one editor of the
// session at a time.
TEST_F(LiveTwoDevices, ANoteInItsOwnWindowIsCoEditedThereOnly) {
  std::string why;
  if (!window_test::window_available(&why)) GTEST_SKIP() << why;
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Shared\n\nfirst\n"), other = a_->create("# Other\n");
  a_.reset();
  const std::string params = "const VAULT = " + json(id_a_).dump() + ", PASSWORD = " + json(kPassword).dump() +
                             ", NOTE = " + json(note).dump() + ", OTHER = " + json(other).dump() + ";";
  const auto run = window_test::run_window(dir_ / "a", "live_windows.js", params, window_test::shots_dir("live-windows"));
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << " " << run.steps_error;
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["away"], "Open in its own window");
  EXPECT_EQ(s["editable"], "false");
  EXPECT_NE(s["sessionText"].get<std::string>().find("typed before the window"), std::string::npos)
      << "what was typed was saved before the hand-over";
  EXPECT_EQ(s["windows"], (json::array({note})));
  EXPECT_EQ(s["otherEditable"], "true");
  EXPECT_EQ(s["stillOpen"], true) << "leaving the note here closed its window's session";
  EXPECT_EQ(s["again"], true);
  EXPECT_EQ(s["openAfter"], true);
  // The window's close saved the note.
  a_ = std::make_unique<Device>(dir_ / "a");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  EXPECT_NE(a_->read(note).find("typed before the window"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::synccycle_test
