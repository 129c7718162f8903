// Enrolment, joining and a person's further device cut part-way through,
// with the real programs: the device killed while the server holds back an
// answer it has committed, an answer lost after the commit, a server error.
// One retry completes what the cut began: the account holds every note and
// vault.meta, one device for each device that enrolled or joined, and each
// device one vault. A login refused outright leaves the device as it was,
// and a join retried after the password changed elsewhere takes the new one,
// also where the vault was re-keyed there too, while one retried after a
// change made in its own container keeps that change.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/synccycle/two_devices.h"
#include "protocol/base64.h"
#include "protocol/hex.h"

namespace zuvo::enrol_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::Device;
using synccycle_test::kPassword;

// Where a request is cut: the fault rule on it, and either the kill (the
// rule holds the answer back; the device dies once `until` holds) or the
// kind the cut command answers (any failure when empty: an answer lost on
// a kept-alive connection is asked for again on a fresh one, and the
// server then refuses the spent login).
enum class Until { RuleHit, DeviceAdded, MetaHeld };
struct Cut {
  const char* name;
  json rule;
  bool kill = false;
  Until until = Until::RuleHit;
  std::string kind;  // when not killed
  bool auto_approve = false;
};

std::string cut_name(const ::testing::TestParamInfo<Cut>& info) { return info.param.name; }
void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string kind_of(const json& answer) {
  return answer.contains("error") ? answer["error"].value("kind", "") : std::string();
}

class Cuts : public ::testing::TestWithParam<Cut> {
 protected:
  void SetUp() override {
    if (!synccycle_test::have("dbus-run-session") || !synccycle_test::have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("enrol-cuts");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    fs::create_directories(dir_ / "server-data");
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    server_.reset();
    if (HasFailure()) std::cerr << "kept " << dir_ << "\n";
    else if (!dir_.empty()) headless_test::remove_root(dir_);
  }

  // A's vault with a few notes, unlocked, its endpoint set; not enrolled.
  void make_a(std::vector<std::string> env = {}) {
    a_ = std::make_unique<Device>(dir_ / "a", std::move(env));
    json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
    number_ = ticket["account_number"];
    for (const auto& w : ticket["phrase"]) phrase_ += (phrase_.empty() ? "" : " ") + w.get<std::string>();
    id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    for (int i = 0; i < 5; ++i) a_->create("# Note " + std::to_string(i) + "\n\nwritten before the enrolment\n");
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    account_ = hex_lower(parse_account_number(number_)->hash.span());
  }
  json enrol_a() {
    return a_->call("sync|sync_enroll",
                    {{"accountNumber", number_}, {"credential", kPassword}, {"credentialKind", "password"}});
  }
  json join_args() const {
    return {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}};
  }

