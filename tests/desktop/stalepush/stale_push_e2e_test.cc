// Two zuvo_headless devices against zuvo_test_server, where one device's
// push meets a server that moved on: a chat or a memory entry edited on A
// and deleted on B apart ends deleted on both (or back on both when A's
// edits outnumber the deletion), and a record the server refuses as stale
// holds back only itself: B's notes still reach A, and the record goes out
// once the server serves an honest copy again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

std::string turns_payload(std::initializer_list<const char*> texts) {
  json t = json::array();
  int n = 0;
  for (const char* text : texts) t.push_back({{"id", "t" + std::to_string(++n)}, {"role", "user"}, {"text", text}});
  return json{{"turns", t}}.dump();
}

size_t count_of(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class SyncStalePush : public TwoDevices {
 protected:
  void enrol_with_ai() {
    enrol_both();
    ASSERT_FALSE(HasFatalFailure());
    for (Device* d : {a_.get(), b_.get()})
      ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  }
  json server_blobs() { return server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["blobs"]; }
  // B from here on cycles only when the test says so.
  void hold_b_still() { restart_on_manual_clock(b_, "b", id_b_); }
};

// One kind of record the agent keeps, through its own commands.
struct Kind {
  const char* what;
  const char* queue;  // the deletion queue file
  const char* folder;
  std::function<std::string(Device&)> make;
  std::function<void(Device&, const std::string&, int)> edit;  // the n-th edit
  std::function<void(Device&, const std::string&)> remove;
  std::function<bool(Device&, const std::string&)> listed;
  std::function<std::string(Device&, const std::string&)> read;
};

const Kind kKinds[] = {
    {"chat", "pending-chats-tombstones", "chats",
     [](Device& d) { return d.ok("chats|chats_create", {{"firstTurnPayload", turns_payload({"harbour"})}}).get<std::string>(); },
     [](Device& d, const std::string& id, int n) {
       const std::string grown = n == 1 ? turns_payload({"harbour", "tides"}) : turns_payload({"harbour", "tides", "moon"});
       d.ok("chats|chats_append_turn", {{"conversationIdHex", id}, {"turnsPayload", grown}});
     },
     [](Device& d, const std::string& id) { d.ok("chats|chats_delete", {{"conversationIdHex", id}}); },
     [](Device& d, const std::string& id) {
       const json rows = d.ok("chats|chats_list");
       for (const auto& row : rows)
         if (row.value("id", "") == id) return true;
       return false;
     },
     [](Device& d, const std::string& id) {
       json a = d.call("chats|chats_read", {{"conversationIdHex", id}});
       return a.contains("ok") ? a["ok"].get<std::string>() : std::string();
     }},
    {"memory entry", "pending-memory-tombstones", "memories",
     [](Device& d) { return d.ok("memory|memory_write", {{"text", "Sails on Sundays"}}).get<std::string>(); },
     [](Device& d, const std::string& id, int n) {
       d.ok("memory|memory_write", {{"memoryIdHex", id}, {"text", n == 1 ? "Sails on Saturdays" : "Sails at dawn"}});
     },
     [](Device& d, const std::string& id) { d.ok("memory|memory_delete", {{"memoryIdHex", id}}); },
     [](Device& d, const std::string& id) {
       const json listed = d.ok("memory|memory_list");
       for (const auto& row : listed["rows"])
         if (row.value("id", "") == id) return true;
       return false;
     },
     [](Device& d, const std::string& id) {
       json a = d.call("memory|memory_read", {{"memoryIdHex", id}});
       return a.contains("ok") ? a["ok"].get<std::string>() : std::string();
     }},
};

class SyncStaleDeletion : public SyncStalePush, public ::testing::WithParamInterface<const Kind*> {};

TEST_P(SyncStaleDeletion, AnEditOnADeviceAndADeletionApartSettleByTheMergeOnBoth) {
  const Kind& kind = *GetParam();
  enrol_with_ai();
  ASSERT_FALSE(HasFatalFailure());
  hold_b_still();
  struct Case {
    int edits_on_a;    // one edit ties the deletion's version, two outrun it
    bool deletion_wins;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
      const std::string label = std::string(kind.what) + " after " + std::to_string(c.edits_on_a) + " edit(s)";
      const std::string id = kind.make(*a_);
      ASSERT_EQ(a_->sync()["state"], "idle") << label;
      ASSERT_EQ(b_->sync()["state"], "idle") << label;
      ASSERT_TRUE(kind.listed(*b_, id)) << label;

      // A edits and syncs; B, which has not seen the edit, deletes and syncs.
      for (int n = 1; n <= c.edits_on_a; ++n) kind.edit(*a_, id, n);
      ASSERT_EQ(a_->sync()["state"], "idle") << label;
      const std::string edited = kind.read(*a_, id);
      kind.remove(*b_, id);
      EXPECT_EQ(b_->sync()["state"], "idle") << label;
      EXPECT_EQ(sync_test::read_text(b_->vault(id_b_) / kind.queue), "") << label;
      EXPECT_EQ(a_->sync()["state"], "idle") << label;
      EXPECT_EQ(b_->sync()["state"], "idle") << label;

      if (c.deletion_wins) {
        for (Device* d : {a_.get(), b_.get()}) EXPECT_FALSE(kind.listed(*d, id)) << label;
        EXPECT_FALSE(fs::exists(a_->vault(id_a_) / kind.folder / id)) << label;
        EXPECT_EQ(server_blobs()[id].value("tombstone", false), true) << label;
      } else {
        for (Device* d : {a_.get(), b_.get()}) EXPECT_TRUE(kind.listed(*d, id)) << label;
        EXPECT_EQ(kind.read(*b_, id), edited) << label;
      }

      // Nothing stays stuck behind it: a note B writes afterwards reaches A.
      const std::string note = b_->create("# After the " + label + "\n");
      EXPECT_EQ(b_->sync()["state"], "idle") << label;
      EXPECT_EQ(a_->sync()["state"], "idle") << label;
      EXPECT_EQ(a_->read(note), "# After the " + label + "\n") << label;
  }
}

INSTANTIATE_TEST_SUITE_P(AgentStores, SyncStaleDeletion, ::testing::Values(&kKinds[0], &kKinds[1]),
                         [](const auto& info) { return std::string(info.index == 0 ? "Chats" : "Memory"); });

// A push of two batches whose second is refused: what the server took with
// the first is on record, so the next cycle pushes the rest and nothing of
// the first goes out again against an old version (the memory catalog, a
// store the server already held, would be refused as stale every cycle).
TEST_F(SyncStalePush, ABatchTheServerTookIsOnRecordWhenALaterOneFails) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  restart_on_manual_clock(a_, "a", id_a_);
  a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
  a_->ok("memory|memory_write", {{"text", "Harbour fact"}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  // Notes first, then the memory catalog, then more entries than the first
  // batch has room for (a hundred is as many as the memory holds).
  for (int n = 0; n < 200; ++n) a_->create("# Tide " + std::to_string(n) + "\n");
  for (int n = 1; n < 100; ++n) a_->ok("memory|memory_write", {{"text", "Harbour fact " + std::to_string(n)}});
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"skip", 1}, {"count", 1}, {"status", 503}});
  EXPECT_EQ(a_->sync()["state"], "error");
  const json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(rules[0].value("hits", 0), 1);

  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->settle_log();
  const json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
  size_t pushes = 0;
  for (const auto& r : log["requests"]) {
    if (r.value("path", "") != "/sync/push") continue;
    ++pushes;
    EXPECT_EQ(r.value("status", 0), 200) << r.dump();
  }
  EXPECT_GE(pushes, 1u);
  EXPECT_EQ(a_->ok("memory|memory_list")["rows"].size(), 100u);
}

