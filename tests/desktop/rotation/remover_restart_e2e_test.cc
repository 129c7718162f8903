// The remover is cut after its removal committed on its own disk and before
// the new vault.meta reached the server, and a member that has not taken the
// rotation pushes a line meanwhile, sealed under the key the removal
// retires. O has devices A1 and A2 and shares 20 notes with K and L (device
// L1). A1 removes K and is killed at the new vault.meta, or its vault.meta
// upload is dropped and the program closed; L1 adds a line to a note and
// syncs; A1 starts again, syncs and removes K again; everyone syncs. L's
// line ends in that note on A1, A2 and L1.
//
// Every device runs on a still clock; in part of the cases the restarted A1
// runs on its real clock, its own loop cycling, as a person starts it.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};

enum class CutKind { KilledAtVaultMeta, VaultMetaDroppedThenClosed };

struct Case {
  const char* name;
  CutKind cut;
  bool real_clock;  // the restarted A1
};

const Case kCases[] = {
    {"KilledAtVaultMeta", CutKind::KilledAtVaultMeta, false},
    {"VaultMetaDroppedThenClosed", CutKind::VaultMetaDroppedThenClosed, false},
    {"KilledAtVaultMetaRestartedOnItsRealClock", CutKind::KilledAtVaultMeta, true},
    {"VaultMetaDroppedThenClosedRestartedOnItsRealClock", CutKind::VaultMetaDroppedThenClosed, true},
};

class RemoverRestart : public SharedVault, public ::testing::WithParamInterface<Case> {
 protected:
  json server_account() const {
    json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
    return state.is_object() && state.contains("accounts") ? state["accounts"].value(ns_, json::object()) : json();
  }
  // A1's program on O's folders, its vault and the person unlocked.
  Device& start_a1(std::vector<std::string> env) {
    o_.device = std::make_unique<Device>(dir_ / "o", std::move(env));
    Device& a1 = *o_.device;
    a1.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a1.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
    if (a1.ok("sync|sync_person_status")["identity_unlocked"] != true)
      a1.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return a1;
  }
  fs::path a1_vault() const { return vaults("o") / vault_; }

  std::string vault_, ns_, k_fp_;
  std::map<std::string, std::string> notes_;
};

TEST_P(RemoverRestart, AMembersLinePushedUnderTheRetiredKeyEndsOnEveryDevice) {
  const Case& c = GetParam();
  o_ = person("o", {"ZUVO_TEST_CLOCK=manual"});
  r_ = person("k", {"ZUVO_TEST_CLOCK=manual"});
  m_ = person("l", {"ZUVO_TEST_CLOCK=manual"});
  vault_ = owner_vault(o_, ns_);
  ASSERT_EQ(ns_.size(), 32u);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string text = "# Mooring " + std::to_string(i) + "\n\nbuoy " + std::to_string(i) + " is red\n";
    ids.push_back(o_.device->create(text));
    notes_[ids.back()] = text;
  }
  EXPECT_EQ(o_.device->sync()["state"], "idle");
  x_.device = join_device(o_, "a2", {"ZUVO_TEST_CLOCK=manual"});
  Device& a2 = *x_.device;
  {
    json listed = a2.ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    a2.ok("vault-unlock|unlock", {{"vaultId", listed[0].value("vault_id", "")}, {"password", kPassword}});
    if (a2.ok("sync|sync_person_status")["identity_unlocked"] != true)
      a2.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    EXPECT_EQ(a2.sync()["state"], "idle");
  }
  json to_k = invite(*o_.device, r_.code), to_l = invite(*o_.device, m_.code);
  ASSERT_TRUE(to_k.contains("ok") && to_l.contains("ok")) << to_k.dump() << to_l.dump();
  k_fp_ = to_k["ok"]["member_fingerprint_hex"];
  EXPECT_EQ(o_.device->sync()["state"], "idle");
  for (Person* p : {&r_, &m_}) {
    const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
    json joined = accept(*p, invite_id, o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  Device& l1 = *m_.device;
  EXPECT_EQ(o_.device->sync()["state"], "idle");
  for (Device* d : {&a2, &l1}) {
    EXPECT_EQ(d->sync()["state"], "idle");
    for (const auto& [id, text] : notes_) ASSERT_EQ(d->read(id), text) << id;
  }
  r_.device.reset();
  const uint64_t epoch = epoch_of(o_.device->vault(vault_));
  ASSERT_GT(epoch, 0u);

  // 1. A1's removal commits on its disk; the new vault.meta never reaches
  // the server.
  if (c.cut == CutKind::KilledAtVaultMeta) {
    o_.device.reset();
    std::vector<std::string> env = kStill;
    env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:vault.meta");
    json cut = start_a1(env).call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp_}});
    EXPECT_FALSE(cut.contains("ok")) << "the removal ran to its end: " << cut.dump();
  } else {
    server_->fault({{"method", "PUT"}, {"path", "/vault.meta"}, {"drop", "before_reply"}, {"count", -1}});
    json cut = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp_}});
    EXPECT_EQ(kind(cut), "Transport") << cut.dump();
  }
  o_.device.reset();
  server_->clear_faults();
  ASSERT_EQ(epoch_of(a1_vault()), epoch + 1);
  ASSERT_NE(server_account().value("vault_meta_b64", ""), base64_encode(bytes_of(file_text(a1_vault() / "vault.meta"))))
      << "the new vault.meta reached the server";

  // 2. L1, still at the old epoch, adds a line and pushes it.
  const std::string x = ids[7];
  const std::string with_line = notes_[x] + "a line by L\n";
  l1.update(x, with_line);
  EXPECT_EQ(l1.sync()["state"], "idle");
  notes_[x] = with_line;

  // 3. A1 starts again, syncs, and makes the removal again.
  Device& a1 = start_a1(c.real_clock ? kCheap : kStill);
  a1.call("sync|sync_now");
  EXPECT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp_}}), json({{"ok", nullptr}}));

  // 4. Three rounds on every device.
  for (int round = 0; round < 3; ++round)
    for (Device* d : {&a1, &a2, &l1}) {
      json answer = d->call("sync|sync_now");
      if (round > 0) {
        EXPECT_EQ(answer.value("ok", json()).value("state", ""), "idle") << round << answer.dump();
      }
    }
  EXPECT_EQ(epoch_of(a1_vault()), epoch + 1);
  for (auto [name, d] : {std::pair{"A1", &a1}, std::pair{"A2", &a2}, std::pair{"L1", &l1}})
    for (const auto& [id, text] : notes_) EXPECT_EQ(d->read(id), text) << name << " " << id;
}

INSTANTIATE_TEST_SUITE_P(Cuts, RemoverRestart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