  json account() const { return server_->control(sync::HttpMethod::Get, "/account/" + account_); }
  size_t server_devices() const {
    json a = account();
    return a.is_object() && a.contains("devices") ? a["devices"].size() : 0;
  }
  bool rule_hit() const {
    json rules = server_->control(sync::HttpMethod::Get, "/faults");
    return rules.is_object() && !rules["rules"].empty() && rules["rules"][0].value("hits", 0) > 0;
  }
  size_t vaults_on(const std::string& name) const {
    const fs::path dir = dir_ / name / "data" / "quvant.desktop" / "vaults";
    size_t n = 0;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) n += e.is_directory();
    return n;
  }

  // Puts the cut's rule on the server and runs `command` on `d` through it:
  // killed at its moment and started again (its clock standing still, so
  // only the retry acts), or answered with the cut's kind.
  void cut(std::unique_ptr<Device>& d, const char* name, const std::string& command, const json& args,
           size_t devices_before, std::vector<std::string> env = {}) {
    const Cut& c = GetParam();
    server_->fault(c.rule);
    if (c.kill) {
      d->post(command, args);
      ASSERT_TRUE(wait_until([&] {
        if (!rule_hit()) return false;
        if (c.until == Until::DeviceAdded) return server_devices() > devices_before;
        if (c.until == Until::MetaHeld) return account().value("vault_meta_b64", json()).is_string();
        return true;
      })) << "the cut request never reached the server";
      ASSERT_TRUE(d->kill9());
      d.reset();
      env.push_back("ZUVO_TEST_CLOCK=manual");
      d = std::make_unique<Device>(dir_ / name, std::move(env));
    } else {
      const json answer = d->call(command, args);
      EXPECT_TRUE(answer.contains("error")) << answer.dump();
      if (!c.kind.empty()) {
        EXPECT_EQ(kind_of(answer), c.kind);
      }
    }
    server_->clear_faults();
  }

  // A device B joins the account A holds (A approving it when the server
  // does not), syncs and reads every note of A's; the server then lists A
  // and B and nothing else, and each device holds one vault.
  void b_joins_and_reads_all(const json& joined) {
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    const std::string id_b = joined["ok"]["vault_id"], device_b = joined["ok"]["device_id_hex"];
    if (joined["ok"]["pending"] == true) a_->ok("sync|sync_approve_device", {{"deviceIdHex", device_b}});
    EXPECT_EQ(b_->sync()["state"], "idle");
    const auto ids = a_->ids();
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(b_->ids(), ids);
    for (const auto& id : ids) EXPECT_EQ(b_->read(id), a_->read(id)) << id;
    json listed = a_->ok("sync|sync_list_devices");
    EXPECT_EQ(listed.size(), 2u) << listed.dump();
    bool b_listed = false;
    for (const auto& d : listed) b_listed = b_listed || (d["device_id_hex"] == device_b && d["approved"] == true);
    EXPECT_TRUE(b_listed) << listed.dump();
    EXPECT_EQ(server_devices(), 2u) << account().dump();
    EXPECT_EQ(vaults_on("a"), 1u);
    EXPECT_EQ(vaults_on("b"), 1u);
    EXPECT_EQ(b_->ok("vault-unlock|vault_list").size(), 1u);
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Device> a_, b_;
  std::string number_, id_a_, account_, phrase_;
};

// ---- enrolment

class EnrolCut : public Cuts {};

// A's clock stands still from the start: the identity the enrolment
// records before its login is enough for A's own loop to log in under it,
// and that login could meet the cut meant for the command's.
TEST_P(EnrolCut, OneRetryEnrolsTheVaultWithEveryNoteUnderOneDevice) {
  make_a({"ZUVO_TEST_CLOCK=manual"});
  ASSERT_FALSE(HasFatalFailure());
  cut(a_, "a", "sync|sync_enroll",
      {{"accountNumber", number_}, {"credential", kPassword}, {"credentialKind", "password"}}, 0);
  ASSERT_FALSE(HasFatalFailure());
  if (GetParam().kill) a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});

  json again = enrol_a();
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["approved"], true);
  EXPECT_EQ(server_devices(), 1u) << account().dump();
  // The notes written before the enrolment go out with the next cycle (the
  // device's clock stands still), and only then does the status say
  // nothing waits.
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->settled_status()["state"], "idle");
  // The server holds this vault's vault.meta, byte for byte.
  json held = account();
  ASSERT_TRUE(held.value("vault_meta_b64", json()).is_string()) << held.dump();
  auto meta = base64_decode_strict(held["vault_meta_b64"].get<std::string>());
  ASSERT_TRUE(meta);
  EXPECT_EQ(std::string(meta->begin(), meta->end()), sync_test::read_text(a_->vault(id_a_) / "vault.meta"));

  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_}, {"auto_approve", true}});
  b_ = std::make_unique<Device>(dir_ / "b");
  b_joins_and_reads_all(b_->call("sync|sync_join_account", join_args()));
}

constexpr int kHeld = 60000;

