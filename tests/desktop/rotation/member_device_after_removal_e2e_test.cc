// A member that stays adds a device after another member's removal. The
// owner O (devices o1 and o2) shares a vault with M and L; everyone writes;
// an owner device removes L, which rotates the group key. M's further
// device m2 then joins by a fresh invite of O's, whichever of O's devices
// makes it: the one that removed L, one that has not synced since, or one
// that made the invite before the removal. m2 opens every note, its own
// note reaches every device that stays, and the server keeps the newest
// keys throughout. A conflict copy on the removing device that no key it
// holds opens (a server copy sealed under a key retired before) does not
// stop the removal, which would leave L's writes stopped on the server
// while the roster still lists L. An invite made on an owner device while
// its own cycle takes the rotation waits for that cycle, and goes out at the
// new epoch; one made on an owner device whose loop has not yet taken the
// rotation takes it first, and its roster reaches the server before the
// invite does, so the person invited can accept it at once. A backup made
// while that cycle re-seals the stores waits for the re-seal.
#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/scratch_root.h"
#include "desktop/sharing/shared_vault.h"
#include "protocol/base64.h"

namespace zuvo::sharing_test {
namespace {

using headless_test::wait_for;

// Devices whose sync loops stand still: every cycle is the test's own.
const std::vector<std::string> kStill = {"ZUVO_TEST_CLOCK=still"};

// The group-key epoch of a vault.meta's bytes; 0 when they do not parse.
uint64_t epoch_in(const std::string& meta) {
  auto ext = parse_vault_meta_ext(bytes_of(meta));
  return ext ? ext->group_key_epoch : 0;
}

enum class Inviter { Remover, BehindRemover, BeforeRemoval };

struct JoinCase {
  const char* name;
  Inviter inviter;
  bool copy_no_key_opens = false;  // on the removing device, before the removal
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class RemovalAndFurtherDevice : public SharedVault {
 protected:
  Device& o1() { return *o_.device; }
  Device& o2() { return *x_.device; }
  Device& m() { return *m_.device; }
  Device& l() { return *r_.device; }

  // O, M and L; O's second device, with `o2_env` added to its environment;
  // the vault shared with both members and a note of each person's.
  void share(const std::vector<std::string>& o2_env = {}) {
    o_ = person("o", kStill);
    m_ = person("m", kStill);
    r_ = person("l", kStill);
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    write(o1(), "# Harbour\n\nfrom o1\n");
    ASSERT_EQ(o1().sync()["state"], "idle");
    std::vector<std::string> env = kStill;
    env.insert(env.end(), o2_env.begin(), o2_env.end());
    x_.device = join_device(o_, "o2", env);
    ASSERT_TRUE(x_.device);
    json listed = o2().ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    vault2_ = listed[0]["vault_id"];
    o2().ok("vault-unlock|unlock", {{"vaultId", vault2_}, {"password", kPassword}});
    o2().ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    for (Person* p : {&m_, &r_}) {
      json to = invite(o1(), p->code);
      ASSERT_TRUE(to.contains("ok")) << to.dump();
      fingerprints_[p] = to["ok"]["member_fingerprint_hex"];
      ASSERT_EQ(o1().sync()["state"], "idle");
      json accepted = accept(*p, p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
      ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    }
    write(m(), "# Nets\n\nfrom m\n");
    write(l(), "# Rope\n\nfrom l\n");
    write(o2(), "# Tide\n\nfrom o2\n");
    settle({&o1(), &o2(), &m(), &l()});
  }
  void write(Device& d, const std::string& text) { notes_[d.create(text)] = text; }
  // The invite for M's further device, as `d` lists it.
  std::string fresh_invite(Device& d) {
    std::string id;
    for (const auto& i : d.ok("sync|sync_person_list_invites"))
      if (i["claimed"] == false) id = i["invite_id_hex"];
    return id;
  }
  // M's further device joins by the fresh invite it lists, at `epoch`,
  // syncs and reads every note written so far.
  void joins_and_reads_every_note(Device& m2, uint64_t epoch) {
    const std::string invite_id = fresh_invite(m2);
    ASSERT_EQ(invite_id.size(), 32u);
    json joined = join(m2, invite_id);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(joined["ok"]["group_key_epoch"], epoch);
    EXPECT_EQ(m2.sync(), json({{"state", "idle"}}));
    for (const auto& [id, text] : notes_) EXPECT_EQ(m2.read(id), text) << "m2 " << id;
  }
  json join(Device& d, const std::string& invite_id) {
    return d.call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id},
                                                  {"vaultAccountHashHex", ns_},
                                                  {"phrase", m_.phrase},
                                                  {"password", kMemberPassword}});
  }
  void remove_l(Device& by) {
    json removed = by.call("sync|sync_remove_member", {{"memberFingerprintHex", fingerprints_[&r_]}});
    ASSERT_EQ(removed, json({{"ok", nullptr}})) << removed.dump();
  }
  std::string served_meta() {
    json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
    json account = state.is_object() && state.contains("accounts") ? state["accounts"].value(ns_, json()) : json();
    if (!account.is_object() || !account.contains("vault_meta_b64")) return "";
    auto bytes = base64_decode_strict(account["vault_meta_b64"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  // Rounds of cycles until one changes nothing and every device holds the
  // same notes; every cycle answers idle.
  void settle(const std::vector<Device*>& devices) {
    for (int round = 0; round < 6; ++round) {
      std::vector<std::map<std::string, std::string>> before, after;
      for (Device* d : devices) before.push_back(snapshot(*d));
      for (Device* d : devices) EXPECT_EQ(d->sync()["state"], "idle") << "round " << round;
      for (Device* d : devices) after.push_back(snapshot(*d));
      bool same = before == after;
      for (const auto& s : after) same = same && s == after.front();
      if (round > 0 && same) return;
    }
    ADD_FAILURE() << "the devices did not come to agree";
  }

  std::string vault_, vault2_, ns_;
  std::map<Person*, std::string> fingerprints_;
  std::map<std::string, std::string> notes_;
};

class MemberDeviceAfterRemoval : public RemovalAndFurtherDevice, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(MemberDeviceAfterRemoval, TheFurtherDeviceJoinsOpensEveryNoteAndSyncsBothWays) {
  const JoinCase& c = GetParam();
  share();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = epoch_of(o1().vault(vault_));
  ASSERT_GT(epoch, 0u);
  auto m2 = join_device(m_, "m2", kStill);

  // Who invites M's further device, and when.
  Device& remover = c.inviter == Inviter::BehindRemover ? o2() : o1();
  Device& inviter = o1();
  if (c.copy_no_key_opens) {
    const fs::path conflicts = (&remover == &o1() ? o1().vault(vault_) : o2().vault(vault2_)) / "conflicts";
    fs::create_directories(conflicts);
    std::ofstream(conflicts / "01a2d3654f4a7de6abcc0ed546b7b88f.zuv", std::ios::binary) << std::string(240, 'z');
  }
  if (c.inviter == Inviter::BeforeRemoval) {
    ASSERT_TRUE(invite(inviter, m_.code).contains("ok"));
    remove_l(o2());
  } else {
    remove_l(remover);
    ASSERT_FALSE(HasFatalFailure());
    json to = invite(inviter, m_.code);
    ASSERT_TRUE(to.contains("ok")) << to.dump();
  }
  ASSERT_FALSE(HasFatalFailure());
  // However the invite was made, the server keeps the rotation's keys.
  EXPECT_EQ(epoch_in(served_meta()), epoch + 1);

  joins_and_reads_every_note(*m2, epoch + 1);
  ASSERT_FALSE(HasFatalFailure());

  const std::string anchor = "# Anchor\n\nfrom m2\n";
  const std::string anchor_id = m2->create(anchor);
  notes_[anchor_id] = anchor;
  write(m(), "# Beacon\n\nfrom m after the removal\n");
  settle({&o1(), &o2(), &m(), m2.get()});
  for (Device* d : {&o1(), &o2(), &m(), m2.get()})
    for (const auto& [id, text] : notes_) EXPECT_EQ(d->read(id), text) << id;
  EXPECT_EQ(epoch_in(served_meta()), epoch + 1);
  EXPECT_EQ(epoch_of(o1().vault(vault_)), epoch + 1);
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), epoch + 1);
  // L is out: what the others write after the removal never reaches it.
  l().sync();
  EXPECT_EQ(l().read(anchor_id), "");
}

const JoinCase kJoinCases[] = {
    {"InvitedByTheDeviceThatRemoved", Inviter::Remover},
    {"InvitedByAnOwnerDeviceThatHasNotSyncedSinceTheRemoval", Inviter::BehindRemover},
    {"InvitedBeforeTheRemovalAndClaimedAfterIt", Inviter::BeforeRemoval},
    {"RemovedByADeviceHoldingACopyNoKeyOpens", Inviter::Remover, true},
};

INSTANTIATE_TEST_SUITE_P(Inviters, MemberDeviceAfterRemoval, ::testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// O's device o2 makes the invite while its own cycle takes the removal's
// rotation, held where the new vault.meta is written and the new keys are
// not yet in use. The invite waits for the cycle and goes out at the new
// epoch; o2's record stays the rotation's.
class InviteDuringAdoption : public RemovalAndFurtherDevice {
 protected:
  static json async_line(const std::string& cmd, const json& args, const std::string& tag) {
    return json{{"cmd", "plugin:" + cmd}, {"args", args}, {"window", "main"}, {"async", tag}};
  }
  // Opens the adoption's gate and takes the answers of o2's two
  // asynchronous requests, by their tags.
  std::map<std::string, json> open_gate_and_take_answers(const fs::path& gate) {
    std::ofstream(gate) << "open\n";
    std::map<std::string, json> answers;
    while (answers.size() < 2) {
      json line = o2().receive();
      if (!line.contains("async")) {
        ADD_FAILURE() << line.dump();
        break;
      }
      answers[line["async"]] = line;
    }
    return answers;
  }
};

TEST_F(InviteDuringAdoption, TheInviteWaitsForTheCycleAndGoesOutAtTheNewEpoch) {
  const fs::path gate = dir_ / "adoption-gate";
  share({"ZUVO_TEST_REMOVAL_STOP=hold:vault.meta:" + gate.string()});
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = epoch_of(o1().vault(vault_));
  auto m2 = join_device(m_, "m2", kStill);
  remove_l(o1());
  ASSERT_FALSE(HasFatalFailure());

  o2().post_line(async_line("sync|sync_now", json::object(), "cycle"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(gate.string() + ".held"); })) << "o2's cycle took no rotation";
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), epoch + 1);
  o2().post_line(async_line("sync|sync_person_create_invite",
                            {{"recipientCode", m_.code}, {"vaultLabel", "shared"}, {"createdAtSecs", 1700000000}},
                            "invite"));
  // An invite that does not wait answers while the cycle is held.
  ASSERT_TRUE(wait_for([&] {
    return o2().answer_waiting(0) || test_scratch::read_log(dir_ / "o2").find("invite_waits_for_cycle") != std::string::npos;
  }));
  std::map<std::string, json> answers = open_gate_and_take_answers(gate);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers["invite"].contains("ok")) << answers["invite"].dump();
  EXPECT_EQ(answers["cycle"].value("ok", json()), json({{"state", "idle"}})) << answers["cycle"].dump();
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), epoch + 1);
  EXPECT_EQ(o2().sync()["state"], "idle");
  EXPECT_EQ(epoch_in(served_meta()), epoch + 1);

  joins_and_reads_every_note(*m2, epoch + 1);
  ASSERT_FALSE(HasFatalFailure());
  settle({&o1(), &o2(), &m(), m2.get()});
  EXPECT_EQ(epoch_of(o1().vault(vault_)), epoch + 1);
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), epoch + 1);
}

