// A member M that stays opens its vault with its member credential after
// the owner O removed one member (R), then another (X), while M's program
// was stopped. M's program had taken the first rotation in a cycle, or
// was stopped before it, or was killed inside that cycle's commit; the
// server then holds only the second rotation's package. M unlocks with
// its password or its PIN, reads every note (its own note written under
// the first rotation's key and never synced among them), and syncs it to O.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};
const std::string kPin = "482915";

enum class Credential { Password, Pin };
enum class Stop {
  AfterTakingFirst,   // M's cycle took the first rotation, then M stopped
  BeforeTakingFirst,  // M stopped before the first removal
  KilledAtJournal,    // M's cycle taking it was killed once its journal was written
  KilledAtVaultMeta,  // ... once the new vault.meta was written
};

struct Arm {
  const char* name;
  Credential credential;
  Stop stop;
  int removals;
};
void PrintTo(const Arm& arm, std::ostream* os) { *os << arm.name; }

// The epoch the record says it was sealed at.
uint64_t record_epoch(const fs::path& root) {
  auto record = json::parse(file_text(root / "vault.member-unlock"), nullptr, false);
  return record.is_object() ? record.value("group_key_epoch", uint64_t{0}) : 0;
}

class UnlockAcrossRemovals : public SharedVault, public ::testing::WithParamInterface<Arm> {
 protected:
  Device& m() { return *m_.device; }
  fs::path m_root() { return m().vault(m_vault_); }
  void start_m(std::vector<std::string> env = kStill) { m_.device = std::make_unique<Device>(dir_ / "m", std::move(env)); }
  json unlock_m() {
    if (GetParam().credential == Credential::Pin)
      return m().call("sync|sync_person_unlock_member_vault_with_pin", {{"vaultIdHex", m_vault_}, {"pin", kPin}});
    return m().call("sync|sync_person_unlock_member_vault_with_password",
                    {{"vaultIdHex", m_vault_}, {"password", kMemberPassword}});
  }
  // O's vault shared with M, R and X, each of whom accepts and syncs; M's
  // clock is still, so M syncs only when told to.
  void share() {
    o_ = person("o");
    m_ = person("m", {"ZUVO_TEST_CLOCK=manual"});
    r_ = person("r");
    x_ = person("x");
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& o = *o_.device;
    notes_[o.create("# Harbour\n\nwritten before any removal")] = "# Harbour\n\nwritten before any removal";
    EXPECT_EQ(o.sync()["state"], "idle");
    std::map<Person*, json> invites;
    std::map<Person*, json> accepted;
    invite_and_accept({&m_, &r_, &x_}, invites, accepted);
    ASSERT_FALSE(HasFatalFailure());
    r_fp_ = invites[&r_]["ok"]["member_fingerprint_hex"];
    x_fp_ = invites[&x_]["ok"]["member_fingerprint_hex"];
    m_vault_ = accepted[&m_]["ok"]["vault_id"];
    if (GetParam().credential == Credential::Pin) {
      EXPECT_EQ(m().ok("sync|sync_person_set_member_pin", {{"pin", kPin}}), nullptr);
    }
    const std::string mine = "# Mooring\n\nM wrote this before any removal";
    notes_[m().create(mine)] = mine;
    EXPECT_EQ(m().sync()["state"], "idle");
    EXPECT_EQ(o.sync()["state"], "idle");
    old_epoch_ = epoch_of(o.vault(vault_));
    ASSERT_GT(old_epoch_, 0u);
    ASSERT_EQ(record_epoch(m_root()), old_epoch_);
  }
  // O removes one member and writes a note afterwards.
  void remove(const std::string& fingerprint, const std::string& note) {
    Device& o = *o_.device;
    ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", fingerprint}}), json({{"ok", nullptr}}));
    notes_[o.create(note)] = note;
    EXPECT_EQ(o.sync()["state"], "idle");
  }
  // M writes a note it does not sync before it stops.
  void write_unsynced(const std::string& text) { notes_[m().create(text)] = text; }
  void expect_every_note(Device& d) {
    for (const auto& [id, text] : notes_) EXPECT_EQ(d.read(id), text) << id;
  }