INSTANTIATE_TEST_SUITE_P(
    Cuts, EnrolCut,
    ::testing::Values(
        Cut{"KilledWhileTheLoginAnswerIsHeld",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"delay_ms", kHeld}}, true, Until::DeviceAdded, ""},
        Cut{"LoginAnswerLostAfterCommit",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"drop", "after_commit"}}, false, Until::RuleHit, ""},
        Cut{"LoginAnsweredWithAServerErrorAfterCommit",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"status", 500}, {"after_commit", true}}, false,
            Until::RuleHit, "Transport"},
        Cut{"KilledWhileTheVaultMetaUploadAnswerIsHeld",
            {{"method", "PUT"}, {"path", "/vault.meta"}, {"delay_ms", kHeld}}, true, Until::MetaHeld, ""},
        Cut{"VaultMetaUploadRefusedWithAServerError",
            {{"method", "PUT"}, {"path", "/vault.meta"}, {"status", 500}}, false, Until::RuleHit, "Transport"}),
    cut_name);

// ---- refusals

// A login the server refuses outright, unlike a cut one, leaves nothing to
// retry: the device is left as it was before the command.
class Refusal : public Cuts {
 protected:
  struct Case {
    const char* name;
    json settings;
    const char* kind;
  };
  static std::vector<Case> cases() {
    return {{"frozen account", {{"frozen", true}}, "AccountFrozen"},
            {"no device left", {{"max_devices", 0}}, "DeviceLimitReached"}};
  }
  void refuse_on(const std::string& account, const Case& c) {
    json settings = {{"account_hash_hex", account}, {"frozen", false}, {"max_devices", 16}};
    settings.update(c.settings);
    server_->control(sync::HttpMethod::Post, "/account", settings);
  }
  void accept_on(const std::string& account) {
    server_->control(sync::HttpMethod::Post, "/account",
                     {{"account_hash_hex", account}, {"frozen", false}, {"max_devices", 16}});
  }
};

// The vault stays not enrolled, with no device recorded for a cycle to log
// in as; once the account takes devices, the same command enrols it.
TEST_F(Refusal, ARefusedEnrolmentLeavesTheVaultNotEnrolled) {
  make_a();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path state_file = a_->vault(id_a_) / "sync-state.json";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    refuse_on(account_, c);
    EXPECT_EQ(kind_of(enrol_a()), c.kind);
    const json state = fs::exists(state_file) ? json::parse(sync_test::read_text(state_file)) : json::object();
    EXPECT_FALSE(state.contains("device_id_hex") && !state["device_id_hex"].is_null()) << state.dump();
    EXPECT_EQ(a_->ok("sync|sync_status")["state"], "not_enrolled");
    EXPECT_EQ(a_->sync()["state"], "not_enrolled");
    EXPECT_EQ(server_devices(), 0u) << account().dump();
  }
  accept_on(account_);
  json enrolled = enrol_a();
  ASSERT_TRUE(enrolled.contains("ok")) << enrolled.dump();
  EXPECT_EQ(enrolled["ok"]["approved"], true);
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(server_devices(), 1u) << account().dump();
}

// A device registered for one person, asked to register another whose
// account refuses it, keeps the first person's sign-in record (token and
// device credential) byte for byte. The device's key pair file is gone, as
// only then can another phrase be registered here.
TEST_F(Refusal, ARefusedRegistrationKeepsTheEarlierPersonsRecord) {
  const std::vector<std::string> cheap = {"ZUVO_TEST_PERSON_KDF=cheap"};
  a_ = std::make_unique<Device>(dir_ / "a", cheap);
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  const std::string first = a_->ok("sync|sync_person_setup").value("phrase", "");
  ASSERT_EQ(a_->ok("sync|sync_person_register", {{"phrase", first}})["approved"], true);
  b_ = std::make_unique<Device>(dir_ / "b", cheap);
  const json other = b_->ok("sync|sync_person_setup");
  const fs::path account_dir = dir_ / "a" / "data" / "quvant.desktop";
  const std::string record = sync_test::read_text(account_dir / "person-auth.json");
  ASSERT_FALSE(json::parse(record).value("token_hex", "").empty()) << record;
  fs::remove(account_dir / "person_keypair.sealed");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    refuse_on(other.value("person_id_hex", ""), c);
    EXPECT_EQ(kind_of(a_->call("sync|sync_person_register", {{"phrase", other.value("phrase", "")}})), c.kind);
    EXPECT_EQ(sync_test::read_text(account_dir / "person-auth.json"), record);
  }
}

