// A member's line pushed under a key that an owner device two rotations
// behind never held. O has devices A1 and A2 and shares notes with K, L and
// M (device M1). A2 goes away. A1 removes K and syncs; M1 takes that
// rotation. A1 removes L, its cycle after the removal cannot push (the
// network went), and it is closed. M1, whose cycle read the vault's record
// a moment before the second removal's upload (the server answers it as it
// was), adds a line to note X and pushes it sealed under the middle key. A2
// comes back, takes both rotations in one adoption, adds its own line to X
// (while away, or once caught up) and syncs. Then M1, A1 (started again)
// and A2 sync three rounds: both lines are in X on every device, with no
// conflict copy.
//
// Every device runs on a still clock, so only the syncs made here run.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

const std::vector<std::string> kStill = {"ZUVO_TEST_CLOCK=manual"};

struct Case {
  const char* name;
  bool a2_edits_before_its_sync;  // else once it has taken both rotations
};

const Case kCases[] = {
    {"A2EditsWhileAway", true},
    {"A2EditsOnceCaughtUp", false},
};

// O's devices A1 and A2, and members K, L and M (device M1), every device
// holding four notes of A1's; then K's and L's devices close.
class SkippedEpoch : public SharedVault {
 protected:
  void TearDown() override {
    l_.device.reset();
    SharedVault::TearDown();
  }
  json server_account() const {
    json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
    return state.is_object() && state.contains("accounts") ? state["accounts"].value(ns_, json::object()) : json();
  }
  // An owner device's program on its folders, its vault and the person
  // unlocked.
  Device& start_owner(Person& p, const std::string& name, const std::string& vault) {
    p.device = std::make_unique<Device>(dir_ / name, std::vector<std::string>{"ZUVO_TEST_PERSON_KDF=cheap",
                                                                              "ZUVO_TEST_CLOCK=manual"});
    Device& d = *p.device;
    d.ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
    if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return d;
  }
  std::string invited(Person& p) {
    json answer = invite(*o_.device, p.code);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.contains("ok") ? answer["ok"].value("member_fingerprint_hex", "") : "";
  }
  std::string joined(Person& p) {
    const json listed = p.device->ok("sync|sync_person_list_invites");
    EXPECT_EQ(listed.size(), 1u) << listed.dump();
    if (listed.size() != 1) return "";
    json answer = accept(p, listed[0]["invite_id_hex"], o_.code);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(p.device->sync()["state"], "idle");
    return answer.contains("ok") ? answer["ok"].value("vault_id", "") : "";
  }
  void share() {
    o_ = person("o", kStill);
    r_ = person("k", kStill);
    l_ = person("l", kStill);
    m_ = person("m", kStill);
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& a1 = *o_.device;
    for (const char* title : {"Harbour", "Moorings", "Tides", "Buoys"}) {
      const std::string text = std::string("# ") + title + "\n\nwritten on A1\n";
      ids_.push_back(a1.create(text));
      notes_[ids_.back()] = text;
    }
    EXPECT_EQ(a1.sync()["state"], "idle");
    x_.device = join_device(o_, "a2", kStill);
    {
      json listed = x_.device->ok("sync|sync_person_list_vaults");
      ASSERT_EQ(listed.size(), 1u) << listed.dump();
      a2_vault_ = listed[0].value("vault_id", "");
      x_.device->ok("vault-unlock|unlock", {{"vaultId", a2_vault_}, {"password", kPassword}});
      if (x_.device->ok("sync|sync_person_status")["identity_unlocked"] != true)
        x_.device->ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
      EXPECT_EQ(x_.device->sync()["state"], "idle");
    }
    k_fp_ = invited(r_);
    l_fp_ = invited(l_);
    invited(m_);
    EXPECT_EQ(a1.sync()["state"], "idle");
    joined(r_);
    joined(l_);
    m_vault_ = joined(m_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(k_fp_.empty() || l_fp_.empty() || m_vault_.empty());
    Device& m1 = *m_.device;
    EXPECT_EQ(a1.sync()["state"], "idle");
    for (Device* d : {x_.device.get(), &m1}) {
      EXPECT_EQ(d->sync()["state"], "idle");
      for (const auto& [id, text] : notes_) ASSERT_EQ(d->read(id), text) << id;
    }
    r_.device.reset();
    l_.device.reset();
    epoch_ = epoch_of(a1.vault(vault_));
    ASSERT_GT(epoch_, 0u);
    m1_vault_ = vaults("m") / m_vault_;
    ASSERT_EQ(epoch_of(m1_vault_), epoch_);
  }

  Person l_;
  std::string vault_, ns_, a2_vault_, m_vault_, k_fp_, l_fp_;
  std::map<std::string, std::string> notes_;
  std::vector<std::string> ids_;
  uint64_t epoch_ = 0;
  fs::path m1_vault_;
};

class CopyUnderASkippedKey : public SkippedEpoch, public ::testing::WithParamInterface<Case> {};

TEST_P(CopyUnderASkippedKey, TheMembersLineAndTheOwnerDevicesLineBothEndInTheNote) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(share());
  Device& a1 = *o_.device;
  Device& m1 = *m_.device;
  auto& notes = notes_;
  const auto& ids = ids_;
  const std::string &k_fp = k_fp_, &l_fp = l_fp_;
  const uint64_t epoch = epoch_;
  const fs::path m1_vault = m1_vault_;