// A backup made on o2 while its cycle re-seals the stores for the new epoch
// waits for the re-seal, so the container holds the stores of one epoch.
TEST_F(InviteDuringAdoption, ABackupMadeMeanwhileWaitsForTheReseal) {
  const fs::path gate = dir_ / "adoption-gate";
  share({"ZUVO_TEST_REMOVAL_STOP=hold:vault.meta:" + gate.string()});
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = epoch_of(o1().vault(vault_));
  remove_l(o1());
  ASSERT_FALSE(HasFatalFailure());

  o2().post_line(async_line("sync|sync_now", json::object(), "cycle"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(gate.string() + ".held"); })) << "o2's cycle took no rotation";
  const fs::path backup = dir_ / "during-the-reseal.zuvo-backup";
  o2().post_line(async_line("backup|vault_export_backup", {{"vaultId", vault2_}, {"destination", backup.string()}},
                            "backup"));
  ASSERT_TRUE(wait_for([&] {
    return o2().answer_waiting(0) ||
           test_scratch::read_log(dir_ / "o2").find("backup_waits_for_reseal") != std::string::npos;
  }));
  EXPECT_FALSE(o2().answer_waiting(0)) << "the backup answered while the stores were re-sealed";
  std::map<std::string, json> answers = open_gate_and_take_answers(gate);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers["backup"].contains("ok")) << answers["backup"].dump();
  EXPECT_EQ(answers["cycle"].value("ok", json()), json({{"state", "idle"}})) << answers["cycle"].dump();
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), epoch + 1);
}

