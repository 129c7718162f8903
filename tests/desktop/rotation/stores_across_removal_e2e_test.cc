// A memory entry, a chat and the personality that O1 rewrote just before
// removing member M, while O's other device O2 still held their earlier
// texts. O2's next cycle takes the removal's rotation, and with it forgets
// what it last took of each record: its earlier copies look like copies of
// its own that the server never had. They are no edits of O2's, so the
// later texts must end on both devices; an entry O2 did change itself
// still goes out.
#include <string>
#include <vector>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

// Devices that cycle only when the test says so.
const std::vector<std::string> kManualClock = {"ZUVO_TEST_CLOCK=manual"};

class StoresAcrossRemoval : public SharedVault {
 protected:
  static json chat(const std::vector<std::string>& turns) {
    json out = {{"turns", json::array()}};
    for (size_t i = 0; i < turns.size(); ++i)
      out["turns"].push_back({{"id", "t" + std::to_string(i + 1)}, {"role", "user"}, {"text", turns[i]}});
    return out;
  }
  static json directives(const std::string& text, uint64_t at) { return {{{"text", text}, {"updated_at", at}}}; }
};

TEST_F(StoresAcrossRemoval, WritesMadeJustBeforeTheRemovalOutliveTheOtherDevicesEarlierCopies) {
  o_ = person("o", kManualClock);
  m_ = person("m", kManualClock);
  std::string ns;
  (void)owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o1 = *o_.device;
  o1.ok("prefs|set_ai_enabled", {{"enabled", true}});
  EXPECT_EQ(o1.sync()["state"], "idle");
  json to_m = invite(o1, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  EXPECT_EQ(o1.sync()["state"], "idle");
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");

  // O2 joins the person and comes back with its clock standing still.
  x_.device = owner_device("o2");
  ASSERT_FALSE(HasFatalFailure());
  json listed = x_.device->ok("sync|sync_person_list_vaults");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string vault = listed[0].value("vault_id", "");
  x_.device.reset();
  std::vector<std::string> env = kCheap;
  env.insert(env.end(), kManualClock.begin(), kManualClock.end());
  x_.device = std::make_unique<Device>(dir_ / "o2", std::move(env));
  Device& o2 = *x_.device;
  o2.ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
  if (o2.ok("sync|sync_person_status")["identity_unlocked"] != true)
    o2.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  o2.ok("prefs|set_ai_enabled", {{"enabled", true}});

  // Both hold the first texts, and one entry O2 keeps to itself for now.
  const std::string memory = o1.ok("memory|memory_write", {{"text", "Sails on Sundays"}});
  const std::string conversation = o1.ok("chats|chats_create", {{"firstTurnPayload", chat({"harbour chat"}).dump()}});
  o1.ok("memory|personality_write", {{"directives", directives("Be brief", 7)}});
  EXPECT_EQ(o1.sync()["state"], "idle");
  EXPECT_EQ(o2.sync()["state"], "idle");
  ASSERT_EQ(o2.ok("memory|memory_read", {{"memoryIdHex", memory}}), "Sails on Sundays");
  ASSERT_EQ(o2.ok("memory|personality_read")["directives"], directives("Be brief", 7));
  const std::string own = o2.ok("memory|memory_write", {{"text", "Keeps bees"}});
  EXPECT_EQ(o2.sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");
  o2.ok("memory|memory_write", {{"memoryIdHex", own}, {"text", "Keeps bees and hens"}});

  // O1 rewrites all three, then removes M at once; O2 does not sync.
  o1.ok("memory|memory_write", {{"memoryIdHex", memory}, {"text", "Sails on Saturdays"}});
  const json both_turns = chat({"harbour chat", "tide tables"});
  o1.ok("chats|chats_append_turn", {{"conversationIdHex", conversation}, {"turnsPayload", both_turns.dump()}});
  o1.ok("memory|personality_write", {{"directives", directives("Answer in French", 9)}});
  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));

  for (int round = 0; round < 3; ++round)
    for (Device* d : {&o2, &o1}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  for (Device* d : {&o1, &o2}) {
    const std::string who = d == &o1 ? "o1" : "o2";
    EXPECT_EQ(d->ok("memory|memory_read", {{"memoryIdHex", memory}}), "Sails on Saturdays") << who;
    EXPECT_EQ(d->ok("memory|memory_read", {{"memoryIdHex", own}}), "Keeps bees and hens") << who;
    EXPECT_EQ(d->ok("memory|personality_read")["directives"], directives("Answer in French", 9)) << who;
    const std::string read = d->ok("chats|chats_read", {{"conversationIdHex", conversation}});
    EXPECT_NE(read.find("tide tables"), std::string::npos) << who << ": " << read;
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
