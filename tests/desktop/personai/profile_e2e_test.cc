// A member's chats and memory follow the person between its own devices:
// M holds a shared vault of O's on two devices (two zuvo_headless processes
// with their own folders and keyrings, one zuvo_test_server); what M's
// devices write lives in M's sealed person profile, never in the vault
// folder, reaches the other device through the profile's copy on the
// server, and edits on both merge. A cycle that changes nothing uploads no
// profile, and the server holds no chat or memory text in the clear.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

const std::string kConv = std::string(31, '0') + "1";
const std::string kConv2 = std::string(31, '0') + "2";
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

class PersonProfileSync : public SharedVault {
 protected:
  // O's vault shared with M, held by M's first device.
  void member_on_one_device(std::string& m1_vault) {
    o_ = person("o");
    m_ = person("m");
    owner_vault(o_, ns_);
    o_.device->create("# Plans\n");
    o_.device->sync();
    EXPECT_TRUE(invite(*o_.device, m_.code).contains("ok"));
    o_.device->sync();
    json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    EXPECT_TRUE(accepted.contains("ok")) << accepted.dump();
    m1_vault = accepted["ok"].value("vault_id", "");
    EXPECT_EQ(m_.device->sync()["state"], "idle");
  }
  // ... and by its second device; answers M2's vault id.
  std::string member_on_two_devices(std::string& m1_vault) {
    member_on_one_device(m1_vault);
    m2_ = std::make_unique<Device>(dir_ / "m2", kCheap);
    m2_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    m2_->ok("sync|sync_person_join_device",
            {{"personIdHex", m_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", m_.phrase}});
    const std::string m2_device =
        json::parse(file_text(dir_ / "m2" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
    m_.device->ok("sync|sync_approve_device", {{"deviceIdHex", m2_device}});
    EXPECT_EQ(m2_->ok("sync|sync_person_claim_device")["approved"], true);
    EXPECT_TRUE(invite(*o_.device, m_.code).contains("ok"));
    o_.device->sync();
    std::string invite_id;
    for (const auto& i : m2_->ok("sync|sync_person_list_invites"))
      if (i["claimed"] == false) invite_id = i["invite_id_hex"];
    json joined = m2_->call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id},
                                                           {"vaultAccountHashHex", ns_},
                                                           {"phrase", m_.phrase},
                                                           {"password", kMemberPassword}});
    EXPECT_TRUE(joined.contains("ok")) << joined.dump();
    return joined.value("ok", json::object()).value("vault_id", "");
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
  void TearDown() override {
    m2_.reset();
    SharedVault::TearDown();
  }
  std::unique_ptr<Device> m2_;
  std::string ns_;
};

TEST_F(PersonProfileSync, ChatsAndMemoryOfAMemberFollowThePersonBetweenItsDevices) {
  std::string m1_vault;
  const std::string m2_vault = member_on_two_devices(m1_vault);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(m2_vault.size(), 36u);
  Device& m1 = *m_.device;
  Device& m2 = *m2_;

  server_->clear_log();
  seed(m1, {{"chats", {{kConv, chat_row("Trip plans", 1, 10)}}},
            {"conversations", {{kConv, turns({{"t1", "secret chat text alpha"}})}}},
            {"memory", {{kMem, memory_row(1, 10)}}},
            {"entries", {{kMem, "remember the secret memory beta"}}}});
  ASSERT_FALSE(HasFatalFailure());
  // The stores live in the profile only: nothing of them in the vault folder.
  for (const char* f : {"vault.chats", "vault.agent-memory", "chats", "memories"})
    EXPECT_FALSE(fs::exists(m1.vault(m1_vault) / f)) << f;
  ASSERT_TRUE(fs::exists(m1.vault(m1_vault) / "vault.person-ai"));

  EXPECT_EQ(m1.sync()["state"], "idle");
  EXPECT_EQ(profile_requests("PUT"), 1u);
  EXPECT_EQ(m2.sync()["state"], "idle");
  EXPECT_EQ(profile_requests("PUT"), 1u);  // M2 took the profile and had nothing to add
  const json on_m1 = stores(m1);
  EXPECT_EQ(on_m1["conversations"][kConv]["turns"][0]["text"], "secret chat text alpha");
  EXPECT_EQ(on_m1["entries"][kMem]["text"], "remember the secret memory beta");
  EXPECT_EQ(stores(m2), on_m1);

  // Both devices change the profile apart; both changes arrive on both.
  seed(m2, {{"chats", {{kConv, chat_row("Trip plans", 1, 10)}, {kConv2, chat_row("Books", 1, 20)}}},
            {"conversations", {{kConv2, turns({{"b1", "secret second chat gamma"}})}}}});
  seed(m1, {{"memory", {{kMem, memory_row(2, 30)}, {kMem2, memory_row(1, 30)}}},
            {"entries", {{kMem, "the first memory, edited delta"}, {kMem2, "a second memory epsilon"}}}});
  ASSERT_FALSE(HasFatalFailure());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(m2.sync()["state"], "idle");
    EXPECT_EQ(m1.sync()["state"], "idle");
  }
  const json merged = stores(m1);
  EXPECT_EQ(stores(m2), merged);
  EXPECT_EQ(merged["chats"][kConv2]["title"], "Books");
  EXPECT_EQ(merged["conversations"][kConv2]["turns"][0]["text"], "secret second chat gamma");
  EXPECT_EQ(merged["memory"][kMem]["version"], 2);
  EXPECT_EQ(merged["entries"][kMem]["text"], "the first memory, edited delta");
  EXPECT_EQ(merged["entries"][kMem2]["text"], "a second memory epsilon");

  // Cycles that change nothing fetch the profile and upload none, and leave
  // the local profile as it was.
  const std::string m1_profile = file_text(m1.vault(m1_vault) / "vault.person-ai");
  const std::string m2_profile = file_text(m2.vault(m2_vault) / "vault.person-ai");
  server_->clear_log();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(m1.sync()["state"], "idle");
    EXPECT_EQ(m2.sync()["state"], "idle");
  }
  EXPECT_GE(profile_requests("GET"), 4u);
  EXPECT_EQ(profile_requests("PUT"), 0u);
  EXPECT_EQ(file_text(m1.vault(m1_vault) / "vault.person-ai"), m1_profile);
  EXPECT_EQ(file_text(m2.vault(m2_vault) / "vault.person-ai"), m2_profile);

  // The server's store, every file of it, holds none of these texts.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const char* text : {"secret chat text alpha", "secret memory beta", "second chat gamma", "edited delta",
                             "memory epsilon", "Trip plans", "Books"})
      EXPECT_EQ(held.find(text), std::string::npos) << entry.path() << " holds " << text;
  }
  // The profile on the server is a sealed profile, and the owner cannot
  // read M's chats: O's stores hold none of them.
  const json on_o = o_.device->driver({{"driver", "ai_read"}});
  EXPECT_FALSE(on_o.dump().find("secret") != std::string::npos) << on_o.dump();
}