// A join refused at its login leaves the new device with no identity for
// a cycle to log in as (its endpoint set beforehand, so the status tells
// pending from not enrolled); once the account takes devices, the same join
// completes in the container the refused ones left.
TEST_F(Refusal, ARefusedJoinLeavesTheNewDeviceNotEnrolled) {
  make_a();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(enrol_a()["ok"]["approved"], true);
  EXPECT_EQ(a_->sync()["state"], "idle");
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    refuse_on(account_, c);
    EXPECT_EQ(kind_of(b_->call("sync|sync_join_account", join_args())), c.kind);
    ASSERT_EQ(vaults_on("b"), 1u);
    const std::string id = b_->ok("vault-unlock|vault_active_id");
    const json state = json::parse(sync_test::read_text(b_->vault(id) / "sync-state.json"));
    EXPECT_FALSE(state.contains("device_id_hex") && !state["device_id_hex"].is_null()) << state.dump();
    EXPECT_EQ(b_->ok("sync|sync_status")["state"], "not_enrolled");
    EXPECT_EQ(b_->sync()["state"], "not_enrolled");
    EXPECT_EQ(server_devices(), 1u) << account().dump();
  }
  accept_on(account_);
  b_joins_and_reads_all(b_->call("sync|sync_join_account", join_args()));
}

// The password changes on A between a join's first attempt and its retry,
// which runs in the container the first left: the new password joins, and
// that container holds the server's vault.meta. The first attempt is
// refused at its login or fails at its registration, before any login; the
// retry comes from the same run, whose vault is still open, or from a new
// one.
TEST_F(Refusal, AJoinRetriedAfterThePasswordChangedElsewhereTakesTheNewPassword) {
  struct Retry {
    const char* name;
    bool refused;
    bool restart;
  };
  const Retry retries[] = {{"refused, same run", true, false},
                           {"refused, new run", true, true},
                           {"registration failed, new run", false, true}};
  make_a();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(enrol_a()["ok"]["approved"], true);
  // A cycle first, so A's vault.meta has a baseline the changes move from.
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_}, {"auto_approve", true}});
  const fs::path meta_a = a_->vault(id_a_) / "vault.meta";
  auto served_meta = [&] {
    auto meta = base64_decode_strict(account().value("vault_meta_b64", ""));
    return meta ? std::string(meta->begin(), meta->end()) : std::string();
  };
  std::string password = kPassword;
  int n = 0;
  for (const Retry& r : retries) {
    SCOPED_TRACE(r.name);
    const std::string name = "b" + std::to_string(n++);
    auto d = std::make_unique<Device>(dir_ / name);
    json args = join_args();
    args["password"] = password;
    if (r.refused)
      refuse_on(account_, cases()[0]);
    else
      server_->fault({{"method", "POST"}, {"path", "/auth/register"}, {"status", 500}});
    EXPECT_TRUE(d->call("sync|sync_join_account", args).contains("error"));
    server_->clear_faults();
    accept_on(account_);
    ASSERT_EQ(vaults_on(name), 1u);

    const std::string next = "changed on a for " + name, before = sync_test::read_text(meta_a);
    a_->ok("vault-change-password|change_password", {{"currentPassword", password}, {"newPassword", next}});
    password = next;
    EXPECT_EQ(a_->sync()["state"], "idle");
    ASSERT_NE(sync_test::read_text(meta_a), before);
    ASSERT_EQ(served_meta(), sync_test::read_text(meta_a));
    if (r.restart) {
      d.reset();
      d = std::make_unique<Device>(dir_ / name);
    }

    args["password"] = password;
    json joined = d->call("sync|sync_join_account", args);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(vaults_on(name), 1u);
    const std::string id = joined["ok"]["vault_id"];
    EXPECT_EQ(sync_test::read_text(d->vault(id) / "vault.meta"), sync_test::read_text(meta_a));
    EXPECT_EQ(d->sync()["state"], "idle");
    EXPECT_EQ(d->ids(), a_->ids());
  }
}

