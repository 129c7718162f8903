// The agent's stores between two devices: chats, a conversation, agent
// memory and the personality seeded on A reach B, edits on both merge, a
// served record that does not open is refused without a trace on either
// side, a pulled change reaches a note open live on B, and the server never
// holds a chat text in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <chrono>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

const std::string kConv = std::string(31, '0') + "1";
const std::string kConv2 = std::string(31, '0') + "2";
const std::string kConv3 = std::string(31, '0') + "3";
const std::string kMem = std::string(31, 'a') + "1";
const std::string kMem2 = std::string(31, 'a') + "2";

json chat_row(const std::string& title, uint64_t version, uint64_t updated) {
  return {{"created_at", 1}, {"title", title}, {"updated_at", updated}, {"version", version}};
}
json turns(std::initializer_list<std::pair<const char*, const char*>> list) {
  json t = json::array();
  for (const auto& [id, text] : list) t.push_back({{"id", id}, {"role", "user"}, {"text", text}});
  return {{"turns", t}};
}
json memory_row(uint64_t version, uint64_t updated) {
  return {{"created_at", 1}, {"updated_at", updated}, {"version", version}};
}

class AiPlanes : public TwoDevices {
 protected:
  void enrol_with_ai() {
    enrol_both();
    ASSERT_FALSE(HasFatalFailure());
    for (Device* d : {a_.get(), b_.get()})
      ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  }
  void seed(Device& d, json what) {
    what["driver"] = "ai_seed";
    ASSERT_EQ(d.driver(what), (json{{"ok", nullptr}})) << what.dump();
  }
  json stores(Device& d) {
    json r = d.driver({{"driver", "ai_read"}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", json());
  }
  // Every file of a store as bytes, to show a refusal touched nothing.
  std::map<std::string, std::string> store_files(const fs::path& v, const std::string& prefix = "") {
    std::map<std::string, std::string> out;
    for (const char* f : {"vault.chats", "vault.agent-memory", "vault.personality"})
      if (fs::exists(v / f)) out[f] = sync_test::read_text(v / f);
    for (const char* dir : {"chats", "memories"})
      if (fs::exists(v / dir))
        for (const auto& e : fs::directory_iterator(v / dir))
          out[std::string(dir) + "/" + e.path().filename().string()] = sync_test::read_text(e.path());
    std::erase_if(out, [&](const auto& f) { return f.first.rfind(prefix, 0) != 0; });
    return out;
  }
  json server_blobs() { return server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["blobs"]; }
};

TEST_F(AiPlanes, SeededOnAReachBAndEditsOnBothMerge) {
  enrol_with_ai();
  ASSERT_FALSE(HasFatalFailure());
  seed(*a_, {{"chats", {{kConv, chat_row("Trip plans", 1, 10)}}},
             {"conversations", {{kConv, turns({{"t1", "secret chat text alpha"}})}}},
             {"memory", {{kMem, memory_row(1, 10)}}},
             {"entries", {{kMem, "remember the secret memory beta"}}},
             {"personality", json::array({{{"text", "be brief gamma"}, {"updated_at", 100}}})}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  json on_a = stores(*a_), on_b = stores(*b_);
  EXPECT_EQ(on_b, on_a);
  EXPECT_EQ(on_b["conversations"][kConv]["turns"][0]["text"], "secret chat text alpha");
  EXPECT_EQ(on_b["entries"][kMem]["text"], "remember the secret memory beta");
  EXPECT_EQ(on_b["personality"]["directives"][0]["text"], "be brief gamma");

  // Both edit while neither has seen the other's change.
  seed(*a_, {{"chats", {{kConv, chat_row("Trip plans, renamed", 2, 20)}, {kConv2, chat_row("From A", 1, 20)}}},
             {"conversations", {{kConv, turns({{"t1", "secret chat text alpha"}, {"t2a", "added on A"}})},
                                {kConv2, turns({{"x1", "only on A"}})}}},
             {"memory", {{kMem, memory_row(1, 10)}, {kMem2, memory_row(1, 20)}}},
             {"entries", {{kMem2, "a second memory from A"}}}});
  seed(*b_, {{"chats", {{kConv, chat_row("Trip plans", 1, 10)}, {kConv3, chat_row("From B", 1, 21)}}},
             {"conversations", {{kConv3, turns({{"y1", "only on B"}})}}},
             {"personality", json::array({{{"text", "be brief gamma"}, {"updated_at", 100}},
                                          {{"text", "answer in French"}, {"updated_at", 200}}})}});
  ASSERT_FALSE(HasFatalFailure());
  for (int round = 0; round < 2; ++round) {
    a_->sync();
    b_->sync();
  }
  a_->sync();
  on_a = stores(*a_);
  on_b = stores(*b_);
  EXPECT_EQ(on_a, on_b);
  EXPECT_EQ(on_a["chats"][kConv]["title"], "Trip plans, renamed");
  EXPECT_TRUE(on_a["chats"].contains(kConv2));
  EXPECT_TRUE(on_a["chats"].contains(kConv3));
  EXPECT_EQ(on_a["conversations"][kConv]["turns"].size(), 2u);
  EXPECT_EQ(on_a["conversations"][kConv3]["turns"][0]["text"], "only on B");
  EXPECT_EQ(on_a["entries"][kMem2]["text"], "a second memory from A");
  EXPECT_EQ(on_a["personality"]["directives"].size(), 2u);

  // Both change the personality: the copy with the newer directive wins
  // whole on both. A conversation and a memory entry deleted on A go from B.
  json deleted_chat = chat_row("From A", 2, 40);
  deleted_chat["deleted_at"] = 40;
  json deleted_memory = memory_row(2, 40);
  deleted_memory["deleted_at"] = 40;
  seed(*a_, {{"personality", json::array({{{"text", "newest from A"}, {"updated_at", 300}}})},
             {"chats", {{kConv, chat_row("Trip plans, renamed", 2, 20)}, {kConv2, deleted_chat}, {kConv3, chat_row("From B", 1, 21)}}},
             {"chat_tombstones", json::array({kConv2})},
             {"memory", {{kMem, memory_row(1, 10)}, {kMem2, deleted_memory}}},
             {"memory_tombstones", json::array({kMem2})},
             {"remove", json::array({"chats/" + kConv2, "memories/" + kMem2})}});
  seed(*b_, {{"personality", json::array({{{"text", "older from B"}, {"updated_at", 250}}})}});
  ASSERT_FALSE(HasFatalFailure());
  a_->sync();
  b_->sync();
  a_->sync();
  on_a = stores(*a_);
  on_b = stores(*b_);
  EXPECT_EQ(on_a, on_b);
  EXPECT_EQ(on_b["personality"]["directives"][0]["text"], "newest from A");
  EXPECT_TRUE(on_b["chats"][kConv2].contains("deleted_at"));
  EXPECT_FALSE(on_b["conversations"].contains(kConv2));
  EXPECT_TRUE(on_b["memory"][kMem2].contains("deleted_at"));
  EXPECT_FALSE(on_b["entries"].contains(kMem2));
  const json blobs = server_blobs();
  EXPECT_EQ(blobs[kConv2].value("tombstone", false), true);
  EXPECT_EQ(blobs[kMem2].value("tombstone", false), true);
  EXPECT_EQ(sync_test::read_text(a_->vault(id_a_) / "pending-chats-tombstones"), "");
  EXPECT_EQ(sync_test::read_text(a_->vault(id_a_) / "pending-memory-tombstones"), "");

  // The server's store holds none of the texts.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "server-data"))
    if (e.is_regular_file()) all += sync_test::read_text(e.path());
  ASSERT_FALSE(all.empty());
  for (const char* secret : {"secret chat text", "added on A", "only on B", "Trip plans", "secret memory", "be brief",
                             "answer in French"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(AiPlanes, AServedRecordThatDoesNotOpenIsRefusedUntilAnHonestOneComes) {
  enrol_with_ai();
  ASSERT_FALSE(HasFatalFailure());
  seed(*a_, {{"chats", {{kConv, chat_row("Title", 1, 10)}}},
             {"conversations", {{kConv, turns({{"t1", "first"}})}}},
             {"memory", {{kMem, memory_row(1, 10)}}},
             {"entries", {{kMem, "a memory"}}},
             {"personality", json::array({{{"text", "one"}, {"updated_at", 1}}})}});
  ASSERT_FALSE(HasFatalFailure());
  a_->sync();
  b_->sync();
  ASSERT_EQ(stores(*b_), stores(*a_));
  // The server's blobs but the preferences: switching the AI features on
  // changed only B's device-local preferences, and the first cycle after a
  // restart may send those when the served copy does not open to show the
  // server holds the same shared part (the settings plane's rule, not this
  // test's).
  const std::string prefs_id = blob_with_magic("ZUP5");
  auto served_but_prefs = [&] {
    json blobs = server_blobs();
    blobs.erase(prefs_id);
    return blobs;
  };

  struct Case {
    const char* what;
    int64_t skip;      // served blobs fetched one by one before the one spoilt
    const char* kept;  // the files of B that must stay as they were (a prefix)
    json change;
  };
  const Case cases[] = {
      {"the catalogs and the personality", 0, "",
       {{"chats", {{kConv, chat_row("Title two", 2, 20)}}},
        {"memory", {{kMem, memory_row(2, 20)}}},
        {"personality", json::array({{{"text", "two"}, {"updated_at", 2}}})}}},
      {"a conversation", 1, "chats/",
       {{"chats", {{kConv, chat_row("Title three", 3, 30)}}},
        {"conversations", {{kConv, turns({{"t1", "first"}, {"t2", "second"}})}}}}},
  };
  for (const auto& c : cases) {
    // B stays down while A pushes: a poke would wake a cycle of B's own
    // loop that takes the change before the spoilt copies are served.
    b_.reset();
    seed(*a_, c.change);
    ASSERT_FALSE(HasFatalFailure());
    a_->sync();
    const auto before = store_files(dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b_, c.kept);
    const json served = served_but_prefs();
    json rule = server_->control(sync::HttpMethod::Post, "/faults",
                                 {{"path", "/sync/blob"}, {"skip", c.skip}, {"count", -1}, {"serve", {{"flip_byte", -1}}}});
    b_ = std::make_unique<Device>(dir_ / "b");
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
    EXPECT_EQ(b_->sync()["state"], "idle") << c.what;
    EXPECT_EQ(store_files(b_->vault(id_b_), c.kept), before) << c.what;
    EXPECT_EQ(served_but_prefs(), served) << c.what;
    EXPECT_NE(stores(*b_), stores(*a_)) << c.what;
    server_->control(sync::HttpMethod::Delete, "/faults");
    // The next honest cycle takes the change.
    b_->sync();
    EXPECT_EQ(stores(*b_), stores(*a_)) << c.what;
  }
}

TEST_F(AiPlanes, APulledChangeReachesANoteOpenLiveOnB) {
  enrol_with_ai();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Live\n\nfirst line\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->driver({{"driver", "live_open"}, {"noteId", note}}), (json{{"ok", nullptr}}));
  a_->update(note, "# Live\n\nfirst line\nsecond line from A\n");
  a_->sync();
  b_->sync();
  json taken = b_->driver({{"driver", "live_take"}, {"noteId", note}});
  ASSERT_TRUE(taken.contains("ok")) << taken.dump();
  EXPECT_EQ(taken["ok"]["text"], "# Live\n\nfirst line\nsecond line from A\n");
  EXPECT_EQ(taken["ok"]["splices"], json::array({{{"from", 19}, {"to", 19}, {"insert", "second line from A\n"}}}));
  // Taken once: the list is gone; the session was written to the note.
  EXPECT_EQ(b_->driver({{"driver", "live_take"}, {"noteId", note}})["ok"]["splices"], json::array());
  EXPECT_EQ(b_->read(note), "# Live\n\nfirst line\nsecond line from A\n");
  // B's merged copy goes back without undoing anything on A.
  b_->sync();
  a_->sync();
  EXPECT_EQ(a_->read(note), "# Live\n\nfirst line\nsecond line from A\n");
}

// The awareness channel between two devices that have one note open live:
// A's edit travels sealed through the server's event stream, without a
// cycle, and reaches B's session as splices for its editor.
TEST_F(AiPlanes, ALiveEditOnAReachesTheSessionOnBOverTheAwarenessChannel) {
  enrol_with_ai();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Live\n\nfirst line\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(a_->driver({{"driver", "live_open"}, {"noteId", note}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(b_->driver({{"driver", "live_open"}, {"noteId", note}}), (json{{"ok", nullptr}}));
  // Each device streams its one room once the listener has seen the session.
  for (Device* d : {a_.get(), b_.get()}) {
    json stats;
    for (int i = 0; i < 300; ++i) {
      stats = d->ok("sync|sync_awareness_stats");
      if (stats.value("rooms", 0) == 1 && stats.value("generation", 0) >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stats.value("rooms", 0), 1) << stats.dump();
  }
  (void)b_->all_events();
  // A frame posted before B's stream took the room is not kept by the
  // server, so A edits again until one arrives; each frame holds the whole
  // document, so the last one carries every edit.
  const std::string edited = "# Live\n\nfirst line\nwritten live on A\n";
  bool merged = false;
  for (int attempt = 0; attempt < 20 && !merged; ++attempt) {
    ASSERT_EQ(a_->driver({{"driver", "live_edit"}, {"noteId", note}, {"text", edited}}), (json{{"ok", nullptr}}));
    for (const auto& e : b_->events("sync://live-remote-merged", 3000))
      merged = merged || (e.value("event", "") == "sync://live-remote-merged" && e.value("payload", json()) == note);
  }
  ASSERT_TRUE(merged);
  json taken = b_->driver({{"driver", "live_take"}, {"noteId", note}});
  ASSERT_TRUE(taken.contains("ok")) << taken.dump();
  EXPECT_EQ(taken["ok"]["text"], edited);
  EXPECT_EQ(taken["ok"]["splices"], json::array({{{"from", 19}, {"to", 19}, {"insert", "written live on A\n"}}}));
  const json stats = b_->ok("sync|sync_awareness_stats");
  EXPECT_GE(stats.value("received", 0), 1) << stats.dump();
  EXPECT_EQ(stats.value("rxOpenFailed", 0), 0) << stats.dump();
}

}  // namespace
}  // namespace zuvo::synccycle_test