// The preferences land with the first of two batches; the second is
// refused. What the server took sets the preferences' gate all the same: a
// setting put back to its earlier value afterwards goes out, instead of
// passing for one the server already holds.
TEST_F(SyncStalePush, PreferencesTakenBeforeAFailedBatchCountAsSent) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  restart_on_manual_clock(a_, "a", id_a_);
  a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
  a_->ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  a_->ok("memory|memory_write", {{"text", "Harbour fact"}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  const std::string prefs = blob_with_magic("ZUP");
  ASSERT_FALSE(prefs.empty());

  // Notes first, then the preferences, then more memory entries than the
  // first batch has room for.
  for (int n = 0; n < 200; ++n) a_->create("# Tide " + std::to_string(n) + "\n");
  a_->ok("prefs|set_date_format", {{"value", "dd.MM.yyyy"}});
  for (int n = 1; n < 100; ++n) a_->ok("memory|memory_write", {{"text", "Harbour fact " + std::to_string(n)}});
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"skip", 1}, {"count", 1}, {"status", 503}});
  EXPECT_EQ(a_->sync()["state"], "error");
  const uint64_t landed = server_version(prefs);

  a_->ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_GT(server_version(prefs), landed);
  // A second device reads the setting as A has it now.
  join_b();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->ok("prefs|prefs_read").value("date_format", ""), "yyyy-MM-dd");
}