// The same when A also re-keyed the vault between the two attempts: made
// it shared (a record of the next generation), or removed a member of the
// shared vault (the items key wrapped anew). The container holds no change
// of its own, so it takes the server's record whole, as a fresh one would;
// a vault an earlier attempt of the same run opened is opened again under it.
// Each case has one device whose first attempt was refused at its login and
// one whose first attempt failed at its registration.
TEST_F(Refusal, AJoinRetriedAfterTheVaultWasReKeyedElsewhereTakesTheServersRecord) {
  const std::vector<std::string> cheap = {"ZUVO_TEST_PERSON_KDF=cheap"};
  struct Person {
    std::string phrase, code, id;
  };
  auto person_on = [](Device& d) {
    Person p;
    const json made = d.ok("sync|sync_person_setup");
    p.phrase = made.value("phrase", "");
    p.code = made.value("identity_code", "");
    p.id = made.value("person_id_hex", "");
    EXPECT_EQ(d.ok("sync|sync_person_register", {{"phrase", p.phrase}})["approved"], true);
    if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", p.phrase}});
    return p;
  };
  make_a(cheap);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(enrol_a()["ok"]["approved"], true);
  EXPECT_EQ(a_->sync()["state"], "idle");
  const Person owner = person_on(*a_);
  for (const std::string& hash : {account_, owner.id})
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", hash}, {"auto_approve", true}});
  std::unique_ptr<Device> m;
  std::string member_fp;

  struct Retry {
    const char* name;
    bool restart;
    std::function<void()> before, rekey;
  };
  const Retry retries[] = {
      {"made shared, new run", true, [] {},
       [&] {
         a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
         EXPECT_EQ(a_->sync()["state"], "idle");
       }},
      {"member removed, same run", false,
       [&] {
         m = std::make_unique<Device>(dir_ / "m", cheap);
         m->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
         const Person member = person_on(*m);
         const json invited = a_->call("sync|sync_person_create_invite", {{"recipientCode", member.code},
                                                                          {"vaultLabel", "shared"},
                                                                          {"createdAtSecs", 1700000000}});
         ASSERT_TRUE(invited.contains("ok")) << invited.dump();
         member_fp = invited["ok"].value("member_fingerprint_hex", "");
         EXPECT_EQ(a_->sync()["state"], "idle");
         const json accepted = m->call("sync|sync_person_accept_invite",
                                       {{"inviteIdHex", m->ok("sync|sync_person_list_invites")[0]["invite_id_hex"]},
                                        {"ownerCode", owner.code},
                                        {"phrase", member.phrase},
                                        {"password", "member password 12"}});
         ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
         EXPECT_EQ(m->sync()["state"], "idle");
       },
       [&] {
         ASSERT_EQ(a_->call("sync|sync_remove_member", {{"memberFingerprintHex", member_fp}}), json({{"ok", nullptr}}));
         EXPECT_EQ(a_->sync()["state"], "idle");
       }}};
  const fs::path meta_a = a_->vault(id_a_) / "vault.meta";
  auto served_meta = [&] {
    auto meta = base64_decode_strict(account().value("vault_meta_b64", ""));
    return meta ? std::string(meta->begin(), meta->end()) : std::string();
  };
  std::string password = kPassword;
  int n = 0;
  for (const Retry& r : retries) {
    SCOPED_TRACE(r.name);
    r.before();
    ASSERT_FALSE(HasFatalFailure());
    const std::string name = "b" + std::to_string(n++);
    std::map<std::string, std::unique_ptr<Device>> devices;
    json args = join_args();
    args["password"] = password;
    for (const bool refused : {true, false}) {
      const std::string device = name + (refused ? "-refused" : "-unregistered");
      auto& d = devices[device] = std::make_unique<Device>(dir_ / device, cheap);
      if (refused)
        refuse_on(account_, cases()[0]);
      else
        server_->fault({{"method", "POST"}, {"path", "/auth/register"}, {"status", 500}});
      const std::string first = kind_of(d->call("sync|sync_join_account", args));
      if (refused)
        EXPECT_EQ(first, cases()[0].kind);
      else
        EXPECT_FALSE(first.empty());
      server_->clear_faults();
      accept_on(account_);
      ASSERT_EQ(vaults_on(device), 1u);
    }

    const std::string before = sync_test::read_text(meta_a);
    r.rekey();
    ASSERT_FALSE(HasFatalFailure());
    const std::string next = "changed on a for " + name;
    a_->ok("vault-change-password|change_password", {{"currentPassword", password}, {"newPassword", next}});
    password = next;
    EXPECT_EQ(a_->sync()["state"], "idle");
    ASSERT_NE(sync_test::read_text(meta_a), before);
    ASSERT_EQ(served_meta(), sync_test::read_text(meta_a));

    args["password"] = password;
    for (auto& [device, d] : devices) {
      SCOPED_TRACE(device);
      if (r.restart) {
        d.reset();
        d = std::make_unique<Device>(dir_ / device, cheap);
      }
      json joined = d->call("sync|sync_join_account", args);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      EXPECT_EQ(vaults_on(device), 1u);
      const std::string id = joined["ok"]["vault_id"];
      EXPECT_EQ(sync_test::read_text(d->vault(id) / "vault.meta"), sync_test::read_text(meta_a));
      // A shared vault syncs on a device of its owner's person.
      d->ok("sync|sync_person_join_device",
            {{"personIdHex", owner.id}, {"endpointUrl", server_->plain_url()}, {"phrase", owner.phrase}});
      EXPECT_EQ(d->ok("sync|sync_person_claim_device")["approved"], true);
      if (d->ok("sync|sync_person_status")["identity_unlocked"] != true)
        d->ok("sync|sync_person_unlock", {{"phrase", owner.phrase}});
      EXPECT_EQ(d->sync()["state"], "idle");
      EXPECT_EQ(d->ids(), a_->ids());
      for (const auto& note : a_->ids()) EXPECT_EQ(d->read(note), a_->read(note)) << note;
    }
  }
}

