// The person identity through zuvo_headless devices with their own folders
// and keyrings against zuvo_test_server: setup (the phrase shown once),
// registration, status and account number; a second device joining with
// the phrase, approved from the first and claiming its token; the person's
// vault listed and adopted there; spellings of one phrase; refusals; the
// lock with and without forgetting; the carrier of an owner-held vault.
// The person-phrase cost is the test build's cheap one here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/enrol/server_peer.h"
#include "core/person/person_vault.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::person_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::Device;
using synccycle_test::have;
using synccycle_test::kPassword;
using enrol_test::TestServer;

const std::vector<std::string> kCheap = {"ZUVO_TEST_PERSON_KDF=cheap"};
constexpr const char* kNoPerson =
    R"({"enrolled":false,"state":null,"identity_unlocked":false,"person_id_hex":null,"identity_code":null,)"
    R"("sealed_keypair_present":false})";
json device_result(const std::string& person, bool approved) {
  return json{{"person_id_hex", person}, {"approved", approved}};
}

std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> words_of(const std::string& phrase) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < phrase.size()) {
    size_t b = phrase.find(' ', a);
    if (b == std::string::npos) b = phrase.size();
    out.push_back(phrase.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

// The same phrase spelt otherwise: its first letter in full width (NFKD
// gives the ASCII letter back), the second word in capitals, tabs and runs
// of spaces between words and around the phrase.
std::string respelt(const std::string& phrase) {
  auto words = words_of(phrase);
  std::string first = words[0];
  char c = first[0];
  // U+FF41 + (c - 'a'): EF BD 81.. for a..o, EF BD 90.. for p..z.
  unsigned code = 0xFF41 + unsigned(c - 'a');
  std::string wide = {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
  words[0] = wide + first.substr(1);
  for (auto& ch : words[1]) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string out = " \t ";
  for (size_t i = 0; i < words.size(); ++i) out += words[i] + (i % 3 == 0 ? "  \t" : " ");
  return out + "\n";
}

class PersonDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("person-e2e");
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
  fs::path account(const std::string& name) const { return dir_ / name / "data" / "quvant.desktop"; }
  std::unique_ptr<Device> device(const std::string& name, std::vector<std::string> env = kCheap) {
    return std::make_unique<Device>(dir_ / name, std::move(env));
  }
  // A new person on A, registered with the server; answers the setup.
  json set_up_a() {
    a_ = device("a");
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json made = a_->ok("sync|sync_person_setup");
    phrase_ = made.value("phrase", "");
    person_ = made.value("person_id_hex", "");
    json registered = a_->ok("sync|sync_person_register", {{"phrase", phrase_}});
    EXPECT_EQ(registered["approved"], true) << registered.dump();
    EXPECT_EQ(registered["phrase"], nullptr);
    return made;
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Device> a_, b_;
  std::string phrase_, person_;
};

TEST_F(PersonDevices, SetupShowsThePhraseOnceAndRegistrationIsReported) {
  a_ = device("a");
  EXPECT_EQ(a_->ok("sync|sync_person_status"), json::parse(kNoPerson));
  EXPECT_EQ(a_->ok("sync|sync_person_account_number"), nullptr);
  // Registration before any endpoint: the key pair is made, then NotConfigured.
  json made = a_->ok("sync|sync_person_setup", {{"phrase", nullptr}});
  const std::string phrase = made["phrase"];
  EXPECT_EQ(words_of(phrase).size(), 24u) << phrase;
  EXPECT_EQ(made["approved"], false);
  const std::string person = made["person_id_hex"];
  EXPECT_EQ(person.size(), 32u);
  EXPECT_EQ(std::string(made["identity_code"]).rfind("ZUVO-PERSON-1:" + person + ":", 0), 0u);
  EXPECT_EQ(std::string(made["fingerprint_hex"]).size(), 64u);
  // The phrase exists only in that answer: no file holds it.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "a")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(file_text(entry.path()).find(words_of(phrase)[0] + " " + words_of(phrase)[1]), std::string::npos)
        << entry.path();
  }
  // A second setup without a phrase would replace the held identity.
  EXPECT_EQ(a_->call("sync|sync_person_setup")["error"].dump(), R"({"kind":"AlreadyHeldIdentity"})");

  json reserved = a_->ok("sync|sync_person_status");
  EXPECT_EQ(reserved["state"], "reserved");
  EXPECT_EQ(reserved["identity_unlocked"], true);
  EXPECT_EQ(reserved["person_id_hex"], person);
  EXPECT_EQ(reserved["identity_code"], made["identity_code"]);
  json number = a_->ok("sync|sync_person_account_number");
  ASSERT_TRUE(number.is_string());
  EXPECT_EQ(std::string(number).size(), 20u);

  EXPECT_EQ(a_->call("sync|sync_person_register", {{"phrase", phrase}})["error"].dump(), R"({"kind":"NotConfigured"})");
  EXPECT_EQ(a_->call("sync|sync_person_register", {{"phrase", " \t "}})["error"].dump(), R"({"kind":"BadRequest"})");
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  json registered = a_->ok("sync|sync_person_register", {{"phrase", phrase}});
  EXPECT_EQ(registered["approved"], true);
  EXPECT_EQ(registered["person_id_hex"], person);
  json enrolled = a_->ok("sync|sync_person_status");
  EXPECT_EQ(enrolled["state"], "enrolled");
  EXPECT_EQ(enrolled["enrolled"], true);
  EXPECT_EQ(a_->ok("sync|sync_person_account_number"), number);
  auto auth = json::parse(file_text(account("a") / "person-auth.json"));
  EXPECT_EQ(auth["person_id_hex"], person);
  EXPECT_EQ(auth["registered"], true);
  EXPECT_EQ(std::string(auth["token_hex"]).size(), 64u);
  EXPECT_EQ(std::string(auth["device_secret_hex"]).size(), 64u);
  EXPECT_EQ(auth["device_iterations"], 4096);
  // The server knows the person by its id, with this device's own credential.
  json stored = server_->control(sync::HttpMethod::Get, "/account/" + person);
  EXPECT_TRUE(stored.dump().find("dev:" + std::string(auth["device_id_hex"])) != std::string::npos) << stored.dump();
  std::string marker = file_text(account("a") / "person-identity-created");
  EXPECT_EQ(marker.size(), 13u);
  EXPECT_TRUE(std::all_of(marker.begin(), marker.end(), ::isdigit)) << marker;
}

TEST_F(PersonDevices, SpellingsOfOnePhraseAreOnePerson) {
  set_up_a();
  ASSERT_FALSE(phrase_.empty());
  const std::string other = respelt(phrase_);
  ASSERT_NE(other, phrase_);
  // Setup on a fresh device, and unlock there with yet another spelling.
  auto c = device("c");
  EXPECT_EQ(c->ok("sync|sync_person_setup", {{"phrase", other}})["person_id_hex"], person_);
  EXPECT_EQ(c->ok("sync|sync_person_unlock", {{"phrase", synccycle_test::upper(phrase_) + "  "}})["person_id_hex"],
            person_);
  // Join from a third device with the respelt phrase and an id typed in
  // capitals with spaces around it.
  b_ = device("b");
  json joined = b_->ok("sync|sync_person_join_device",
                       {{"personIdHex", "  " + synccycle_test::upper(person_) + " "},
                        {"endpointUrl", server_->plain_url()},
                        {"phrase", other}});
  EXPECT_EQ(joined, device_result(person_, false));
}

TEST_F(PersonDevices, ASecondDeviceJoinsIsApprovedClaimsAndAdoptsTheVault) {
  set_up_a();
  // A person-held vault made on A publishes under its namespace.
  json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
  const std::string id_a = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a}, {"password", kPassword}});
  std::string meta = file_text(a_->vault(id_a) / "vault.meta");
  ASSERT_EQ(meta.substr(0, 4), "ZUV8");
  a_->call("sync|sync_now");
  auto state_a = json::parse(file_text(a_->vault(id_a) / "sync-state.json"));
  ASSERT_TRUE(state_a["namespace_hex"].is_string()) << state_a.dump();
  const std::string ns = state_a["namespace_hex"];

  // B: a wrong person's phrase and a malformed id change nothing.
  b_ = device("b");
  auto other = device("other");
  const std::string stranger = other->ok("sync|sync_person_setup")["phrase"];
  EXPECT_EQ(b_->call("sync|sync_person_join_device",
                     {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", stranger}})["error"]
                .dump(),
            R"({"kind":"PersonMismatch"})");
  EXPECT_EQ(b_->call("sync|sync_person_join_device",
                     {{"personIdHex", person_.substr(1)}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}})
                ["error"].dump(),
            R"({"kind":"BadRequest"})");
  // An endpoint that cannot be reached is not stored.
  EXPECT_EQ(b_->call("sync|sync_person_join_device",
                     {{"personIdHex", person_}, {"endpointUrl", "http://127.0.0.1:1"}, {"phrase", phrase_}})["error"]
                .dump(),
            R"({"kind":"Transport"})");
  EXPECT_FALSE(fs::exists(account("b") / "sync-config.json") &&
               file_text(account("b") / "sync-config.json").find("127.0.0.1:1\"") != std::string::npos);
  EXPECT_FALSE(fs::exists(account("b") / "person-auth.json") &&
               !json::parse(file_text(account("b") / "person-auth.json"))["device_id_hex"].get<std::string>().empty());

  json joined = b_->ok("sync|sync_person_join_device",
                       {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}});
  EXPECT_EQ(joined["approved"], false);
  EXPECT_NE(file_text(account("b") / "sync-config.json").find(server_->plain_url()), std::string::npos);
  EXPECT_EQ(b_->ok("sync|sync_person_claim_device")["approved"], false);
  EXPECT_EQ(b_->ok("sync|sync_person_status")["state"], "pending");
  EXPECT_EQ(b_->call("sync|sync_person_list_vaults")["error"].dump(), R"({"kind":"PersonSessionRequired"})");

  // A approves the waiting device.
  const std::string b_device = json::parse(file_text(account("b") / "person-auth.json"))["device_id_hex"];
  json devices = a_->ok("sync|sync_list_devices");
  ASSERT_TRUE(devices.dump().find(b_device) != std::string::npos) << devices.dump();
  a_->ok("sync|sync_approve_device", {{"deviceIdHex", b_device}});

  json claimed = b_->ok("sync|sync_person_claim_device");
  EXPECT_EQ(claimed, device_result(person_, true));
  auto auth_b = json::parse(file_text(account("b") / "person-auth.json"));
  EXPECT_EQ(std::string(auth_b["token_hex"]).size(), 64u);
  EXPECT_EQ(std::string(auth_b["device_secret_hex"]).size(), 64u);
  EXPECT_EQ(b_->ok("sync|sync_person_status")["state"], "enrolled");
  EXPECT_EQ(b_->ok("sync|sync_person_claim_device")["approved"], true);

  // B lists the person's vaults and adopts the one it does not hold.
  json listed = b_->ok("sync|sync_person_list_vaults");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["account_hash_hex"], ns);
  EXPECT_EQ(listed[0]["role"], "owner");
  ASSERT_TRUE(listed[0]["vault_id"].is_string());
  const std::string id_b = listed[0]["vault_id"];
  EXPECT_EQ(file_text(b_->vault(id_b) / "vault.meta"), meta);
  EXPECT_EQ(json::parse(file_text(b_->vault(id_b) / "sync-state.json"))["namespace_hex"], ns);
  EXPECT_EQ(b_->ok("sync|sync_person_list_vaults"), listed);  // found again, not adopted twice

  b_->ok("vault-unlock|unlock", {{"vaultId", id_b}, {"password", kPassword}});
  json unlocked = b_->ok("sync|sync_person_unlock", {{"phrase", phrase_}});
  EXPECT_EQ(unlocked["person_id_hex"], person_);
  EXPECT_EQ(json::parse(file_text(b_->vault(id_b) / "sync-state.json"))["own_identity_code"],
            unlocked["identity_code"]);

  // The server's store holds no phrase, no sealed key pair and no note text.
  const std::string note = "a private line of the person's vault";
  a_->create(note);
  a_->call("sync|sync_now");
  const std::string sealed = file_text(account("a") / "person_keypair.sealed");
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    std::string held = file_text(entry.path());
    EXPECT_EQ(held.find(words_of(phrase_)[0] + " " + words_of(phrase_)[1]), std::string::npos) << entry.path();
    EXPECT_EQ(held.find(note), std::string::npos) << entry.path();
    EXPECT_EQ(held.find(sealed.substr(51, 64)), std::string::npos) << entry.path();
    EXPECT_EQ(held.find(std::string(auth_b["device_secret_hex"])), std::string::npos) << entry.path();
  }
}