// A profile that exists but does not open is never replaced: the cycle's
// profile step fails, the file keeps its bytes and nothing is uploaded.
TEST_F(PersonProfileSync, AProfileThatDoesNotOpenIsLeftAsItIs) {
  std::string m1_vault;
  member_on_two_devices(m1_vault);
  ASSERT_FALSE(HasFatalFailure());
  Device& m1 = *m_.device;
  const fs::path profile = m1.vault(m1_vault) / "vault.person-ai";
  ASSERT_TRUE(fs::exists(profile));
  std::string bytes = file_text(profile);
  bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 1);
  {
    std::ofstream out(profile, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  server_->clear_log();
  EXPECT_EQ(m1.sync()["state"], "idle");  // the profile step does not fail the cycle
  EXPECT_EQ(profile_requests("PUT"), 0u);
  EXPECT_EQ(file_text(profile), bytes);
  // A store command refuses rather than start from an empty profile.
  json seeded = m1.driver({{"driver", "ai_seed"}, {"chats", {{kConv, chat_row("x", 1, 1)}}}});
  EXPECT_TRUE(seeded.contains("error")) << seeded.dump();
  EXPECT_EQ(file_text(profile), bytes);
}

// A refused fetch changes nothing; an upload the server refused is sent by a
// later cycle, since the server's copy still lacks what the profile holds.
TEST_F(PersonProfileSync, AFailedFetchChangesNothingAndAFailedUploadIsSentByALaterCycle) {
  std::string m1_vault;
  member_on_one_device(m1_vault);
  ASSERT_FALSE(HasFatalFailure());
  Device& m1 = *m_.device;
  const fs::path profile = m1.vault(m1_vault) / "vault.person-ai";
  const std::string profiles = "/b2b/vaults/" + ns_ + "/profiles/*";
  server_->fault({{"method", "GET"}, {"path", profiles}, {"status", 401}, {"count", -1}});
  server_->clear_log();
  seed(m1, {{"chats", {{kConv, chat_row("Trip plans", 1, 10)}}},
            {"conversations", {{kConv, turns({{"t1", "secret chat text alpha"}})}}}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string seeded = file_text(profile);
  EXPECT_EQ(m1.sync()["state"], "idle");
  EXPECT_EQ(file_text(profile), seeded);
  EXPECT_EQ(profile_requests("PUT"), 0u);

  server_->clear_faults();
  server_->fault({{"method", "PUT"}, {"path", profiles}, {"status", 500}, {"count", -1}});
  EXPECT_EQ(m1.sync()["state"], "idle");
  EXPECT_EQ(file_text(profile), seeded);  // the merge added nothing locally
  // The first cycle once the fault is gone sends the upload; M's own loop
  // may be the one that runs it, so the log is cleared first and only the
  // accepted uploads are counted.
  server_->clear_log();
  server_->clear_faults();
  EXPECT_EQ(m1.sync()["state"], "idle");
  EXPECT_EQ(profile_requests("PUT", 200), 1u);
  server_->clear_log();
  EXPECT_EQ(m1.sync()["state"], "idle");
  EXPECT_EQ(profile_requests("PUT"), 0u);
}

// The server's copy of the profile opens but does not decode here (a newer
// version wrote it, say): it may hold what none of this person's devices
// holds any more, so a cycle keeps it and does not upload over it, and the
// chats the device holds stay as they were.
TEST_F(PersonProfileSync, AServerCopyThatDoesNotDecodeIsNeverUploadedOver) {
  std::string m1_vault;
  member_on_one_device(m1_vault);
  ASSERT_FALSE(HasFatalFailure());
  Device& m1 = *m_.device;
  const json sealed = m1.driver({{"driver", "ai_profile_seal"}, {"text", R"({"v":2,"files":{},"later":true})"}});
  ASSERT_TRUE(sealed.contains("ok")) << sealed.dump();
  const std::string path = sealed["ok"]["path"];
  const Bytes future = *decode_hex_vec(sealed["ok"]["sealed_hex"].get<std::string>());
  const std::string token =
      json::parse(file_text(dir_ / "m" / "data" / "quvant.desktop" / "person-auth.json"))["token_hex"];
  auto transport = sync::build_sync_transport(server_->plain_url());
  ASSERT_TRUE(transport);
  auto put = (*transport)->request(sync::HttpMethod::Put, path, future, std::string_view(token));
  ASSERT_TRUE(put && put->status == 200);

  seed(m1, {{"chats", {{kConv, chat_row("Trip plans", 1, 10)}}},
            {"conversations", {{kConv, turns({{"t1", "secret chat text alpha"}})}}}});
  ASSERT_FALSE(HasFatalFailure());
  server_->clear_log();
  for (int round = 0; round < 2; ++round) EXPECT_EQ(m1.sync()["state"], "idle");
  EXPECT_GE(profile_requests("GET"), 2u);
  EXPECT_EQ(profile_requests("PUT"), 0u);
  auto held = (*transport)->request(sync::HttpMethod::Get, path, {}, std::string_view(token));
  ASSERT_TRUE(held && held->status == 200);
  EXPECT_TRUE(held->body == future) << "the server copy was replaced";
  EXPECT_EQ(stores(m1)["conversations"][kConv]["turns"][0]["text"], "secret chat text alpha");
}

}  // namespace
}  // namespace zuvo::sharing_test