// A join whose first attempt failed at its registration leaves the vault
// open in its container; the person changes its password there, or
// completes there the recovery that attempt began. The retry with the new
// password joins and keeps that change: the new password opens the vault,
// the old one does not, and the next cycle puts the record up.
TEST_F(Refusal, AJoinRetriedAfterAPasswordChangeInItsOwnContainerKeepsThatChange) {
  struct Change {
    const char* name;
    bool recovery;  // the first attempt used the phrase
    bool restart;
  };
  const Change changes[] = {{"password changed, same run", false, false},
                            {"password changed, new run", false, true},
                            {"recovery completed, same run", true, false}};
  make_a();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(phrase_.empty());
  ASSERT_EQ(enrol_a()["ok"]["approved"], true);
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_}, {"auto_approve", true}});
  auto served_meta = [&] {
    auto meta = base64_decode_strict(account().value("vault_meta_b64", ""));
    return meta ? std::string(meta->begin(), meta->end()) : std::string();
  };
  std::string password = kPassword;
  int n = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string name = "b" + std::to_string(n++), served = served_meta();
    auto d = std::make_unique<Device>(dir_ / name);
    json args = join_args();
    args["password"] = password;
    if (c.recovery) {
      args["password"] = phrase_;
      args["credentialKind"] = "recovery";
    }
    server_->fault({{"method", "POST"}, {"path", "/auth/register"}, {"status", 500}});
    EXPECT_TRUE(d->call("sync|sync_join_account", args).contains("error"));
    server_->clear_faults();
    ASSERT_EQ(vaults_on(name), 1u);
    std::string id;
    for (const auto& e : fs::directory_iterator(dir_ / name / "data" / "quvant.desktop" / "vaults"))
      if (e.is_directory()) id = e.path().filename().string();
    ASSERT_TRUE(sync_test::read_text(d->vault(id) / "vault.meta") == served);

    const std::string next = "changed on " + name;
    if (c.recovery)
      d->ok("vault-recover|complete_recovery", {{"vaultId", id}, {"newPassword", next}});
    else
      d->ok("vault-change-password|change_password", {{"currentPassword", password}, {"newPassword", next}});
    const std::string changed = sync_test::read_text(d->vault(id) / "vault.meta");
    ASSERT_NE(changed, served);
    if (c.restart) {
      d.reset();
      d = std::make_unique<Device>(dir_ / name);
    }

    args = join_args();
    args["password"] = next;
    json joined = d->call("sync|sync_join_account", args);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(joined["ok"]["vault_id"], id);
    EXPECT_EQ(vaults_on(name), 1u);
    EXPECT_TRUE(sync_test::read_text(d->vault(id) / "vault.meta") == changed) << "the server's record was taken";
    d->ok("vault-unlock|lock", {{"vaultId", id}});
    EXPECT_TRUE(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", password}}).contains("error"));
    d->ok("vault-unlock|unlock", {{"vaultId", id}, {"password", next}});
    password = next;
    EXPECT_EQ(d->sync()["state"], "idle");
    EXPECT_EQ(d->ids(), a_->ids());
    EXPECT_TRUE(served_meta() == changed) << "the change made here did not go up";
  }
}