// Invites of O's device o2 to a person N, who is not yet a member.
class OtherOwnerDeviceInvites : public RemovalAndFurtherDevice {
 protected:
  void TearDown() override {
    n_.device.reset();
    RemovalAndFurtherDevice::TearDown();
  }
  std::string device_id(const std::string& name) const {
    std::string id = json::parse(file_text(person_auth_file(name))).value("device_id_hex", "");
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }
  uint64_t last_seq() const {
    server_->settle_log();
    return server_->control(sync::HttpMethod::Get, "/log?since=0").value("last_seq", uint64_t{0});
  }
  // Whether the device `id` pulled after the log entry `since`.
  bool pulled_since(const std::string& id, uint64_t since) const {
    const json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    for (const json& e : log.value("requests", json::array()))
      if (e.value("seq", uint64_t{0}) > since && e.value("token_device", "") == id &&
          e.value("target", "").starts_with("/sync/pull"))
        return true;
    return false;
  }
  // The person ids of the live rows of `d`'s roster, by the fingerprints
  // `persons` maps to them; a row of a fingerprint not among them as itself.
  static std::set<std::string> roster_persons(Device& d, const std::map<std::string, std::string>& persons) {
    std::set<std::string> out;
    for (const json& row : d.ok("sync|sync_list_roster").value("members", json::array())) {
      const std::string fp = row.value("fingerprint_hex", "");
      out.insert(persons.contains(fp) ? persons.at(fp) : fp);
    }
    return out;
  }
  std::set<std::string> server_members() const {
    std::set<std::string> out;
    const json account = server_->control(sync::HttpMethod::Get, "/account/" + ns_);
    const json members = account.is_object() ? account.value("members", json::object()) : json::object();
    for (const auto& [person, role] : members.items()) out.insert(person);
    return out;
  }
  // N accepts at once, at `epoch`, and reads every note; then every device
  // syncs idle, and the owner devices' rosters and the server's member
  // list name the same persons, `removed` not among them.
  void accepted_and_agreed(const json& invited, uint64_t epoch, Person* removed) {
    const std::string invite_id = n_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
    json joined = accept(n_, invite_id, o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(joined["ok"]["group_key_epoch"], epoch);
    Device& n = *n_.device;
    EXPECT_EQ(n.sync()["state"], "idle");
    for (const auto& [id, text] : notes_) EXPECT_EQ(n.read(id), text) << "n " << id;
    write(n, "# Keel\n\nfrom n\n");
    settle({&o1(), &o2(), &m(), &n});
    for (Device* d : {&o1(), &o2(), &m(), &n})
      for (const auto& [id, text] : notes_) EXPECT_EQ(d->read(id), text) << id;

    const std::map<std::string, std::string> persons = {
        {invited["ok"]["owner_fingerprint_hex"].get<std::string>(), o_.person_id},
        {fingerprints_[&m_], m_.person_id},
        {fingerprints_[&r_], r_.person_id},
        {invited["ok"]["member_fingerprint_hex"].get<std::string>(), n_.person_id}};
    const std::set<std::string> named = server_members();
    EXPECT_TRUE(named.contains(n_.person_id));
    EXPECT_EQ(named.contains(r_.person_id), removed != &r_);
    for (Device* d : {&o1(), &o2()}) EXPECT_EQ(roster_persons(*d, persons), named);
  }
  Person n_;
};

// o2 runs its own loop on its real clock and no pokes reach it, so it
// cycles only on its period; o2 invites N just after one of its cycles,
// once o1 removed L (a rotation o2 has not taken), or with the roster on
// the server as o1 last signed it. The invite takes the rotation first and
// goes out at the server's epoch, with its roster on the server.
struct InviteCase {
  const char* name;
  bool removal_first;  // o1 removes L before the invite
};

void PrintTo(const InviteCase& c, std::ostream* os) { *os << c.name; }

class InviteOnTheOtherOwnerDevice : public OtherOwnerDeviceInvites, public ::testing::WithParamInterface<InviteCase> {};

TEST_P(InviteOnTheOtherOwnerDevice, TheInvitedPersonAcceptsAtOnceAndTheRostersAndTheServerAgree) {
  const bool removal = GetParam().removal_first;
  share();
  ASSERT_FALSE(HasFatalFailure());
  n_ = person("n", kStill);
  const uint64_t epoch = epoch_of(o2().vault(vault2_));
  ASSERT_GT(epoch, 0u);

  server_->fault({{"path", "/sync/poke"}, {"count", -1}, {"status", 503}});
  x_.device.reset();
  x_.device = std::make_unique<Device>(dir_ / "o2", kCheap);
  const uint64_t before_start = last_seq();
  o2().ok("vault-unlock|unlock", {{"vaultId", vault2_}, {"password", kPassword}});
  if (o2().ok("sync|sync_person_status")["identity_unlocked"] != true)
    o2().ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  // The first cycle of o2's loop, and its end: the next is a period away.
  const std::string o2_id = device_id("o2");
  ASSERT_TRUE(wait_for([&] { return pulled_since(o2_id, before_start); })) << "o2's loop never cycled";
  EXPECT_EQ(o2().settled_status()["state"], "idle");

  const uint64_t served = removal ? epoch + 1 : epoch;
  if (removal) {
    remove_l(o1());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(epoch_in(served_meta()), served);
    ASSERT_EQ(epoch_of(o2().vault(vault2_)), epoch) << "o2's loop took the rotation before the invite";
  }
  json to = invite(o2(), n_.code);
  ASSERT_TRUE(to.contains("ok")) << to.dump();
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), served);
  EXPECT_EQ(epoch_in(served_meta()), served);

  accepted_and_agreed(to, served, removal ? &r_ : nullptr);
}

