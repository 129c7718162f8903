// Two devices of one account: a chat, a memory entry and the personality
// made on A through their commands reach B; deleted on A, they are gone on B
// and both deletion queues are drained; the server's store holds none of
// their texts in the clear. A deletion of a record the server has reclaimed
// since drains too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class AiStoresTwoDevices : public TwoDevices {};

TEST_F(AiStoresTwoDevices, MadeOnAReachBAndDeletionsDrainTheQueues) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()})
    ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  // Turns carry their ids, as the chat panel writes them: the sync merge goes turn by turn.
  const std::string payload = json{{"turns", {{{"id", "t1"}, {"role", "user"}, {"text", "harbour chat"}}}}}.dump();
  const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", payload}});
  const std::string memory = a_->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
  const json directives = {{{"text", "Be brief"}, {"updated_at", 7}}};
  a_->ok("memory|personality_write", {{"directives", directives}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  const json listed = b_->ok("chats|chats_list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], chat);
  EXPECT_EQ(b_->ok("chats|chats_read", {{"conversationIdHex", chat}}), payload);
  EXPECT_EQ(b_->ok("memory|memory_read", {{"memoryIdHex", memory}}), "Sails on Sundays");
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], directives);

  a_->ok("chats|chats_delete", {{"conversationIdHex", chat}});
  a_->ok("memory|memory_delete", {{"memoryIdHex", memory}});
  EXPECT_GT(fs::file_size(a_->vault(id_a_) / "pending-chats-tombstones"), 0u);
  EXPECT_GT(fs::file_size(a_->vault(id_a_) / "pending-memory-tombstones"), 0u);
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->ok("chats|chats_list"), json::array());
  EXPECT_EQ(b_->ok("memory|memory_list")["rows"], json::array());
  EXPECT_EQ(fs::file_size(a_->vault(id_a_) / "pending-chats-tombstones"), 0u);
  EXPECT_EQ(fs::file_size(a_->vault(id_a_) / "pending-memory-tombstones"), 0u);
  EXPECT_FALSE(fs::exists(b_->vault(id_b_) / "chats" / chat));
  EXPECT_FALSE(fs::exists(b_->vault(id_b_) / "memories" / memory));
  // Neither device nor the server's store holds a turn, a memory or a directive in the clear.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file() || e.path().filename() == "err.log") continue;
    const std::string bytes = sync_test::read_text(e.path());
    for (const char* secret : {"harbour chat", "Sails on Sundays", "Be brief"})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << e.path();
  }
}