// ---- joining

class JoinCut : public Cuts {};

TEST_P(JoinCut, OneRetryCompletesTheSameJoinInOneVault) {
  make_a();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(enrol_a()["ok"]["approved"], true);
  EXPECT_EQ(a_->sync()["state"], "idle");
  if (GetParam().auto_approve)
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_}, {"auto_approve", true}});

  b_ = std::make_unique<Device>(dir_ / "b");
  cut(b_, "b", "sync|sync_join_account", join_args(), 1);
  ASSERT_FALSE(HasFatalFailure());
  b_joins_and_reads_all(b_->call("sync|sync_join_account", join_args()));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, JoinCut,
    ::testing::Values(
        Cut{"KilledWhileTheLoginAnswerIsHeld",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"delay_ms", kHeld}}, true, Until::DeviceAdded, ""},
        Cut{"KilledWhileTheLoginAnswerIsHeldAutoApproved",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"delay_ms", kHeld}}, true, Until::DeviceAdded, "",
            true},
        Cut{"LoginAnswerLostAfterCommit",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"drop", "after_commit"}}, false, Until::RuleHit, ""},
        Cut{"LoginAnswerLostAfterCommitAutoApproved",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"drop", "after_commit"}}, false, Until::RuleHit, "",
            true},
        Cut{"KilledWhileTheRegistrationAnswerIsHeld",
            {{"method", "POST"}, {"path", "/auth/register"}, {"delay_ms", kHeld}}, true, Until::RuleHit, ""},
        Cut{"LoginStartRefusedWithAServerError",
            {{"method", "POST"}, {"path", "/auth/scram/init"}, {"status", 500}}, false, Until::RuleHit, "Transport"},
        Cut{"VaultMetaFetchRefusedWithAServerError",
            {{"method", "GET"}, {"path", "/vault.meta"}, {"bearer", false}, {"status", 500}}, false, Until::RuleHit,
            "Transport"}),
    cut_name);

// ---- a person's further device

const std::vector<std::string> kCheapPerson = {"ZUVO_TEST_PERSON_KDF=cheap"};

