// The chats commands through zuvo_headless: on a vault folder (every command,
// their error records, a catalog that does not open left byte for byte, the
// attachment cleanup reading the conversations, no turn text on disk) and on
// a member vault, whose conversations, memory and personality live in the
// person profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/sharing/shared_vault.h"
#include "desktop/workspace/store_files.h"

namespace zuvo::aistores_host_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::HeadlessProcess;
using store_test::error_kind;
using store_test::found_on_disk;
using store_test::kOk;
using store_test::read_bytes;
using store_test::write_bytes;

// Sends chats, memory, personality and attachment commands to a headless host and compares the
// answers with the files in the vault folder. ChatsHost gives each test a new vault; the test
// starts its own host and unlocks it before the commands that need it. Between calls the tests
// damage or replace files while the host runs, so its later answers must reflect what is on disk.
// ChatsMemberHost does the same for a member of a shared vault, with one profile file in place of
// the separate stores. The word "lighthouse" in this text is what the disk searches look for.
const std::string kSecret = "lighthouse keeper's ledger";
// Returns the payload as text, since the commands take and give back a string. The ordered json
// type keeps the keys as written, so a read can be compared with it character by character.
std::string turns(const std::string& text) { return json{{"turns", {{{"role", "user"}, {"text", text}}}}}.dump(); }

// Fixture with a root folder and a vault of its own for each test. It starts no process: a test
// builds its host with the log settings it wants and decides when to unlock, so the state before
// the unlock can be tested too.
class ChatsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("chats-host");
    id_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_, unlock_test::write_vault(unlock_test::Gen::ZUV8, "pw"));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  // Returns the answer unchecked, so the caller must assert that it holds "ok".
  json unlock(HeadlessProcess& host) { return host.call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}); }

  fs::path root_, vault_;
  std::string id_;
};