// A and B both delete a chat and a memory entry; A's deletions land and
// the server reclaims them (its clock past the tombstone horizon) before B
// syncs. B's deletions find nothing left to delete: they drain without a
// refusal, and the next cycles push nothing and list from their cursor.
TEST_F(AiStoresTwoDevices, DeletionsOfRecordsTheServerReclaimedMeanwhileDrain) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()})
    ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  const std::string payload = json{{"turns", {{{"id", "t1"}, {"role", "user"}, {"text", "tide tables"}}}}}.dump();
  const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", payload}});
  const std::string memory = a_->ok("memory|memory_write", {{"text", "Moored at the east quay"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  for (Device* d : {a_.get(), b_.get()}) {
    d->ok("chats|chats_delete", {{"conversationIdHex", chat}});
    d->ok("memory|memory_delete", {{"memoryIdHex", memory}});
  }
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  const json reclaimed = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["reclaimed"];
  for (const auto& id : {chat, memory})
    ASSERT_NE(std::find(reclaimed.begin(), reclaimed.end(), id), reclaimed.end()) << id << " " << reclaimed.dump();

  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(fs::file_size(b_->vault(id_b_) / "pending-chats-tombstones"), 0u);
  EXPECT_EQ(fs::file_size(b_->vault(id_b_) / "pending-memory-tombstones"), 0u);
  server_->clear_log();
  for (Device* d : {b_.get(), a_.get()}) EXPECT_EQ(d->sync()["state"], "idle");
  server_->settle_log();
  const json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
  for (const auto& r : log["requests"]) {
    const std::string path = r.value("path", "");
    if (path == "/sync/poke" || path == "/sync/awareness") continue;
    EXPECT_LT(r.value("status", 0), 400) << r.dump();
    EXPECT_NE(path, "/sync/push") << r.dump();
    EXPECT_EQ(r.value("target", "").find("cursor=0&"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(b_->ok("chats|chats_list"), json::array());
  EXPECT_EQ(b_->ok("memory|memory_list")["rows"], json::array());
}

// B rewrites a memory entry twice, unseen by A, which deletes it and syncs
// first. The catalog merge takes B's row (more edits) over A's deletion, so
// the entry comes back on A: A, whose file went with its deletion, fetches
// B's text rather than listing a row it cannot read.
TEST_F(AiStoresTwoDevices, AnEntryADeletedThatBRewroteUnseenComesBackReadableOnA) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()})
    ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  const std::string memory = a_->ok("memory|memory_write", {{"text", "Moored at the east quay"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  b_->ok("memory|memory_write", {{"memoryIdHex", memory}, {"text", "Moored at the west quay"}});
  b_->ok("memory|memory_write", {{"memoryIdHex", memory}, {"text", "Moored at the north quay"}});
  a_->ok("memory|memory_delete", {{"memoryIdHex", memory}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (int round = 0; round < 2; ++round)
    for (Device* d : {b_.get(), a_.get()}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  for (Device* d : {b_.get(), a_.get()}) {
    EXPECT_EQ(d->call("memory|memory_read", {{"memoryIdHex", memory}}), (json{{"ok", "Moored at the north quay"}}));
    EXPECT_EQ(d->ok("memory|memory_list")["rows"].size(), 1u);
  }
}

// Turns without ids (the chats commands take any "turns") cannot be merged
// turn by turn: that chat stays on A as it is and never replaces anything,
// while a chat beside it goes both ways.
TEST_F(AiStoresTwoDevices, AChatWithoutTurnIdsStaysOnItsDeviceAndTheOthersSync) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()})
    ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  const std::string bare = json{{"turns", {{{"role", "user"}, {"text", "ferry times"}}}}}.dump();
  auto named = [](std::initializer_list<const char*> texts) {
    json t = json::array();
    for (const char* text : texts) t.push_back({{"id", "t" + std::to_string(t.size())}, {"role", "user"}, {"text", text}});
    return json{{"turns", t}}.dump();
  };
  const std::string unnamed_chat = a_->ok("chats|chats_create", {{"firstTurnPayload", bare}});
  const std::string first = named({"tide tables"});
  const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", first}});
  (void)b_->all_events();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->ok("chats|chats_read", {{"conversationIdHex", chat}}), first);
  EXPECT_FALSE(fs::exists(b_->vault(id_b_) / "chats" / unnamed_chat));
  // The one chat B took is the change its cycle announces.
  std::vector<json> changed;
  for (const auto& e : b_->all_events())
    if (e.value("event", "") == "sync://changed") changed.push_back(e["payload"]);
  EXPECT_EQ(changed, std::vector<json>{json(1)});

  const std::string answered = named({"tide tables", "high water at 6"});
  b_->ok("chats|chats_append_turn", {{"conversationIdHex", chat}, {"turnsPayload", answered}});
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->ok("chats|chats_read", {{"conversationIdHex", chat}}), answered);
  EXPECT_EQ(a_->ok("chats|chats_read", {{"conversationIdHex", unnamed_chat}}), bare);
  EXPECT_FALSE(fs::exists(b_->vault(id_b_) / "chats" / unnamed_chat));
}

// B starts with AI off (as a device seeded from the server does): its cycle
// still moves its cursor past A's memory entries.
TEST_F(AiStoresTwoDevices, WithAiOffOnBItsCursorStillMovesOn) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(a_->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  auto cursor = [&](Device& d, const std::string& id) {
    return json::parse(sync_test::read_text(d.vault(id) / "sync-state.json")).value("cursor", uint64_t{0});
  };
  a_->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
  a_->ok("memory|memory_write", {{"text", "Keeps bees"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  const uint64_t published = cursor(*a_, id_a_);
  EXPECT_GT(published, 0u);
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_GE(cursor(*b_, id_b_), published);
  EXPECT_EQ(b_->call("memory|memory_list")["error"]["kind"], "AiDisabled");
}

}  // namespace
}  // namespace zuvo::synccycle_test