  std::string vault_, ns_, m_vault_, r_fp_, x_fp_;
  std::map<std::string, std::string> notes_;
  uint64_t old_epoch_ = 0;
};

TEST_P(UnlockAcrossRemovals, TheMemberUnlocksReadsEveryNoteAndSyncs) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  const Arm arm = GetParam();
  Device& o = *o_.device;

  if (arm.stop == Stop::BeforeTakingFirst) {
    write_unsynced("# Buoy\n\nM wrote this offline before the removals");
    m_.device.reset();
  }
  remove(r_fp_, "# Tide\n\nwritten after the first removal");
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t first = epoch_of(o.vault(vault_));
  ASSERT_EQ(first, old_epoch_ + 1);

  if (arm.stop == Stop::AfterTakingFirst) {
    EXPECT_EQ(m().sync()["state"], "idle");
    ASSERT_EQ(epoch_of(m_root()), first);
    // The record moved with the files it opens.
    EXPECT_EQ(record_epoch(m_root()), first);
    write_unsynced("# Buoy\n\nM wrote this offline under the first rotation");
    m_.device.reset();
  } else if (arm.stop != Stop::BeforeTakingFirst) {
    write_unsynced("# Buoy\n\nM wrote this offline before taking the first rotation");
    m_.device.reset();
    start_m({"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual",
             std::string("ZUVO_TEST_REMOVAL_STOP=kill:") + (arm.stop == Stop::KilledAtJournal ? "journal" : "vault.meta")});
    ASSERT_EQ(unlock_m(), json({{"ok", nullptr}}));
    json cut = m().call("sync|sync_now");
    EXPECT_FALSE(cut.contains("ok")) << "the cycle was not cut: " << cut.dump();
    EXPECT_TRUE(fs::exists(m_root() / ".rekey-journal"));
    m_.device.reset();
  }

  uint64_t last = first;
  if (arm.removals == 2) {
    remove(x_fp_, "# Gull\n\nwritten after the second removal");
    ASSERT_FALSE(HasFatalFailure());
    last = epoch_of(o.vault(vault_));
    ASSERT_EQ(last, first + 1);
  }

  start_m();
  ASSERT_EQ(unlock_m(), json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(m_root() / ".rekey-journal"));
  EXPECT_EQ(m().ok("sync|sync_member_unlock_status", {{"vaultIdHex", m_vault_}}),
            arm.credential == Credential::Pin ? "pin" : "password");
  // What M held opens before it syncs: the notes it had, and its own.
  const std::set<std::string> held = m().ids();
  for (const auto& [id, text] : notes_) {
    if (!held.contains(id)) continue;
    EXPECT_EQ(m().read(id), text) << id;
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(m().sync()["state"], "idle");
    EXPECT_EQ(o.sync()["state"], "idle");
  }
  EXPECT_EQ(epoch_of(m_root()), last);
  EXPECT_EQ(record_epoch(m_root()), last);
  expect_every_note(m());
  expect_every_note(o);

  // The record opens again at the next unlock, and M writes on.
  m().ok("vault-unlock|lock");
  ASSERT_EQ(unlock_m(), json({{"ok", nullptr}}));
  const std::string reply = "# Reply\n\nM answers after the removals";
  notes_[m().create(reply)] = reply;
  EXPECT_EQ(m().sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");
  expect_every_note(o);
}

INSTANTIATE_TEST_SUITE_P(
    Arms, UnlockAcrossRemovals,
    ::testing::Values(Arm{"PasswordAfterTakingTheFirst", Credential::Password, Stop::AfterTakingFirst, 2},
                      Arm{"PinAfterTakingTheFirst", Credential::Pin, Stop::AfterTakingFirst, 2},
                      Arm{"PasswordBeforeTakingTheFirst", Credential::Password, Stop::BeforeTakingFirst, 2},
                      Arm{"PasswordKilledAtTheJournal", Credential::Password, Stop::KilledAtJournal, 2},
                      Arm{"PinKilledAtTheVaultMeta", Credential::Pin, Stop::KilledAtVaultMeta, 2},
                      Arm{"PasswordOneRemovalAfterTakingIt", Credential::Password, Stop::AfterTakingFirst, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