TEST_F(ChatsHost, EveryCommandAndItsErrors) {
  HeadlessProcess host(root_);
  EXPECT_EQ(host.call("chats|chats_list"), error_kind("SlotNotUnlocked"));
  ASSERT_TRUE(unlock(host).contains("ok"));
  EXPECT_EQ(host.call("chats|chats_list"), (json{{"ok", json::array()}}));
  json made = host.call("chats|chats_create", {{"firstTurnPayload", turns(kSecret)}, {"noteId", nullptr}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const std::string id = made["ok"];
  json listed = host.call("chats|chats_list");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["id"], id);
  // No title was given at creation; the text of the first turn became the title.
  EXPECT_EQ(listed["ok"][0]["title"], kSecret);
  EXPECT_EQ(listed["ok"][0]["version"], 1);
  EXPECT_EQ(listed["ok"][0]["created_at"], listed["ok"][0]["updated_at"]);
  EXPECT_EQ(host.call("chats|chats_read", {{"conversationIdHex", id}}), (json{{"ok", turns(kSecret)}}));
  EXPECT_EQ(host.call("chats|chats_rename", {{"conversationIdHex", id}, {"newTitle", "Renamed"}}), kOk);
  // The turns here carry no role and are still accepted.
  const std::string grown = json{{"turns", {{{"text", kSecret}}, {{"text", "reply " + kSecret}}}}}.dump();
  // Despite the command's name the payload is the whole conversation, not an addition: the read
  // below gives back exactly this text, without the turn stored first.
  EXPECT_EQ(host.call("chats|chats_append_turn", {{"conversationIdHex", id}, {"turnsPayload", grown}}), kOk);
  listed = host.call("chats|chats_list");
  EXPECT_EQ(listed["ok"][0]["title"], "Renamed");
  // Each change raises the version by one: created as 1, renamed to 2, appended to 3. The append
  // leaves the new title alone.
  EXPECT_EQ(listed["ok"][0]["version"], 3);
  EXPECT_EQ(host.call("chats|chats_read", {{"conversationIdHex", id}}), (json{{"ok", grown}}));

  // Valid JSON, but an array and not an object with turns.
  EXPECT_EQ(host.call("chats|chats_create", {{"firstTurnPayload", "[]"}}), error_kind("InvalidTurnPayload"));
  // An id of the right form that no conversation has, so the answer is about the lookup and not
  // about the argument.
  EXPECT_EQ(host.call("chats|chats_read", {{"conversationIdHex", std::string(32, '0')}}),
            error_kind("ConversationNotFound"));
  // An argument of the wrong type is named in the error by its key, as is a missing one in the
  // call after this.
  EXPECT_EQ(host.call("chats|chats_create", {{"firstTurnPayload", turns("x")}, {"folder", 5}}),
            (json{{"error", {{"kind", "InvalidArgs"}, {"detail", {{"key", "folder"}}}}}}));
  EXPECT_EQ(host.call("chats|chats_read"), (json{{"error", {{"kind", "InvalidArgs"}, {"detail", {{"key", "conversationIdHex"}}}}}}));
  // An append needs fresh random bytes, so it must report the failing source. The driver's switch
  // stays on until it is turned off, which has to happen before the later writes.
  ASSERT_EQ(host.send(json{{"driver", "random_source"}, {"fails", true}}), kOk);
  EXPECT_EQ(host.call("chats|chats_append_turn", {{"conversationIdHex", id}, {"turnsPayload", turns("y")}}),
            error_kind("RandomnessUnavailable"));
  ASSERT_EQ(host.send(json{{"driver", "random_source"}, {"fails", false}}), kOk);
  // The blob gone: Io with its kind.
  const std::string blob = read_bytes(vault_ / "chats" / id);
  fs::remove(vault_ / "chats" / id);
  EXPECT_EQ(host.call("chats|chats_read", {{"conversationIdHex", id}}),
            (json{{"error", {{"kind", "Io"}, {"detail", {{"io_error_kind", "NotFound"}}}}}}));
  write_bytes(vault_ / "chats" / id, blob);
  // A second file that the catalog does not list. The list after the deletion must still be empty,
  // so a stray blob does not turn into a conversation.
  write_bytes(vault_ / "chats" / std::string(32, 'f'), blob);
  write_bytes(vault_ / "vault.meta.bak", read_bytes(vault_ / "vault.meta"));
  // The vault is already unlocked, yet the list fails on the three-byte file: the command reads
  // the file again and does not rely on the unlock. The good bytes must be back before the
  // deletions below.
  write_bytes(vault_ / "vault.meta", "ZUV");
  EXPECT_EQ(host.call("chats|chats_list"), error_kind("InvalidVaultMeta"));
  write_bytes(vault_ / "vault.meta", read_bytes(vault_ / "vault.meta.bak"));
  fs::remove(vault_ / "vault.meta.bak");

  // A queue with a stray byte keeps its entries and takes the deletion.
  const std::string earlier = std::string(32, '0') + " " + std::string(48, 'e') + "\n";
  // The escape ends at the space, so the first line starts with the single byte 0xff, which is not
  // valid UTF-8. The second line is a well-formed entry: an id of 32 characters, a space, 48 more
  // characters and a newline, 82 bytes in all.
  write_bytes(vault_ / "pending-chats-tombstones", "\xff stray\n" + earlier);
  EXPECT_EQ(host.call("chats|chats_delete", {{"conversationIdHex", id}}), kOk);
  // Deleting again succeeds and must not queue the id twice; the size check below would find a
  // third entry.
  EXPECT_EQ(host.call("chats|chats_delete", {{"conversationIdHex", id}}), kOk);
  EXPECT_EQ(host.call("chats|chats_list"), (json{{"ok", json::array()}}));
  EXPECT_FALSE(fs::exists(vault_ / "chats" / id));
  const std::string queue = read_bytes(vault_ / "pending-chats-tombstones");
  // Two entries of 82 bytes make 164: the earlier one and the new one. The stray line is gone.
  ASSERT_EQ(queue.size(), 2 * 82u) << queue;
  EXPECT_EQ(queue.substr(0, 82), earlier);
  // Only the id and the space are compared, 33 characters; the 48 characters after them are not
  // known beforehand.
  EXPECT_EQ(queue.substr(82, 33), id + " ");
  EXPECT_EQ(host.finish(), 0);
  // The title, the first turn and the appended turns all held this word, so one search covers the
  // catalog and the blobs.
  EXPECT_FALSE(found_on_disk(root_ / "data", "lighthouse"));
}

// Two kinds of damage: first one conversation's blob, which stops the attachment cleanup, then the
// catalog, which stops every chats command. In both cases nothing may be removed or rewritten.
TEST_F(ChatsHost, ACatalogOrConversationThatDoesNotOpen) {
  HeadlessProcess host(root_, {"ZUVO_LOG=info,zuvo_core::attachments=debug"});
  ASSERT_TRUE(unlock(host).contains("ok"));
  json bytes = json::array();
  // Going through unsigned char gives each byte as a number from 0 to 255, for example 71 for "G".
  for (unsigned char c : std::string("GIF89a a picture")) bytes.push_back(c);
  json imported = host.call("attachments|attachment_import",
                            {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "p.gif"}}}, {"createdAt", 1000}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string att = imported["ok"]["id"];
  const std::string cited = host.call("chats|chats_create", {{"firstTurnPayload", turns("see [[" + att + "]]")}})["ok"];
  const std::string other = host.call("chats|chats_create", {{"firstTurnPayload", turns("nothing")}})["ok"];
  EXPECT_EQ(host.call("attachments|attachment_clean_unused", {{"ids", {att}}})["ok"]["skipped"], 1)
      << "cited in a conversation";
  ASSERT_TRUE(fs::exists(vault_ / "attachments" / att));
  // One conversation that does not open: the cleanup removes nothing.
  write_bytes(vault_ / "chats" / other, read_bytes(vault_ / "chats" / cited));
  EXPECT_EQ(host.call("chats|chats_read", {{"conversationIdHex", other}}), error_kind("ConversationUnreadable"));
  // The unreadable conversation might cite the attachment, so the cleanup gives up as a whole and
  // does not judge by the conversations it could read.
  EXPECT_EQ(host.call("attachments|attachment_clean_unused", {{"ids", {att}}}), error_kind("ConversationScanFailed"));
  EXPECT_TRUE(fs::exists(vault_ / "attachments" / att));
  // The log names the scan's failure by its kind alone.
  EXPECT_NE(headless_test::read_log(root_).find(R"(event="clean_unused_chat_scan_failed" error_kind="ConversationUnreadable")"),
            std::string::npos);

  std::string catalog = read_bytes(vault_ / "vault.chats");
  // Flipping the lowest bit changes the byte whatever its value was and keeps the file's length.
  catalog[40] = char(catalog[40] ^ 1);
  write_bytes(vault_ / "vault.chats", catalog);
  const std::string queue = "not a queue\n\xff";
  write_bytes(vault_ / "pending-chats-tombstones", queue);
  EXPECT_EQ(host.call("chats|chats_list"), error_kind("CatalogUnreadable"));
  // The blob of this conversation is intact, but a read goes through the catalog first.
  EXPECT_EQ(host.call("chats|chats_read", {{"conversationIdHex", cited}}), error_kind("CatalogUnreadable"));
  EXPECT_EQ(host.call("chats|chats_create", {{"firstTurnPayload", turns("x")}}), error_kind("CatalogUnreadable"));
  EXPECT_EQ(host.call("chats|chats_append_turn", {{"conversationIdHex", cited}, {"turnsPayload", turns("x")}}),
            error_kind("CatalogUnreadable"));
  EXPECT_EQ(host.call("chats|chats_rename", {{"conversationIdHex", cited}, {"newTitle", "x"}}),
            error_kind("CatalogUnreadable"));
  // The deletion must fail before it touches the queue. With a good catalog it would drop the
  // malformed lines, as the test above shows, so the unchanged queue proves that it stopped early.
  EXPECT_EQ(host.call("chats|chats_delete", {{"conversationIdHex", cited}}), error_kind("CatalogUnreadable"));
  EXPECT_EQ(read_bytes(vault_ / "vault.chats"), catalog);
  EXPECT_EQ(read_bytes(vault_ / "pending-chats-tombstones"), queue);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(ChatsHost, TheLimitsAtTheirEdges) {
  HeadlessProcess host(root_);
  ASSERT_TRUE(unlock(host).contains("ok"));
  ASSERT_EQ(host.send(json{{"driver", "ai_seed"}, {"ai_enabled", true}}), kOk);
  std::string payload = R"({"turns":[],"pad":")";
  // The opening part has 19 characters and the closing quote and brace two, so 16777195 letters
  // bring the payload to exactly 16777216 bytes, 16 MiB.
  payload += std::string(16777216 - payload.size() - 2, 'p') + "\"}";
  json made = host.call("chats|chats_create", {{"firstTurnPayload", payload}});
  ASSERT_TRUE(made.contains("ok")) << made.dump().substr(0, 200);
  // Inserted before the closing quote and brace, so the payload is still valid JSON and only its
  // size, now 16777217, can be the reason for the refusal.
  payload.insert(payload.size() - 2, "p");
  EXPECT_EQ(host.call("chats|chats_append_turn", {{"conversationIdHex", made["ok"]}, {"turnsPayload", payload}}),
            error_kind("PayloadTooLarge"));
  // Fills the store to its 100 entries. The first one also carries a text of 2000 characters,
  // which must be accepted.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(host.call("memory|memory_write", {{"text", i == 0 ? std::string(2000, 'x') : "fact " + std::to_string(i)}})
                    .contains("ok"));
  EXPECT_EQ(host.call("memory|memory_write", {{"text", "one more"}}), error_kind("EntryLimitReached"));
  EXPECT_EQ(host.call("memory|memory_list")["ok"]["rows"].size(), 100u);
  json directives = json::array();
  // The directives all have the same text, so equal ones count separately. The 33rd is refused as
  // PayloadTooLarge, while the memory store has its own kind, EntryLimitReached, for too many
  // entries.
  for (int i = 0; i < 32; ++i) directives.push_back({{"text", "d"}, {"updated_at", i}});
  EXPECT_EQ(host.call("memory|personality_write", {{"directives", directives}}), kOk);
  directives.push_back({{"text", "d"}, {"updated_at", 32}});
  EXPECT_EQ(host.call("memory|personality_write", {{"directives", directives}}), error_kind("PayloadTooLarge"));
  EXPECT_EQ(host.finish(), 0);
}