// The server lists a new version of the chats catalog whose served bytes
// do not carry the listed nonce: B keeps its own catalog, whose push the
// server refuses as stale every time, while B's note goes out.
TEST_F(SyncStalePush, ARecordRefusedAsStaleHoldsBackOnlyItself) {
  enrol_with_ai();
  ASSERT_FALSE(HasFatalFailure());
  const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", turns_payload({"harbour"})}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  // The catalog is the blob a rename alone changes.
  const json before = server_blobs();
  a_->ok("chats|chats_rename", {{"conversationIdHex", chat}, {"newTitle", "Harbour"}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  std::string catalog;
  const json after = server_blobs();
  for (const auto& [id, blob] : after.items())
    if (!before.contains(id) || before[id]["version"] != blob["version"]) {
      EXPECT_TRUE(catalog.empty()) << "a rename changed " << catalog << " and " << id;
      catalog = id;
    }
  ASSERT_FALSE(catalog.empty());
  ASSERT_EQ(b_->sync()["state"], "idle");
  hold_b_still();

  b_->ok("chats|chats_rename", {{"conversationIdHex", chat}, {"newTitle", "Harbour, from B"}});
  const std::string note = b_->create("# Written on B\n");
  json spoilt = server_->control(sync::HttpMethod::Post, "/tamper",
                                 {{"account_hash_hex", account_hex()},
                                  {"blob", {{"blob_id_hex", catalog}, {"nonce_hex", std::string(48, 'e')},
                                            {"ciphertext_b64", "c3BvaWx0"}}}});
  ASSERT_TRUE(spoilt.contains("previous")) << spoilt.dump();
  EXPECT_EQ(b_->sync()["state"], "idle");
  const std::string log = headless_test::read_log(dir_ / "b");
  EXPECT_EQ(count_of(log, "push_held_back"), 1u);
  EXPECT_NE(log.find(catalog), std::string::npos);
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), "# Written on B\n");

  // An honest copy again: B merges it and its rename goes out.
  const json honest = spoilt["previous"]["blob"];
  server_->control(sync::HttpMethod::Post, "/tamper",
                   {{"account_hash_hex", account_hex()},
                    {"blob", {{"blob_id_hex", catalog}, {"nonce_hex", honest["nonce_hex"]},
                              {"ciphertext_b64", honest["ciphertext_b64"]}}}});
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  bool renamed = false;
  const json on_a = a_->ok("chats|chats_list");
  for (const auto& row : on_a)
    if (row.value("id", "") == chat) renamed = row.value("title", "") == "Harbour, from B";
  EXPECT_TRUE(renamed) << on_a.dump();
  EXPECT_EQ(count_of(headless_test::read_log(dir_ / "b"), "push_held_back"), 1u);
}

}  // namespace
}  // namespace zuvo::synccycle_test