  // A2 goes away. A1 removes K and syncs; M1 takes the middle epoch.
  x_.device.reset();
  ASSERT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp}}), json({{"ok", nullptr}}));
  EXPECT_EQ(a1.sync()["state"], "idle");
  EXPECT_EQ(m1.sync()["state"], "idle");
  ASSERT_EQ(epoch_of(m1_vault), epoch + 1);
  EXPECT_EQ(a1.sync()["state"], "idle");
  for (const auto& [id, text] : notes) ASSERT_EQ(m1.read(id), text) << id;
  const std::string middle_meta = server_account().value("vault_meta_b64", "");
  ASSERT_FALSE(middle_meta.empty());

  // A1 removes L; the cycle that follows cannot push, and A1 is closed.
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 503}, {"count", -1}});
  ASSERT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", l_fp}}), json({{"ok", nullptr}}));
  ASSERT_EQ(epoch_of(a1.vault(vault_)), epoch + 2);
  o_.device.reset();
  server_->clear_faults();

  // M1's cycle read the record just before the removal's upload: it adds
  // a line to X and pushes it under the middle key.
  const std::string x = ids[1];
  const std::string m_line = "a line by M\n", a2_line = "a line by A2\n";
  server_->fault({{"method", "GET"}, {"path", "/vault.meta"}, {"status", 200}, {"body_b64", middle_meta},
                  {"count", -1}});
  m1.update(x, notes[x] + m_line);
  EXPECT_EQ(m1.sync()["state"], "idle");
  server_->clear_faults();
  ASSERT_EQ(epoch_of(m1_vault), epoch + 1) << "M1 took the newest epoch before its push";

  // A2 comes back, takes both rotations at once, adds its line and syncs.
  ASSERT_EQ(epoch_of(vaults("a2") / a2_vault_), epoch);
  Device& a2 = start_owner(x_, "a2", a2_vault_);
  if (c.a2_edits_before_its_sync) {
    a2.update(x, notes[x] + a2_line);
    a2.call("sync|sync_now");
  } else {
    a2.call("sync|sync_now");
    ASSERT_EQ(epoch_of(vaults("a2") / a2_vault_), epoch + 2);
    a2.update(x, a2.read(x) + a2_line);
    a2.call("sync|sync_now");
  }
  ASSERT_EQ(epoch_of(vaults("a2") / a2_vault_), epoch + 2);

  // M1 takes the newest rotation, then A1 syncs; then rounds on everyone.
  m1.call("sync|sync_now");
  Device& a1_again = start_owner(o_, "o", vault_);
  a1_again.call("sync|sync_now");
  const std::pair<const char*, Device*> everyone[] = {{"A1", &a1_again}, {"A2", &a2}, {"M1", &m1}};
  for (int round = 0; round < 3; ++round)
    for (auto [name, d] : everyone) {
      json answer = d->call("sync|sync_now");
      if (round > 0) {
        EXPECT_EQ(answer.value("ok", json()).value("state", ""), "idle") << name << " " << round << answer.dump();
      }
    }
  EXPECT_EQ(epoch_of(m1_vault), epoch + 2);

  const std::string on_a1 = a1_again.read(x);
  for (auto [name, d] : everyone) {
    const std::string text = d->read(x);
    EXPECT_NE(text.find(m_line), std::string::npos) << name << " lacks M's line: " << text;
    EXPECT_NE(text.find(a2_line), std::string::npos) << name << " lacks A2's line: " << text;
    EXPECT_EQ(text, on_a1) << name << " and A1 differ";
    EXPECT_EQ(d->ok("sync|sync_pending_conflicts"), json::array()) << name;
    for (const auto& [id, written] : notes) {
      if (id != x) {
        EXPECT_EQ(d->read(id), written) << name << " " << id;
      }
    }
  }
}