// Times in milliseconds have 13 digits until the year 2286.
constexpr size_t kStampDigits = 13;

TEST_F(ChatsHost, TheCatalogCapsAtTheirEdges) {
  HeadlessProcess host(root_);
  ASSERT_TRUE(unlock(host).contains("ok"));
  ASSERT_EQ(host.send(json{{"driver", "ai_seed"}, {"ai_enabled", true}}), kOk);

  // The conversations catalog: a title that makes it exactly 4 MiB is kept,
  // one character more is refused and the catalog stays as it was.
  const std::string id = host.call("chats|chats_create", {{"firstTurnPayload", turns("x")}})["ok"];
  const std::string created = host.call("chats|chats_list")["ok"][0]["created_at"].dump();
  // Length of the catalog's JSON with an empty title, as it stands after the rename, hence version
  // 2. With an id of 32 characters and two times of 13 digits this is 115, which leaves 4194189
  // characters for the title. If the row gets another field or key, this sum must change with it.
  const size_t row = std::string("{\"" + id + "\":{\"created_at\":" + created + ",\"title\":\"\",\"updated_at\":").size() +
                     kStampDigits + std::string(",\"version\":2}}").size();
  const std::string title(4194304 - row, 't');
  EXPECT_EQ(host.call("chats|chats_rename", {{"conversationIdHex", id}, {"newTitle", title}}), kOk);
  EXPECT_EQ(host.call("chats|chats_list")["ok"][0]["title"].get<std::string>().size(), title.size());
  const std::string at_cap = read_bytes(vault_ / "vault.chats");
  EXPECT_EQ(host.call("chats|chats_rename", {{"conversationIdHex", id}, {"newTitle", title + "t"}}),
            error_kind("PayloadTooLarge"));
  // A new conversation's row does not fit either: its blob goes again.
  EXPECT_EQ(host.call("chats|chats_create", {{"firstTurnPayload", turns("y")}}), error_kind("PayloadTooLarge"));
  EXPECT_EQ(read_bytes(vault_ / "vault.chats"), at_cap);
  // One file is left, the blob of the first conversation; the refused creation leaves none behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault_ / "chats"), fs::directory_iterator()), 1);
  // The refused rename did not raise the version.
  EXPECT_EQ(host.call("chats|chats_list")["ok"][0]["version"], 2);

  // The memory catalog: a deleted row whose origin fills it so that the next
  // new entry's row ends it at exactly 1 MiB; then one byte more.
  const std::string gone(32, '0');
  // Replaces the memory rows with a single deleted one of a chosen size. The assertion leaves only
  // this lambda when it fails, not the test.
  auto seed_memory = [&](size_t origin) {
    json rows = {{gone, {{"created_at", 1}, {"deleted_at", 2}, {"updated_at", 2}, {"version", 2},
                         {"origin", std::string(origin, 'o')}}}};
    ASSERT_EQ(host.send(json{{"driver", "ai_seed"}, {"memory", rows}}), kOk);
  };
  // Length of everything but the origin text: 106 for the seeded row with the opening brace, 78
  // for the new row with the closing brace, and 26 for its two times, 210 together. The letters
  // "e" only stand for an id of 32 characters. The new row has no text field, so the length of the
  // remembered text does not matter here.
  const size_t fixed =
      std::string("{\"" + gone + "\":{\"created_at\":1,\"deleted_at\":2,\"updated_at\":2,\"version\":2,\"origin\":\"\"}").size() +
      std::string(",\"" + std::string(32, 'e') + "\":{\"created_at\":,\"updated_at\":,\"version\":1}}").size() +
      2 * kStampDigits;
  seed_memory(1048576 - fixed);
  json written = host.call("memory|memory_write", {{"text", "Fits exactly"}});
  ASSERT_TRUE(written.contains("ok")) << written.dump();
  // The seeded row is marked deleted and is not listed, though it still takes up room in the
  // catalog.
  EXPECT_EQ(host.call("memory|memory_list")["ok"]["rows"].size(), 1u);
  // Even its deletion no longer fits.
  EXPECT_EQ(host.call("memory|memory_delete", {{"memoryIdHex", written["ok"]}}), error_kind("PayloadTooLarge"));
  seed_memory(1048576 - fixed + 1);
  const std::string over = read_bytes(vault_ / "vault.agent-memory");
  EXPECT_EQ(host.call("memory|memory_write", {{"text", "One byte too many"}}), error_kind("PayloadTooLarge"));
  EXPECT_EQ(read_bytes(vault_ / "vault.agent-memory"), over);
  EXPECT_EQ(host.call("memory|memory_list")["ok"]["rows"], json::array());
  EXPECT_EQ(host.finish(), 0);
}

