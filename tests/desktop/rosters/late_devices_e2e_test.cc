// Devices added to a vault that is already shared: O (devices A1 and A2)
// shares a vault with K, and everyone writes notes, K last. Then O adds a
// third device A3 the way A2 was added, and K adds a second device K2 that
// joins by a fresh invite. Each new device learns the roster and every
// member's devices from what the vault holds, and syncs every note both
// ways: it reads what the others wrote and what it writes reaches them.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class LateDevices : public SharedVault {
 protected:
  // K's further device joins by a fresh invite of O's.
  std::unique_ptr<Device> member_device(const std::string& name) {
    auto d = join_device(r_, name);
    EXPECT_TRUE(invite(*o_.device, r_.code).contains("ok"));
    o_.device->sync();
    std::string invite_id;
    for (const auto& i : d->ok("sync|sync_person_list_invites"))
      if (i["claimed"] == false) invite_id = i["invite_id_hex"];
    EXPECT_EQ(invite_id.size(), 32u);
    json joined = d->call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id},
                                                          {"vaultAccountHashHex", ns_},
                                                          {"phrase", r_.phrase},
                                                          {"password", kMemberPassword}});
    EXPECT_TRUE(joined.contains("ok")) << joined.dump();
    return d;
  }
  // Rounds of cycles on every device until one changes nothing; every
  // cycle answers a plain idle, so none of them ran pull-only.
  void settle(const std::vector<Device*>& devices) {
    for (int round = 0; round < 6; ++round) {
      std::vector<std::map<std::string, std::string>> before, after;
      for (Device* d : devices) before.push_back(snapshot(*d));
      for (Device* d : devices) EXPECT_EQ(d->sync(), json({{"state", "idle"}})) << round;
      for (Device* d : devices) after.push_back(snapshot(*d));
      bool same = before == after;
      for (const auto& s : after) same = same && s == after.front();
      if (round > 0 && same) return;
    }
    ADD_FAILURE() << "the devices did not come to agree";
  }
  // O invites M from A1; before M accepts, A2 invites K and signs the
  // roster it publishes. Answers M's invite id.
  std::string invite_m_then_resign_from_a2() {
    o_ = person("o");
    m_ = person("m");
    r_ = person("k");
    owner_vault(o_, ns_);
    EXPECT_EQ(ns_.size(), 32u);
    x_.device = owner_device("a2");
    Device &a1 = *o_.device, &a2 = *x_.device;
    EXPECT_EQ(a2.sync()["state"], "idle");
    EXPECT_EQ(a1.sync()["state"], "idle");
    EXPECT_TRUE(invite(a1, m_.code).contains("ok"));
    EXPECT_EQ(a1.sync()["state"], "idle");
    EXPECT_EQ(a2.sync()["state"], "idle");
    const std::string meta_before = file_text(a2.vault(a2.ok("vault-unlock|vault_active_id")) / "vault.meta");
    EXPECT_TRUE(invite(a2, r_.code).contains("ok"));
    EXPECT_EQ(a2.sync()["state"], "idle");
    EXPECT_NE(file_text(a2.vault(a2.ok("vault-unlock|vault_active_id")) / "vault.meta"), meta_before);
    return m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  }
  void m_reads_what_a1_writes() {
    const std::string note = o_.device->create("# Harbour\n\nfrom A1");
    EXPECT_EQ(o_.device->sync()["state"], "idle");
    EXPECT_EQ(m_.device->sync()["state"], "idle");
    EXPECT_EQ(m_.device->read(note), "# Harbour\n\nfrom A1");
  }
  std::string ns_;
};

TEST_F(LateDevices, AThirdOwnerDeviceAndAMembersSecondDeviceSyncEveryNoteBothWays) {
  o_ = person("o");
  r_ = person("k");
  owner_vault(o_, ns_);
  ASSERT_EQ(ns_.size(), 32u);
  x_.device = owner_device("a2");
  Device &a1 = *o_.device, &a2 = *x_.device, &k = *r_.device;
  std::map<std::string, std::string> notes;
  auto write = [&](Device& d, const std::string& text) { notes[d.create(text)] = text; };
  write(a1, "# Harbour\n\nfrom A1");
  EXPECT_EQ(a1.sync()["state"], "idle");
  EXPECT_EQ(a2.sync()["state"], "idle");

  ASSERT_TRUE(invite(a1, r_.code).contains("ok"));
  EXPECT_EQ(a1.sync()["state"], "idle");
  json accepted = accept(r_, k.ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  write(k, "# Nets\n\nfrom K");
  write(a2, "# Tide\n\nfrom A2");
  settle({&a1, &a2, &k});
  // The last head is K's device's.
  write(k, "# Rope\n\nfrom K, last");
  EXPECT_EQ(k.sync()["state"], "idle");

  auto a3 = owner_device("a3");
  EXPECT_EQ(a3->sync(), json({{"state", "idle"}}));
  for (const auto& [id, text] : notes) EXPECT_EQ(a3->read(id), text) << "A3 " << id;
  write(*a3, "# Lighthouse\n\nfrom A3");
  settle({&a1, &a2, &k, a3.get()});

  auto k2 = member_device("k2");
  EXPECT_EQ(k2->sync(), json({{"state", "idle"}}));
  for (const auto& [id, text] : notes) EXPECT_EQ(k2->read(id), text) << "K2 " << id;
  write(*k2, "# Anchor\n\nfrom K2");
  write(*a3, "# Beacon\n\nfrom A3 again");
  settle({&a1, &a2, &k, a3.get(), k2.get()});
  for (Device* d : {&a1, &a2, &k, a3.get(), k2.get()})
    for (const auto& [id, text] : notes) EXPECT_EQ(d->read(id), text) << id;

  // Every device keeps the bindings of all five devices, each proven
  // against the roster it holds.
  auto bound = [](Device& d) {
    const json listed = d.ok("device-binding|device_bindings_list");
    std::set<std::string> out;
    for (const auto& row : listed["rows"]) out.insert(row.value("device_id_hex", ""));
    EXPECT_EQ(listed["unverified_device_ids"], json::array());
    return out;
  };
  const auto everywhere = bound(a1);
  EXPECT_EQ(everywhere.size(), 5u);
  for (Device* d : {&a2, &k, a3.get(), k2.get()}) EXPECT_EQ(bound(*d), everywhere);
}

// M's acceptance verifies the roster A2 signed after M's invite: the owner
// attests A2 in the vault's device bindings on the server.
TEST_F(LateDevices, AnInviteAcceptedAfterAnotherOwnerDeviceSignedTheRosterInstallsTheVault) {
  const std::string invite_id = invite_m_then_resign_from_a2();
  ASSERT_FALSE(HasFailure());
  json accepted = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  m_reads_what_a1_writes();
}

// The server failing the device-binding store's fetch, after the claim:
// the acceptance answers Transport, not a roster refused as unverifiable,
// and asked again once the server answers, it installs the vault.
TEST_F(LateDevices, ABindingStoreFetchThatFailsIsATransportFailureAndTheAcceptanceAskedAgainInstalls) {
  const std::string invite_id = invite_m_then_resign_from_a2();
  ASSERT_FALSE(HasFailure());
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"status", 500}, {"count", -1}});
  json failed = accept(m_, invite_id, o_.code);
  server_->clear_faults();
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"], json({{"kind", "Transport"}}));
  json accepted = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  m_reads_what_a1_writes();
}

}  // namespace
}  // namespace zuvo::sharing_test
