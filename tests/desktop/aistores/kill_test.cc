// zuvo_headless killed with SIGKILL while chats, memory, seeding and
// personality writes are under way: after each restart every catalog row opens its file,
// and every write the last process answered is there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/workspace/store_files.h"

namespace zuvo::aistores_host_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::HeadlessProcess;

// The payload is JSON text inside a string argument; the triple braces make "turns" an array
// holding one object, here without an id.
std::string turns(const std::string& text) { return json{{"turns", {{{"role", "user"}, {"text", text}}}}}.dump(); }

// The rounds share one root, so the checks at the start of a round judge what the previous round's
// kill left behind. The id sets carry over between rounds and hold only ids that came back in an
// answer.
TEST(AiStoresKill, CatalogsAndFilesAgreeAfterAKillDuringWrites) {
  const fs::path root = headless_test::make_root("aistores-kill");
  const std::string vault = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, vault, unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw"));
  std::mt19937 rng(57);
  std::set<std::string> chats, memories;
  std::string personality;
  for (int round = 0; round < 6; ++round) {
    HeadlessProcess host(root);
    ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", vault}, {"password", "pw"}}).contains("ok"));
    // Seeded once only: later rounds need the setting to have survived the kill, or their list
    // calls would not answer ok.
    if (round == 0) {
      ASSERT_EQ(host.send(json{{"driver", "ai_seed"}, {"ai_enabled", true}}), store_test::kOk);
    }
    json listed = host.call("chats|chats_list");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    std::set<std::string> live;
    for (const auto& row : listed["ok"]) {
      live.insert(row["id"].get<std::string>());
      EXPECT_TRUE(host.call("chats|chats_read", {{"conversationIdHex", row["id"]}}).contains("ok")) << row.dump();
    }
    // The check runs one way. Rows beyond the answered ids are allowed, since burst writes may
    // have been carried out before the kill.
    for (const auto& id : chats) EXPECT_TRUE(live.count(id)) << "an answered chat is gone: " << id;
    json remembered = host.call("memory|memory_list");
    ASSERT_TRUE(remembered.contains("ok")) << remembered.dump();
    // The set is reused for memory ids, so the chat ids have to go first.
    live.clear();
    for (const auto& row : remembered["ok"]["rows"]) {
      live.insert(row["id"].get<std::string>());
      EXPECT_TRUE(host.call("memory|memory_read", {{"memoryIdHex", row["id"]}}).contains("ok")) << row.dump();
    }
    for (const auto& id : memories) EXPECT_TRUE(live.count(id)) << "an answered memory is gone: " << id;
    json directives = host.call("memory|personality_read");
    ASSERT_TRUE(directives.contains("ok")) << directives.dump();
    // Only presence is checked: a burst write may have replaced the answered "voice" text with any
    // of "d0" to "d11".
    if (!personality.empty()) {
      EXPECT_FALSE(directives["ok"]["directives"].empty());
    }

    // Answered writes, then a burst that the kill cuts short.
    const std::string chat = host.call("chats|chats_create", {{"firstTurnPayload", turns("round " + std::to_string(round))}})["ok"];
    chats.insert(chat);
    const std::string memory = host.call("memory|memory_write", {{"text", "fact " + std::to_string(round)}})["ok"];
    memories.insert(memory);
    personality = "voice " + std::to_string(round);
    ASSERT_EQ(host.call("memory|personality_write", {{"directives", {{{"text", personality}, {"updated_at", round}}}}}),
              store_test::kOk);
    // Nobody looks at the answers to these posts, so their ids never enter the sets. Memory rows
    // stay below the cap of 100: 13 writes a round make at most 78 in six rounds, plus the seeded
    // entry that each seeding replaces.
    for (int i = 0; i < 12; ++i) {
      // The text grows from 0 to 44000 characters, so the appends differ in how much they write.
      host.post("chats|chats_append_turn", {{"conversationIdHex", chat}, {"turnsPayload", turns(std::string(4000 * i, 'x'))}});
      host.post("chats|chats_create", {{"firstTurnPayload", turns("burst")}});
      host.post("memory|memory_write", {{"text", "burst " + std::to_string(i)}});
      host.post("memory|personality_write", {{"directives", {{{"text", "d" + std::to_string(i)}, {"updated_at", i}}}}});
      host.post("memory|memory_seed_apply", {{"candidates", {"seeded " + std::to_string(i)}}, {"replaceExisting", true}});
      // Round 0 deletes nothing, so its chat stays in the set and is looked for after every later
      // kill.
      if (i == 6 && round > 0) host.post("chats|chats_delete", {{"conversationIdHex", chat}});
    }
    if (round > 0) chats.erase(chat);  // its deletion may or may not have run
    // A wait of 0 to 59 ms moves the kill to a different point of the burst; the fixed seed
    // repeats the waits, not the exact point reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    ASSERT_TRUE(host.kill_program());
  }
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::aistores_host_test