// A member's conversations, in its person profile.
class ChatsMemberHost : public sharing_test::SharedVault {};

// An owner shares a vault and a member joins it; the member's chats, memory and personality must
// then all go to one profile file, with the separate store files never appearing. The last part
// damages that profile and tries to write over it.
TEST_F(ChatsMemberHost, ConversationsLiveInThePersonProfile) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  o_.device->sync();
  ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
  // The invite is made between two syncs of the owner; the second comes before the member lists
  // its invites.
  o_.device->sync();
  nlohmann::json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  const std::string vault_id = accepted["ok"].value("vault_id", "");
  sharing_test::Device& m = *m_.device;
  const fs::path folder = m.vault(vault_id);
  const fs::path profile = folder / "vault.person-ai";

  const std::string id = m.ok("chats|chats_create", {{"firstTurnPayload", turns(kSecret)}});
  EXPECT_FALSE(fs::exists(folder / "vault.chats"));
  EXPECT_FALSE(fs::exists(folder / "chats"));
  ASSERT_TRUE(fs::exists(profile));
  // The driver gives the stores in opened form, keyed by id, so the content can be checked
  // although the file on disk is sealed.
  const nlohmann::json stores = m.driver({{"driver", "ai_read"}});
  EXPECT_EQ(stores["ok"]["conversations"][id], nlohmann::json::parse(turns(kSecret))) << stores.dump();
  EXPECT_EQ(m.ok("chats|chats_list")[0]["id"], id);
  EXPECT_EQ(m.ok("chats|chats_read", {{"conversationIdHex", id}}), turns(kSecret));
  m.ok("chats|chats_rename", {{"conversationIdHex", id}, {"newTitle", "Mine"}});
  m.ok("chats|chats_append_turn", {{"conversationIdHex", id}, {"turnsPayload", turns("more " + kSecret)}});
  EXPECT_EQ(m.ok("chats|chats_list")[0]["version"], 3);
  m.ok("chats|chats_delete", {{"conversationIdHex", id}});
  EXPECT_EQ(m.ok("chats|chats_list"), nlohmann::json::array());
  const nlohmann::json after = m.driver({{"driver", "ai_read"}});
  EXPECT_EQ(after["ok"]["conversations"], nlohmann::json::object());

  // Memory and personality of the member live there too.
  ASSERT_EQ(m.driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (nlohmann::json{{"ok", nullptr}}));
  const std::string memory = m.ok("memory|memory_write", {{"text", "Keeps a lighthouse log"}});
  EXPECT_EQ(m.ok("memory|memory_read", {{"memoryIdHex", memory}}), "Keeps a lighthouse log");
  EXPECT_EQ(m.ok("memory|memory_list")["rows"][0]["id"], memory);
  const nlohmann::json directives = {{{"text", "Speak like a lighthouse keeper"}, {"updated_at", 3}}};
  m.ok("memory|personality_write", {{"directives", directives}});
  EXPECT_EQ(m.ok("memory|personality_read")["directives"], directives);
  // The same entry must be visible through the memory host as well as through the command, under
  // the same id.
  EXPECT_EQ(m.driver({{"driver", "memory_host"}, {"op", "entries"}})["ok"][0]["id"], memory);
  const nlohmann::json stores2 = m.driver({{"driver", "ai_read"}});
  EXPECT_EQ(stores2["ok"]["entries"][memory]["text"], "Keeps a lighthouse log") << stores2.dump();
  EXPECT_FALSE(fs::exists(folder / "vault.agent-memory"));
  EXPECT_FALSE(fs::exists(folder / "vault.personality"));
  m.ok("memory|memory_delete", {{"memoryIdHex", memory}});
  EXPECT_EQ(m.ok("memory|memory_list")["rows"], nlohmann::json::array());
  // The conversation, the memory text and the directive each held the word, so this covers all
  // three stores in the profile.
  EXPECT_FALSE(found_on_disk(folder, "lighthouse"));

  // A profile that does not open is never replaced. The server goes away
  // first, and one cycle waits for any of M's own loop to end: none is then
  // under way with the profile it read before the change below.
  server_.reset();
  (void)m.call("sync|sync_now");
  std::string bytes = read_bytes(profile);
  bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 1);
  write_bytes(profile, bytes);
  // The device answers in the unordered json type and error_kind gives the ordered one, so the two
  // are compared as text.
  EXPECT_EQ(m.call("chats|chats_list").dump(), error_kind("CatalogUnreadable").dump());
  EXPECT_EQ(m.call("chats|chats_create", {{"firstTurnPayload", turns("x")}}).dump(),
            error_kind("CatalogUnreadable").dump());
  EXPECT_EQ(m.call("memory|memory_write", {{"text", "x"}}).dump(), error_kind("CatalogUnreadable").dump());
  // Personality reports the same damaged profile as an Io error of kind Other, not as
  // CatalogUnreadable.
  EXPECT_EQ(m.call("memory|personality_write", {{"directives", nlohmann::json::array()}}),
            nlohmann::json::parse(R"({"error":{"kind":"Io","detail":{"io_error_kind":"Other"}}})"));
  // Three writes were tried, and the damaged file must still be the same byte for byte.
  EXPECT_EQ(read_bytes(profile), bytes);
}

}  // namespace
}  // namespace zuvo::aistores_host_test