class PersonJoinCut : public Cuts {};

// A person set up on A with a vault of the person's; B joins the person
// through the cut, then once more: the person's account holds A and one
// device for B, which A approves, B claims, and B syncs the person's vault.
// Once removed, B joins again as a new device.
TEST_P(PersonJoinCut, OneRetryJoinsTheDeviceOnceAndItClaimsAndSyncs) {
  a_ = std::make_unique<Device>(dir_ / "a", kCheapPerson);
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  const json made = a_->ok("sync|sync_person_setup");
  const std::string phrase = made.value("phrase", ""), person = made.value("person_id_hex", "");
  ASSERT_EQ(a_->ok("sync|sync_person_register", {{"phrase", phrase}})["approved"], true);
  json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
  id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  a_->ok("sync|sync_person_unlock", {{"phrase", phrase}});
  const std::string note = a_->create("# Person\n\nwritten on the first device\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  account_ = person;  // the devices counted are the person's
  if (GetParam().auto_approve)
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", person}, {"auto_approve", true}});

  const json join = {{"personIdHex", person}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase}};
  b_ = std::make_unique<Device>(dir_ / "b", kCheapPerson);
  cut(b_, "b", "sync|sync_person_join_device", join, 1, kCheapPerson);
  ASSERT_FALSE(HasFatalFailure());
  json joined = b_->call("sync|sync_person_join_device", join);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  const std::string device_b =
      json::parse(sync_test::read_text(dir_ / "b" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
  EXPECT_EQ(server_devices(), 2u) << account().dump();
  json listed = a_->ok("sync|sync_list_devices");
  EXPECT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_NE(listed.dump().find(device_b), std::string::npos) << listed.dump();

  if (joined["ok"]["approved"] != true) a_->ok("sync|sync_approve_device", {{"deviceIdHex", device_b}});
  EXPECT_EQ(b_->ok("sync|sync_person_claim_device")["approved"], true);
  json vaults = b_->ok("sync|sync_person_list_vaults");
  ASSERT_EQ(vaults.size(), 1u) << vaults.dump();
  ASSERT_TRUE(vaults[0]["vault_id"].is_string()) << vaults.dump();
  b_->ok("vault-unlock|unlock", {{"vaultId", vaults[0]["vault_id"]}, {"password", kPassword}});
  b_->ok("sync|sync_person_unlock", {{"phrase", phrase}});
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(note), "# Person\n\nwritten on the first device\n");
  EXPECT_EQ(server_devices(), 2u) << account().dump();

  // Removed from the person's devices, B joins again: the server refuses
  // the recorded id, so B joins under a fresh one, without the old token.
  a_->ok("sync|sync_remove_device", {{"deviceIdHex", device_b}});
  json rejoined = b_->call("sync|sync_person_join_device", join);
  ASSERT_TRUE(rejoined.contains("ok")) << rejoined.dump();
  EXPECT_EQ(rejoined["ok"]["approved"], GetParam().auto_approve);
  const json auth = json::parse(sync_test::read_text(dir_ / "b" / "data" / "quvant.desktop" / "person-auth.json"));
  EXPECT_NE(auth["device_id_hex"], device_b);
  EXPECT_EQ(auth["token_hex"].get<std::string>().empty(), !GetParam().auto_approve);
  EXPECT_NE(account().dump().find(auth["device_id_hex"].get<std::string>()), std::string::npos) << account().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PersonJoinCut,
    ::testing::Values(
        Cut{"KilledWhileTheLoginAnswerIsHeld",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"delay_ms", kHeld}}, true, Until::DeviceAdded, ""},
        Cut{"LoginAnswerLostAfterCommitAutoApproved",
            {{"method", "POST"}, {"path", "/auth/scram/final"}, {"drop", "after_commit"}}, false, Until::RuleHit, "",
            true}),
    cut_name);

}  // namespace
}  // namespace zuvo::enrol_test
