// What a device writes while it has not seen a group-key rotation reaches
// every remaining device. O (devices A1 and A2) shares a vault with K and
// M; O removes M on A1 while one device has not synced: K's running
// program, O's own A2, or K's program closed during the removal and
// started again before it syncs. That device edits three notes and writes
// two under the key the rotation retired (A2, which holds the owner's key,
// also imports two attachments); once it syncs, A1, A2 and K each hold all
// of it under the new key.
#include <random>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};

std::string noise(size_t size, uint64_t seed) {
  std::string s;
  std::mt19937_64 rng(seed);
  while (s.size() < size) {
    uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - s.size()));
  }
  return s;
}

enum class Away { MemberRunning, OwnersSecondDevice, MemberClosed };

struct Arm {
  const char* name;
  Away away;
};
void PrintTo(const Arm& arm, std::ostream* os) { *os << arm.name; }

class OfflineWrites : public SharedVault, public ::testing::WithParamInterface<Arm> {
 protected:
  Device& a1() { return *o_.device; }
  Device& a2() { return *x_.device; }
  Device& k() { return *r_.device; }
  fs::path root_of(Device& d) {
    if (&d == &a1()) return d.vault(a1_vault_);
    if (&d == &a2()) return d.vault(a2_vault_);
    return d.vault(k_vault_);
  }
  // O's vault on A1, A2 joined as O's second device, then shared with K
  // and M (K and A2 on still clocks: they sync only when told to).
  void share() {
    o_ = person("o");
    r_ = person("k", {"ZUVO_TEST_CLOCK=manual"});
    m_ = person("m");
    a1_vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    x_.device = std::make_unique<Device>(dir_ / "a2", kStill);
    a2().ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a2().ok("sync|sync_person_join_device",
            {{"personIdHex", o_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", o_.phrase}});
    const std::string a2_device = json::parse(file_text(dir_ / "a2" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
    a1().ok("sync|sync_approve_device", {{"deviceIdHex", a2_device}});
    ASSERT_EQ(a2().ok("sync|sync_person_claim_device")["approved"], true);
    json listed = a2().ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    a2_vault_ = listed[0].value("vault_id", "");
    a2().ok("vault-unlock|unlock", {{"vaultId", a2_vault_}, {"password", kPassword}});
    a2().ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    for (const char* text : {"# Jetty\n\nfirst", "# Buoy\n\nfirst", "# Lamp\n\nfirst"}) before_.push_back(a1().create(text));
    EXPECT_EQ(a1().sync()["state"], "idle");
    EXPECT_EQ(a2().sync()["state"], "idle");

    json to_k = invite(a1(), r_.code);
    json to_m = invite(a1(), m_.code);
    ASSERT_TRUE(to_k.contains("ok") && to_m.contains("ok")) << to_k.dump() << to_m.dump();
    m_fp_ = to_m["ok"]["member_fingerprint_hex"];
    EXPECT_EQ(a1().sync()["state"], "idle");
    for (auto [p, id] : {std::pair{&r_, &k_vault_}, std::pair{&m_, &m_vault_}}) {
      const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
      json joined = accept(*p, invite_id, o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      *id = joined["ok"]["vault_id"];
      EXPECT_EQ(p->device->sync()["state"], "idle");
    }
    settle();
    for (Device* d : {&a1(), &a2(), &k()})
      for (const auto& id : before_) ASSERT_EQ(d->read(id).substr(0, 2), "# ") << id;
    old_epoch_ = epoch_of(root_of(a1()));
  }
  // Rounds of cycles on the three remaining devices until one changes
  // nothing on any of them.
  void settle() {
    for (int round = 0; round < 6; ++round) {
      std::vector<std::map<std::string, std::string>> before;
      for (Device* d : {&a1(), &a2(), &k()}) before.push_back(snapshot(*d));
      for (Device* d : {&a1(), &a2(), &k()}) EXPECT_EQ(d->sync()["state"], "idle");
      std::vector<std::map<std::string, std::string>> after;
      for (Device* d : {&a1(), &a2(), &k()}) after.push_back(snapshot(*d));
      if (round > 0 && before == after && after[0] == after[1] && after[1] == after[2]) return;
    }
  }
  std::string import(Device& d, const std::string& name, const std::string& bytes) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    json r = d.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
    return r.is_object() ? r.value("id", std::string()) : std::string();
  }
  std::string exported(Device& d, const std::string& id) {
    const fs::path out = dir_ / ("export-" + id.substr(0, 8) + "-" + std::to_string(++exports_));
    json r = d.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return file_text(out);
  }

  std::string ns_, a1_vault_, a2_vault_, k_vault_, m_vault_, m_fp_;
  std::vector<std::string> before_;
  uint64_t old_epoch_ = 0;
  int exports_ = 0;
};

TEST_P(OfflineWrites, ReachEveryRemainingDeviceUnderTheNewKey) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  const Arm arm = GetParam();
  if (arm.away == Away::MemberClosed) r_.device.reset();

  ASSERT_EQ(a1().call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  EXPECT_EQ(a1().sync()["state"], "idle");
  const uint64_t new_epoch = epoch_of(root_of(a1()));
  ASSERT_EQ(new_epoch, old_epoch_ + 1);

  if (arm.away == Away::MemberClosed) {
    r_.device = std::make_unique<Device>(dir_ / "k", kStill);
    ASSERT_EQ(k().call("sync|sync_person_unlock_member_vault_with_password",
                       {{"vaultIdHex", k_vault_}, {"password", kMemberPassword}}),
              json({{"ok", nullptr}}));
  }
  Device& away = arm.away == Away::OwnersSecondDevice ? a2() : k();
  ASSERT_EQ(epoch_of(root_of(away)), old_epoch_) << "the device has not seen the rotation yet";
  std::map<std::string, std::string> written;
  for (size_t i = 0; i < before_.size(); ++i) {
    written[before_[i]] = "# Edited " + std::to_string(i) + "\n\nwritten away from the server";
    away.update(before_[i], written[before_[i]]);
  }
  for (const char* text : {"# Gull\n\nwritten away from the server", "# Kelp\n\nwritten away from the server"})
    written[away.create(text)] = text;
  // Attachments are the owner's to import.
  std::map<std::string, std::string> attached;
  if (&away == &a2()) {
    const std::string letter = "a letter written away from the server\n";
    const std::string chart = noise(2 * 1000 * 1000, 7);
    attached = {{import(away, "letter.txt", letter), letter}, {import(away, "chart.bin", chart), chart}};
    for (const auto& [id, bytes] : attached) ASSERT_FALSE(id.empty());
  }

  settle();
  for (Device* d : {&a1(), &a2(), &k()}) {
    const std::string who = d == &a1() ? "A1" : d == &a2() ? "A2" : "K";
    SCOPED_TRACE(who);
    EXPECT_EQ(epoch_of(root_of(*d)), new_epoch);
    for (const auto& [id, text] : written) EXPECT_EQ(d->read(id), text) << id;
    std::set<std::string> listed;
    for (const auto& entry : d->ok("attachments|catalog_list")) listed.insert(entry.value("id", ""));
    for (const auto& [id, bytes] : attached) {
      EXPECT_TRUE(listed.contains(id)) << id;
      const std::string out = exported(*d, id);
      EXPECT_TRUE(out == bytes) << id << ": " << out.size() << " bytes exported of " << bytes.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arms, OfflineWrites,
                         ::testing::Values(Arm{"MemberRunning", Away::MemberRunning},
                                           Arm{"OwnersSecondDevice", Away::OwnersSecondDevice},
                                           Arm{"MemberClosed", Away::MemberClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