// M deletes note X under the middle key and its deletion goes out. A1,
// which made both removals, removes L before any cycle of its own and is
// not seen again; M1 takes the newest epoch. A2, away since the first
// epoch, takes the newest at once: it never held the middle key, so it can
// only learn of the deletion from M1's copy of it sealed again under the
// newest.
TEST_F(SkippedEpoch, AMembersOwnDeletionReachesTheOwnerDeviceThatSkippedItsKey) {
  ASSERT_NO_FATAL_FAILURE(share());
  Device &a1 = *o_.device, &m1 = *m_.device;
  x_.device.reset();
  ASSERT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp_}}), json({{"ok", nullptr}}));
  EXPECT_EQ(a1.sync()["state"], "idle");
  EXPECT_EQ(m1.sync()["state"], "idle");
  ASSERT_EQ(epoch_of(m1_vault_), epoch_ + 1);
  EXPECT_EQ(a1.sync()["state"], "idle");
  // M1's copies under the middle key are on the server, so X's file goes
  // when it is deleted, and the deletion goes out under that key.
  const std::string x = ids_[2], x_hex = synccycle_test::bare_hex(x);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(m1.sync()["state"], "idle") << i;
  json m1_state = json::parse(file_text(m1_vault_ / "sync-state.json"));
  ASSERT_NE(m1_state["blobs"][x_hex].value("content_nonce_hex", ""), "");
  ASSERT_TRUE(m1.call("notes|note_delete", {{"noteId", x}}).contains("ok"));
  // The second cycle lists the deletion as M1 pushed it: M1's cursor
  // passes it, so no pull of M1's brings it back.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(m1.sync()["state"], "idle") << i;
  ASSERT_EQ(m1.read(x), "");
  ASSERT_EQ(server_account()["blobs"][x_hex].value("tombstone", false), true);

  // A1's cycle after its removal of L cannot push, and A1 is closed.
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 503}, {"count", -1}});
  ASSERT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", l_fp_}}), json({{"ok", nullptr}}));
  ASSERT_EQ(epoch_of(a1.vault(vault_)), epoch_ + 2);
  o_.device.reset();
  server_->clear_faults();

  for (int i = 0; i < 2; ++i) EXPECT_EQ(m1.sync()["state"], "idle") << i;
  ASSERT_EQ(epoch_of(m1_vault_), epoch_ + 2);
  Device& a2 = start_owner(x_, "a2", a2_vault_);
  for (int round = 0; round < 3; ++round)
    for (auto [name, d] : {std::pair{"A2", &a2}, std::pair{"M1", &m1}}) {
      json answer = d->call("sync|sync_now");
      if (round > 0) {
        EXPECT_EQ(answer.value("ok", json()).value("state", ""), "idle") << name << " " << round << answer.dump();
      }
    }
  ASSERT_EQ(epoch_of(vaults("a2") / a2_vault_), epoch_ + 2);
  for (auto [name, d] : {std::pair{"A2", &a2}, std::pair{"M1", &m1}}) {
    EXPECT_FALSE(d->ids().contains(x)) << name;
    const std::string text = d->read(x);
    EXPECT_TRUE(text.empty() || text.find("\ndeleted: ") != std::string::npos) << name << ": " << text;
    EXPECT_EQ(d->ok("sync|sync_pending_conflicts"), json::array()) << name;
    for (const auto& [id, written] : notes_) {
      if (id != x) {
        EXPECT_EQ(d->read(id), written) << name << " " << id;
      }
    }
  }
  EXPECT_EQ(a2.settled_status().value("state", ""), "idle");
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyUnderASkippedKey, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test