const InviteCase kInviteCases[] = {
    {"AfterARemovalItHasNotTaken", true},
    {"OverTheRosterTheOtherDeviceSigned", false},
};

INSTANTIATE_TEST_SUITE_P(Inviters, InviteOnTheOtherOwnerDevice, ::testing::ValuesIn(kInviteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// o2 cannot take o1's rotation (the server fails its pulls): its invite is
// refused with the cause in its log, and writes and sends nothing. Once o2
// can sync again, the invite is made and accepted.
TEST_F(OtherOwnerDeviceInvites, AnInviteThatCannotTakeTheRotationFirstIsRefusedAndWritesNothing) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  n_ = person("n", kStill);
  const uint64_t epoch = epoch_of(o2().vault(vault2_));
  remove_l(o1());
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = file_text(o2().vault(vault2_) / "vault.meta");

  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"count", -1}, {"status", 500}});
  json refused = invite(o2(), n_.code);
  EXPECT_EQ(kind(refused), "Transport") << refused.dump();
  EXPECT_EQ(file_text(o2().vault(vault2_) / "vault.meta"), before);
  EXPECT_NE(test_scratch::read_log(dir_ / "o2").find("invite_behind_rotation"), std::string::npos);
  EXPECT_EQ(n_.device->ok("sync|sync_person_list_invites"), json::array());
  server_->clear_faults();

  json to = invite(o2(), n_.code);
  ASSERT_TRUE(to.contains("ok")) << to.dump();
  EXPECT_EQ(epoch_of(o2().vault(vault2_)), epoch + 1);
  accepted_and_agreed(to, epoch + 1, &r_);
}

}  // namespace
}  // namespace zuvo::sharing_test
