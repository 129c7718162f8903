// The owner O removes R while the server refuses every group package, so
// the outbox still owes the packages of that epoch to M and X. O writes and
// syncs, then removes X and is killed once that removal's outbox is
// written, before its rotation commits. O is started again on its own
// clock. The removal of X never happened, so M and X stay at the epoch of
// R's removal, whose packages must still reach them: M takes that epoch,
// reads every note (the one written between the removals among them) and
// syncs on with O; X is then removed again.
#include <chrono>
#include <thread>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class RemovalAfterUndeliveredPackages : public SharedVault {
 protected:
  // O's vault shared with M, R and X, each of whom accepts and syncs.
  void share() {
    o_ = person("o");
    m_ = person("m");
    r_ = person("r");
    x_ = person("x");
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& o = *o_.device;
    write(o, "# Harbour\n\nwritten before any removal\n");
    EXPECT_EQ(o.sync()["state"], "idle");
    std::map<Person*, json> invites;
    std::map<Person*, json> accepted;
    invite_and_accept({&m_, &r_, &x_}, invites, accepted);
    ASSERT_FALSE(HasFatalFailure());
    r_fp_ = invites[&r_]["ok"]["member_fingerprint_hex"];
    x_fp_ = invites[&x_]["ok"]["member_fingerprint_hex"];
    m_vault_ = accepted[&m_]["ok"]["vault_id"];
    EXPECT_EQ(o.sync()["state"], "idle");
  }
  // O's program started as a person starts it: its own clock, the vault and
  // the person unlocked.
  void start_owner(std::vector<std::string> env = kCheap) {
    o_.device = std::make_unique<Device>(dir_ / "o", std::move(env));
    Device& o = *o_.device;
    o.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
    if (o.ok("sync|sync_person_status")["identity_unlocked"] != true)
      o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  }
  void write(Device& d, const std::string& text) { notes_[d.create(text)] = text; }
  fs::path vault_dir() const { return o_.device->vault(vault_); }
  json server_account_members() const {
    json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
    return state.is_object() && state.contains("accounts") ? state["accounts"][ns_].value("members", json::object())
                                                           : json::object();
  }
  json outbox() const {
    const fs::path file = o_.device->vault(vault_) / "vault.rotation-outbox";
    return fs::exists(file) ? json::parse(file_text(file), nullptr, false) : json();
  }
  // Syncs `d` until it reads every note, for at most two minutes.
  bool reads_every_note(Device& d) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      bool all = true;
      for (const auto& [id, text] : notes_) all = all && d.read(id) == text;
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      d.call("sync|sync_now");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::string vault_, ns_, m_vault_, r_fp_, x_fp_;
  std::map<std::string, std::string> notes_;
};

TEST_F(RemovalAfterUndeliveredPackages, TheMembersStillTakeTheEpochOfTheFirstRemoval) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = epoch_of(vault_dir());
  ASSERT_GT(epoch, 0u);

  // 1. R's removal commits; every group package is refused.
  server_->fault({{"method", "PUT"}, {"path", "/b2b/vaults/" + ns_ + "/group-packages/*"}, {"status", 503},
                  {"count", -1}});
  json first = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", r_fp_}});
  EXPECT_EQ(kind(first), "Transport") << first.dump();
  ASSERT_EQ(epoch_of(vault_dir()), epoch + 1);
  ASSERT_EQ(outbox()["pending"].size(), 2u) << outbox().dump();
  // Committed: what is left is the outbox's to deliver, not the person's.
  EXPECT_NE(o_.device->settled_status().value("detail", ""), "removal_incomplete: " + r_fp_);

  // 2. O writes and syncs; the packages are still refused.
  write(*o_.device, "# Tide\n\nwritten between the removals\n");
  o_.device->sync();
  ASSERT_EQ(outbox()["pending"].size(), 2u) << outbox().dump();

  // 3. X's removal is cut once its outbox is written.
  o_.device.reset();
  std::vector<std::string> cut_env = kCheap;
  cut_env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:outbox:1");
  start_owner(cut_env);
  json cut = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", x_fp_}});
  EXPECT_FALSE(cut.contains("ok")) << "the removal ran to its end: " << cut.dump();
  o_.device.reset();

  // 4. The server takes packages again; O starts on its own clock.
  server_->clear_faults();
  start_owner();
  EXPECT_EQ(epoch_of(vault_dir()), epoch + 1);
  Device& o = *o_.device;
  Device& m = *m_.device;
  EXPECT_TRUE(reads_every_note(m));
  EXPECT_EQ(epoch_of(m.vault(m_vault_)), epoch + 1);

  // Both write on, and every note is on both.
  write(o, "# Gull\n\nwritten by O after the restart\n");
  write(m, "# Buoy\n\nwritten by M after the restart\n");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(m.sync()["state"], "idle") << round;
    EXPECT_EQ(o.sync()["state"], "idle") << round;
  }
  for (const auto& [id, text] : notes_) {
    EXPECT_EQ(o.read(id), text) << id;
    EXPECT_EQ(m.read(id), text) << id;
  }
  EXPECT_TRUE(outbox().is_null()) << outbox().dump();

  // X, cut off the server by the cut removal, is still listed: the status
  // says so until X is removed again.
  EXPECT_FALSE(server_account_members().contains(x_.person_id));
  const json unfinished = o.settled_status();
  EXPECT_EQ(unfinished["state"], "error") << unfinished.dump();
  EXPECT_EQ(unfinished["detail"], "removal_incomplete: " + x_fp_) << unfinished.dump();
  json again = o.call("sync|sync_remove_member", {{"memberFingerprintHex", x_fp_}});
  EXPECT_EQ(again, json({{"ok", nullptr}})) << again.dump();
  EXPECT_EQ(epoch_of(vault_dir()), epoch + 2);
  write(o, "# Quay\n\nwritten after X's removal\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_TRUE(reads_every_note(m));
  EXPECT_EQ(m.sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(o.settled_status()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::sharing_test