TEST_F(PersonDevices, LockKeepsTheFilesAndForgetLeavesNothingToActWith) {
  set_up_a();
  b_ = device("b");
  EXPECT_EQ(b_->ok("sync|sync_person_join_device",
                   {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}})["approved"],
            false);
  // A plain lock: the identity leaves memory, every file stays; the join
  // secret went with the session, so the waiting device cannot claim.
  EXPECT_EQ(b_->ok("sync|sync_person_lock"), nullptr);
  json locked = b_->ok("sync|sync_person_status");
  EXPECT_EQ(locked["identity_unlocked"], false);
  EXPECT_EQ(locked["state"], "pending");
  EXPECT_EQ(locked["sealed_keypair_present"], true);
  EXPECT_EQ(b_->call("sync|sync_person_claim_device")["error"].dump(), R"({"kind":"PersonSessionRequired"})");

  // Forgetting: the key pair file holds zeros only, the record and the
  // marker are gone; joining again and forgetting leaves nothing to claim.
  b_->ok("sync|sync_person_join_device",
         {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}});
  const std::string before = file_text(account("b") / "person_keypair.sealed");
  EXPECT_EQ(b_->ok("sync|sync_person_lock", {{"forget", true}}), nullptr);
  const std::string after = file_text(account("b") / "person_keypair.sealed");
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after, std::string(before.size(), '\0'));
  EXPECT_FALSE(fs::exists(account("b") / "person-auth.json"));
  EXPECT_FALSE(fs::exists(account("b") / "person-identity-created"));
  EXPECT_FALSE(fs::exists(account("b") / "person-vault-carriers"));
  EXPECT_EQ(b_->call("sync|sync_person_claim_device")["error"].dump(), R"({"kind":"PersonSessionRequired"})");
  EXPECT_EQ(b_->ok("sync|sync_person_status"), json::parse(kNoPerson));
  // No member PIN opens anything on this device now.
  json pin = b_->call("sync|sync_person_unlock_member_vault_with_pin", {{"vaultId", nullptr}, {"pin", "123456"}});
  EXPECT_TRUE(pin.contains("error")) << pin.dump();
  EXPECT_EQ(b_->ok("vault-unlock|vault_is_unlocked"), false);
  // Forgetting twice is fine.
  EXPECT_EQ(b_->ok("sync|sync_person_lock", {{"forget", true}}), nullptr);
}

TEST_F(PersonDevices, AnOwnerHeldVaultCarriesTheIdentityAcrossAPasswordUnlock) {
  const auto written = unlock_test::write_vault(unlock_test::Gen::ZUV6, kPassword);
  const std::string id = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(dir_ / "a", id, written);
  std::string person;
  {
    auto a = device("a");
    a->ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    person = a->ok("sync|sync_person_setup")["person_id_hex"];
    ASSERT_EQ(person.size(), 32u);
  }
  fs::path carriers = account("a") / "person-vault-carriers";
  ASSERT_EQ(std::distance(fs::directory_iterator(carriers), fs::directory_iterator()), 1);
  {
    // A new run: the password alone brings the identity back.
    auto a = device("a");
    EXPECT_EQ(a->ok("sync|sync_person_status")["identity_unlocked"], false);
    a->ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    json status = a->ok("sync|sync_person_status");
    EXPECT_EQ(status["identity_unlocked"], true) << status.dump();
    EXPECT_EQ(status["person_id_hex"], person);
    // Locked by the user, the identity stays closed across vault unlocks.
    a->ok("sync|sync_person_lock");
    a->ok("vault-unlock|lock");
    a->ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    EXPECT_EQ(a->ok("sync|sync_person_status")["identity_unlocked"], false);
  }
}

TEST_F(PersonDevices, APersonWrappedVaultOpensWithAnySpellingOfThePhrase) {
  const std::string phrase = "abandon ability able about above absent absorb abstract absurd abuse access accident "
                             "account accuse achieve acid acoustic acquire across act action actor actress actual";
  detail::set_person_kdf_params_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, 0x13});
  auto written = unlock_test::write_vault(unlock_test::Gen::ZUV7, kPassword);
  written.meta = person_wrapped_meta(written, phrase);
  detail::set_person_kdf_params_for_testing(std::nullopt);
  const std::string id = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(dir_ / "a", id, written);
  a_ = device("a");
  json refused = a_->call("vault-unlock|unlock_with_person_phrase", {{"vaultId", id}, {"phrase", "abandon ability"}});
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(a_->ok("vault-unlock|vault_is_unlocked"), false);
  a_->ok("vault-unlock|unlock_with_person_phrase", {{"vaultId", id}, {"phrase", respelt(phrase)}});
  EXPECT_EQ(a_->ok("vault-unlock|vault_is_unlocked"), true);
  const std::string note = a_->create("opened by the person");
  EXPECT_EQ(a_->read(note), "opened by the person");
}

}  // namespace
}  // namespace zuvo::person_test
