// The person identity through zuvo_headless devices with their own folders
// and keyrings against zuvo_test_server: setup (the phrase shown once),
// registration, status and account number; a second device joining with
// the phrase, approved from the first and claiming its token; the person's
// vault listed and adopted there; spellings of one phrase; refusals; the
// lock with and without forgetting; the carrier of an owner-held vault; a
// person-held vault syncing between the two devices with device-signed
// heads, and what a dishonest server serves refused.
// The person-phrase cost is the test build's cheap one here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/person_identity.h"
#include "core/enrol/server_peer.h"
#include "core/person/person_vault.h"
#include "core/plugins/device_binding/device_key.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/head_signer.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/synccycle/two_devices.h"
#include "protocol/base64.h"
#include "protocol/device_binding_blob.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/signed_head.h"
#include "protocol/vault_meta_v0_2.h"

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


Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// What the test itself can open of a person-held vault: the password opens
// its group key, the identity code names the person.
struct VaultSecrets {
  VaultMetaExt ext;
  Key32 group_key;
  Key32 items_key;
  PersonPublicKeys person;
  DeviceBindingContext bindings() const {
    return device_binding_context(group_key.span(), ext.base.vault_id, ext.group_key_epoch);
  }
};
std::optional<VaultSecrets> open_secrets(const fs::path& vault, const std::string& identity_code) {
  auto keys = unlock_kdf_task_ext(bytes_of(file_text(vault / "vault.meta")), SecretBytes(std::string_view(kPassword)));
  auto ext = parse_vault_meta_ext(bytes_of(file_text(vault / "vault.meta")));
  auto code = parse_person_code(identity_code);
  if (!keys || !keys->group_key || !ext || !code) return std::nullopt;
  return VaultSecrets{std::move(*ext), std::move(*keys->group_key), std::move(keys->items_key), code->keys};
}

// The device's stored binding map, opened.
DeviceBindingMap bindings_of(const fs::path& vault, const VaultSecrets& s) {
  auto context = s.bindings();
  auto map = open_device_binding_blob(context.key.span(), context.vault_id, context.epoch,
                                      bytes_of(file_text(vault / std::string(sync::kDeviceBindingsFile))));
  EXPECT_TRUE(map.has_value()) << vault;
  return map ? *map : DeviceBindingMap{};
}

// The key pair a phrase gives at the devices' cheap cost.
PersonKeypair cheap_keypair(const std::string& phrase) {
  detail::set_person_kdf_params_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, 0x13});
  ByteView text(reinterpret_cast<const uint8_t*>(phrase.data()), phrase.size());
  auto kp = person_keypair_from_phrase(text, derive_person_id(text));
  detail::set_person_kdf_params_for_testing(std::nullopt);
  return std::move(*kp);
}
PersonKeypair stranger_keypair() {
  return cheap_keypair("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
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
  json set_up_a(std::vector<std::string> env = kCheap) {
    a_ = device("a", std::move(env));
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json made = a_->ok("sync|sync_person_setup");
    phrase_ = made.value("phrase", "");
    person_ = made.value("person_id_hex", "");
    json registered = a_->ok("sync|sync_person_register", {{"phrase", phrase_}});
    EXPECT_EQ(registered["approved"], true) << registered.dump();
    EXPECT_EQ(registered["phrase"], nullptr);
    return made;
  }

  // A person-held vault made and published on A; B joins, is approved,
  // claims, adopts the vault, opens it and unlocks the person identity.
  struct Paired {
    std::string id_a, id_b, ns, device_a, device_b, code;
  };
  Paired pair_with_vault() {
    Paired v;
    set_up_a();
    json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
    v.id_a = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
    a_->ok("vault-unlock|unlock", {{"vaultId", v.id_a}, {"password", kPassword}});
    // Locking the vault locked the identity too.
    a_->ok("sync|sync_person_unlock", {{"phrase", phrase_}});
    EXPECT_EQ(a_->sync(), json::parse(R"({"state":"idle"})"));
    v.ns = json::parse(file_text(a_->vault(v.id_a) / "sync-state.json")).value("namespace_hex", "");
    b_ = device("b");
    b_->ok("sync|sync_person_join_device",
           {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}});
    v.device_a = json::parse(file_text(account("a") / "person-auth.json"))["device_id_hex"];
    v.device_b = json::parse(file_text(account("b") / "person-auth.json"))["device_id_hex"];
    a_->ok("sync|sync_approve_device", {{"deviceIdHex", v.device_b}});
    EXPECT_EQ(b_->ok("sync|sync_person_claim_device")["approved"], true);
    json listed = b_->ok("sync|sync_person_list_vaults");
    if (listed.size() == 1 && listed[0]["vault_id"].is_string()) v.id_b = listed[0]["vault_id"];
    EXPECT_FALSE(v.id_b.empty()) << listed.dump();
    b_->ok("vault-unlock|unlock", {{"vaultId", v.id_b}, {"password", kPassword}});
    v.code = b_->ok("sync|sync_person_unlock", {{"phrase", phrase_}}).value("identity_code", "");
    return v;
  }
  void restart_server() {
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  }
  json served(const std::string& ns) const { return server_->control(sync::HttpMethod::Get, "/account/" + ns); }
  json tamper(json body) const { return server_->control(sync::HttpMethod::Post, "/tamper", body); }
  // The head the device holds after its cycle is the one the server holds,
  // and it is signed by one of the person's bound devices, both the
  // Ed25519 and the ML-DSA-65 signature checked; answers the signer's id.
  std::string check_head(const fs::path& vault, const VaultSecrets& s, const std::string& ns) const {
    const std::string state = file_text(vault / "vault.head-state");
    auto record = base64_decode_strict(served(ns).value("head_record_b64", ""));
    if (state.size() < 6 || !record) {
      ADD_FAILURE() << "no head at " << vault;
      return {};
    }
    EXPECT_EQ(state.substr(0, 6), std::string("ZUH1\x01\x03", 6));
    EXPECT_EQ(bytes_of(state.substr(6)), *record);
    EXPECT_EQ((*record)[kSignedHeadKindOffset], kVaultHeadDeviceKind);
    const auto signers = sync::collect_binding_signers(bindings_of(vault, s), {s.person});
    auto verified = verify_device_signed_head(*record, signers, s.ext.base.vault_id.bytes);
    EXPECT_TRUE(verified.has_value()) << vault;
    if (!verified) return {};
    // Each of the two signatures alone is checked.
    for (size_t at : {size_t{10}, size_t{64 + 1000}}) {
      Bytes bent = *record;
      bent[at] ^= 1;
      EXPECT_FALSE(verify_device_signed_head(bent, signers, s.ext.base.vault_id.bytes).has_value()) << at;
    }
    return hex_lower(verified->signer_id);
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

TEST_F(PersonDevices, APersonHeldCycleTakesThePersonsTokenAndChecksTheListingEveryTenMinutes) {
  // The host's clock stands still, so only the cycles asked for here run.
  set_up_a({"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"});
  json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
  const std::string id = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
  a_->ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
  a_->ok("sync|sync_person_unlock", {{"phrase", phrase_}});
  const fs::path state_path = a_->vault(id) / "sync-state.json";
  const fs::path auth_path = account("a") / "person-auth.json";
  // The first cycle publishes, then runs in the namespace with the
  // person's token; no device enrolment is needed.
  EXPECT_EQ(a_->sync(), json::parse(R"({"state":"idle"})"));
  json state = json::parse(file_text(state_path));
  const std::string ns = state["namespace_hex"];
  EXPECT_EQ(ns, hex_lower(parse_vault_meta_ext(bytes_of(file_text(a_->vault(id) / "vault.meta")))->base.vault_id.bytes));
  EXPECT_FALSE(state.contains("account_hash_hex") && state["account_hash_hex"].is_string()) << state.dump();
  const json auth = json::parse(file_text(auth_path));
  const std::string token = auth["token_hex"];
  uint64_t seq = server_->control(sync::HttpMethod::Get, "/log")["last_seq"];
  auto requests_since = [&](const std::string& prefix) {
    json log = server_->control(sync::HttpMethod::Get, "/log?since=" + std::to_string(seq));
    std::vector<std::string> out;
    for (const auto& r : log["requests"]) {
      std::string target = r["target"];
      // The listeners' streams are the person's own, not the cycle's.
      if (target.rfind("/sync/poke", 0) == 0 || target.rfind("/sync/awareness", 0) == 0) continue;
      if (target.rfind(prefix, 0) == 0) out.push_back(r["method"].get<std::string>() + " " + target);
    }
    seq = log["last_seq"];
    return out;
  };
  auto set_state = [&](const char* key, json value) {
    json s = json::parse(file_text(state_path));
    s[key] = std::move(value);
    synccycle_test::write_text(state_path, s.dump(2));
  };
  auto set_token = [&](const std::string& text) {
    json a = json::parse(file_text(auth_path));
    a["token_hex"] = text;
    synccycle_test::write_text(auth_path, a.dump(2));
  };

  // Every cycle request of the vault names the namespace.
  requests_since("/");
  EXPECT_EQ(a_->sync()["state"], "idle");
  const auto sync_requests = requests_since("/sync/");
  ASSERT_FALSE(sync_requests.empty());
  for (const auto& target : sync_requests) EXPECT_NE(target.find("account=" + ns), std::string::npos) << target;

  // The listing check: recorded (the host's minute) before it is made,
  // then not again for ten minutes; a time in the future does not count.
  set_state("last_bindings_check_ms", nullptr);
  requests_since("/");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(requests_since("/b2b/vaults").size(), 1u);
  const uint64_t minute = json::parse(file_text(state_path))["last_bindings_check_ms"];
  EXPECT_EQ(minute % 60000, 0u);
  struct Case {
    const char* what;
    int64_t before_ms;  // the recorded check, this long before the host's minute
    bool checks;
  };
  for (const Case& c : std::vector<Case>{{"just checked", 0, false},
                                         {"recorded in the future", -3'600'000, false},
                                         {"a millisecond short of ten minutes ago", 599'999, false},
                                         {"ten minutes ago", 600'000, true},
                                         {"an hour ago", 3'600'000, true}}) {
    set_state("last_bindings_check_ms", int64_t(minute) - c.before_ms);
    requests_since("/");
    EXPECT_EQ(a_->sync()["state"], "idle") << c.what;
    EXPECT_EQ(requests_since("/b2b/vaults").size(), c.checks ? 1u : 0u) << c.what;
    const uint64_t recorded = json::parse(file_text(state_path))["last_bindings_check_ms"];
    EXPECT_EQ(recorded, c.checks ? minute : uint64_t(int64_t(minute) - c.before_ms)) << c.what;
  }
  // A server that no longer lists the vault: published again, and the
  // copy it still holds is left as it is.
  set_state("last_bindings_check_ms", nullptr);
  server_->fault({{"method", "GET"}, {"path", "/b2b/vaults"}, {"status", 200}, {"body_json", {{"vaults", json::array()}}}});
  requests_since("/");
  EXPECT_EQ(a_->sync()["state"], "idle");
  // The publication's GET of the copy, then the cycle's own.
  EXPECT_EQ(requests_since("/vault.meta?account=" + ns),
            (std::vector<std::string>{"GET /vault.meta?account=" + ns, "GET /vault.meta?account=" + ns}));
  EXPECT_EQ(json::parse(file_text(state_path))["namespace_hex"], ns);
  const fs::path log_path = dir_ / "a" / "err.log";
  EXPECT_NE(file_text(log_path).find("the server still does not list this vault and holds a frame for it, so "
                                     "publishing          cannot restore the binding; resetting the account (or "
                                     "being invited again) is the          only remedy"),
            std::string::npos);
  // One that holds no copy either: uploaded again under the namespace.
  set_state("last_bindings_check_ms", nullptr);
  server_->fault({{"method", "GET"}, {"path", "/b2b/vaults"}, {"status", 200}, {"body_json", {{"vaults", json::array()}}}});
  server_->fault({{"method", "GET"}, {"path", "/vault.meta"}, {"query_contains", "account="}, {"status", 404}});
  requests_since("/");
  EXPECT_EQ(a_->sync()["state"], "idle");
  const auto republished = requests_since("/vault.meta?account=" + ns);
  EXPECT_EQ(std::count(republished.begin(), republished.end(), "PUT /vault.meta?account=" + ns), 1) << republished.size();
  EXPECT_NE(file_text(log_path).find("the server no longer listed this vault: published it again"), std::string::npos);
  EXPECT_EQ(json::parse(file_text(state_path))["namespace_hex"], ns);
  // A listing that fails is logged, and the cycle goes on.
  set_state("last_bindings_check_ms", nullptr);
  server_->fault({{"method", "GET"}, {"path", "/b2b/vaults"}, {"status", 401}, {"error_code", "unauthenticated"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_NE(file_text(log_path).find("a published vault could not be re-published after a server-side loss "
                                     "stage=\"repair_if_unbound\" error=\"Unauthenticated\""),
            std::string::npos);
  EXPECT_GT(json::parse(file_text(state_path))["last_bindings_check_ms"].get<uint64_t>(), 0u);

  // The namespace in capitals, or unreadable (then vault.meta names it).
  for (const json& spelt : {json(synccycle_test::upper(ns)), json("not a namespace")}) {
    set_state("namespace_hex", spelt);
    requests_since("/");
    EXPECT_EQ(a_->sync()["state"], "idle") << spelt;
    for (const auto& target : requests_since("/sync/"))
      EXPECT_NE(target.find("account=" + ns), std::string::npos) << target;
  }
  set_state("namespace_hex", ns);

  // The person's token in capitals is sent in lower case; one that is not
  // hexadecimal, or of odd length, or none, and the cycle waits.
  set_token(synccycle_test::upper(token));
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (const std::string& bad : {token.substr(1), "zz" + token.substr(2), std::string()}) {
    set_token(bad);
    requests_since("/");
    // The cycle is not ready (this device has no token of its own, so the
    // answer is "pending").
    const std::string answer = a_->sync()["state"];
    EXPECT_TRUE(answer == "not_enrolled" || answer == "pending") << bad << ": " << answer;
    EXPECT_TRUE(requests_since("/sync/").empty()) << bad;
  }
  set_token(token);
  EXPECT_EQ(a_->sync()["state"], "idle");
}

TEST_F(PersonDevices, APersonHeldVaultSyncsBetweenTheDevicesWithDeviceSignedHeads) {
  const Paired v = pair_with_vault();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(v.id_b.empty());
  auto secrets = open_secrets(a_->vault(v.id_a), v.code);
  ASSERT_TRUE(secrets);
  const VaultSecrets& s = *secrets;
  std::set<std::string> signers;
  auto cycle = [&](Device& d, const std::string& id) {
    EXPECT_EQ(d.sync(), json::parse(R"({"state":"idle"})"));
    signers.insert(check_head(d.vault(id), s, v.ns));
  };
  const std::string shared = a_->create("# Shared\n\nfirst line\n");
  cycle(*a_, v.id_a);
  cycle(*b_, v.id_b);
  EXPECT_EQ(b_->read(shared), "# Shared\n\nfirst line\n");

  // The server goes away; both devices keep working, then come back.
  server_.reset();
  a_->update(shared, "# Shared\n\nfirst line\nadded on A\n");
  const std::string only_a = a_->create("# Made on A\n\na private line of A\n");
  b_->update(shared, "# Shared\n\nadded on B\nfirst line\n");
  const std::string only_b = b_->create("# Made on B\n\na private line of B\n");
  EXPECT_EQ(a_->sync()["state"], "error");
  restart_server();
  ASSERT_FALSE(HasFatalFailure());
  cycle(*a_, v.id_a);
  cycle(*b_, v.id_b);
  cycle(*a_, v.id_a);
  auto ids = a_->ids();
  EXPECT_EQ(ids, b_->ids());
  EXPECT_EQ(ids.count(only_a) + ids.count(only_b) + ids.count(shared), 3u);
  for (const auto& id : ids) EXPECT_EQ(a_->read(id), b_->read(id)) << id;
  const std::string merged = a_->read(shared);
  EXPECT_NE(merged.find("added on A"), std::string::npos) << merged;
  EXPECT_NE(merged.find("added on B"), std::string::npos) << merged;

  // Both devices signed heads, and each one's binding row reached the other,
  // where it verifies under the person's key.
  EXPECT_EQ(signers, (std::set<std::string>{v.device_a, v.device_b}));
  for (const fs::path& vault : {a_->vault(v.id_a), b_->vault(v.id_b)}) {
    const DeviceBindingMap rows = bindings_of(vault, s);
    EXPECT_EQ(rows.count(v.device_a) + rows.count(v.device_b), 2u) << vault;
    EXPECT_EQ(sync::collect_binding_signers(rows, {s.person}).size(), 2u) << vault;
  }
  EXPECT_EQ(bindings_of(a_->vault(v.id_a), s), bindings_of(b_->vault(v.id_b), s));

  // The doctor names this device's bound key as the signer on each.
  for (Device* d : {a_.get(), b_.get()}) {
    json doctor = d->ok("sync|sync_vault_doctor");
    EXPECT_EQ(doctor["generation"], "ZUV8") << doctor.dump();
    EXPECT_EQ(doctor["authority"], json::parse(R"({"state":"device_key"})")) << doctor.dump();
    EXPECT_EQ(doctor["binding"], "verified") << doctor.dump();
    EXPECT_EQ(doctor["key_at_rest"], "present") << doctor.dump();
  }

  // The server's store holds no phrase, seed, key pair or note text of
  // the vault: neither raw nor in hexadecimal or base64.
  const PersonKeypair person = cheap_keypair(phrase_);
  ASSERT_EQ(hex_lower(person.fingerprint()), hex_lower(s.person.fingerprint));
  std::vector<std::pair<std::string, std::string>> secrets_of = {
      {"phrase", phrase_},
      {"phrase words", words_of(phrase_)[0] + " " + words_of(phrase_)[1] + " " + words_of(phrase_)[2]},
      {"note text", "first line"},
      {"note text", "a private line of A"},
      {"note text", "a private line of B"},
      {"note title", "# Made on A"},
  };
  auto add_key = [&](const std::string& name, ByteView key) {
    secrets_of.push_back({name, text_of(key)});
    secrets_of.push_back({name + " (hex)", hex_lower(key)});
    secrets_of.push_back({name + " (base64)", base64_encode(key).substr(0, 40)});
  };
  add_key("ML-KEM seed", person.ml_kem_seed());
  add_key("Ed25519 seed", person.ed25519_seed());
  add_key("ML-DSA seed", person.ml_dsa_seed());
  add_key("key pair", person.bytes().subspan(0, 96));
  add_key("group key", s.group_key.span());
  add_key("items key", s.items_key.span());
  const std::string sealed = file_text(account("a") / "person_keypair.sealed");
  ASSERT_GT(sealed.size(), 115u);
  secrets_of.push_back({"sealed key pair", sealed.substr(51, 64)});
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string held = file_text(entry.path());
    for (const auto& [name, secret] : secrets_of)
      EXPECT_EQ(held.find(secret), std::string::npos) << name << " in " << entry.path();
  }
  EXPECT_GT(files, 3u);
}

// What B holds of the vault, to compare before and after a refusal.
struct Held {
  std::map<std::string, std::string> notes;
  std::string meta;
  DeviceBindingMap bindings;
  std::string head_state;
  bool operator==(const Held&) const = default;
};

TEST_F(PersonDevices, WhatADishonestServerServesIsRefusedAndNothingLocalChanges) {
  const Paired v = pair_with_vault();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(v.id_b.empty());
  auto secrets = open_secrets(a_->vault(v.id_a), v.code);
  ASSERT_TRUE(secrets);
  const VaultSecrets& s = *secrets;
  const std::string note = a_->create("# Kept\n\nas it was\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");  // B's binding row reaches A
  EXPECT_EQ(b_->read(note), "# Kept\n\nas it was\n");
  const fs::path vault = b_->vault(v.id_b);
  auto held = [&] {
    Held h;
    for (const auto& id : b_->ids()) h.notes[id] = b_->read(id);
    h.meta = file_text(vault / "vault.meta");
    h.bindings = bindings_of(vault, s);
    h.head_state = file_text(vault / "vault.head-state");
    return h;
  };
  const Held before = held();
  ASSERT_EQ(before.bindings.size(), 2u);
  const json honest = served(v.ns);
  const Bytes honest_head = *base64_decode_strict(honest["head_record_b64"].get<std::string>());
  auto head = parse_vault_head(ByteView(honest_head).subspan(kSignedHeadBodyOffset), kVaultHeadDeviceKind);
  ASSERT_TRUE(head);
  head->head_counter += 1;
  for (auto& e : head->version_vector) e.counter += 1;
  auto stranger_device = device_binding::generate_device_key();
  ASSERT_TRUE(stranger_device);
  const PersonKeypair stranger = stranger_keypair();

  {
    SCOPED_TRACE("a head signed by a device that is not bound");
    std::array<uint8_t, 16> unbound{};
    unbound.fill(0x5A);
    auto forged = sync::build_device_signed_head(*head, unbound, *stranger_device);
    ASSERT_TRUE(forged);
    tamper({{"account_hash_hex", v.ns}, {"head_record_b64", base64_encode(forged->record)}});
    json refused = b_->sync();
    EXPECT_EQ(refused["state"], "error") << refused.dump();
    EXPECT_EQ(refused["detail"], "sync_failed") << refused.dump();
    EXPECT_EQ(held(), before);
    bool alerted = false;
    for (const auto& e : b_->all_events()) alerted = alerted || e.value("event", "") == "sync://integrity-alert";
    EXPECT_TRUE(alerted);
    // The same head claiming to come from A's device: A's row names another key.
    auto as_a = sync::build_device_signed_head(*head, *parse_hex_16(v.device_a), *stranger_device);
    ASSERT_TRUE(as_a);
    tamper({{"account_hash_hex", v.ns}, {"head_record_b64", base64_encode(as_a->record)}});
    EXPECT_EQ(b_->sync()["state"], "error");
    EXPECT_EQ(held(), before);
    tamper({{"account_hash_hex", v.ns}, {"head_record_b64", honest["head_record_b64"]}});
  }
  {
    SCOPED_TRACE("a roster changed on the server");
    VaultMetaExt ext = *parse_vault_meta_ext(bytes_of(before.meta));
    auto record = open_group_roster(s.group_key.span(), ext.base.vault_id.bytes, ext.group_key_epoch,
                                    ext.roster_extension);
    ASSERT_TRUE(record);
    auto payload = parse_canonical_group_roster(record->payload);
    ASSERT_TRUE(payload && !payload->members.empty());
    payload->members[0].display_name = "someone else";
    auto signed_by_stranger = sign_group_roster_v1(stranger, *payload);
    ASSERT_TRUE(signed_by_stranger);
    std::array<uint8_t, 24> nonce{};
    nonce.fill(7);
    auto sealed = seal_group_roster_blob(s.group_key.span(), ext.base.vault_id.bytes, ext.group_key_epoch, nonce,
                                         *signed_by_stranger);
    ASSERT_TRUE(sealed);
    ext.roster_extension = *sealed;
    auto changed = encode_vault_meta_gen8(ext);
    ASSERT_TRUE(changed);
    tamper({{"account_hash_hex", v.ns}, {"vault_meta_b64", base64_encode(*changed)}});
    EXPECT_EQ(b_->sync()["state"], "idle");  // the cycle runs; the served copy is not taken
    EXPECT_EQ(held(), before);
    EXPECT_FALSE(fs::exists(vault / "vault.meta.incoming"));
    // Nor is the served roster what the next cycle trusts.
    EXPECT_EQ(b_->ok("sync|sync_vault_doctor")["authority"], json::parse(R"({"state":"device_key"})"));
    tamper({{"account_hash_hex", v.ns}, {"vault_meta_b64", honest["vault_meta_b64"]}});
  }
  {
    SCOPED_TRACE("a forged binding row");
    // A's row again, at a higher version, naming the stranger's device key
    // and signed by the stranger.
    DeviceBindingMap rows = before.bindings;
    DeviceBindingEntry& row = rows.at(v.device_a);
    DeviceSigningPublicKeys keys;
    keys.ed25519_public_key = stranger_device->ed25519_public_key;
    std::copy(stranger_device->ml_dsa_verifying_key.begin(), stranger_device->ml_dsa_verifying_key.end(),
              keys.ml_dsa_verifying_key.begin());
    auto forged = sign_device_binding_v2(stranger, *parse_hex_id16(v.device_a), s.person.fingerprint,
                                         row.version + 5, false, keys);
    ASSERT_TRUE(forged);
    row = *forged;
    auto context = s.bindings();
    auto blob = seal_device_binding_blob(context.key.span(), context.vault_id, context.epoch, rows);
    ASSERT_TRUE(blob);
    KeyTier tier{KeyTier::Kind::Group, s.group_key.copy()};
    auto id = sync::device_bindings_sync_id(tier);
    auto nonce = sync::device_bindings_blob_nonce(*blob);
    ASSERT_TRUE(id && nonce);
    // The forged store goes up with a head the stranger's key signed as A's
    // device, in one change of the server's state: B's own loop may run a
    // cycle at any moment, and no cycle may see the forged store beside the
    // honest head before the refusal below is checked.
    auto as_a = sync::build_device_signed_head(*head, *parse_hex_16(v.device_a), *stranger_device);
    ASSERT_TRUE(as_a);
    const std::string store_hex = hex_lower(*id);
    const std::string forged_nonce = hex_lower(*nonce);
    tamper({{"account_hash_hex", v.ns},
            {"head_record_b64", base64_encode(as_a->record)},
            {"blob", {{"blob_id_hex", store_hex}, {"nonce_hex", forged_nonce},
                      {"ciphertext_b64", base64_encode(*blob)}}}});
    const uint64_t forged_version = served(v.ns)["blobs"][store_hex]["version"];
    EXPECT_EQ(b_->sync()["state"], "error");
    EXPECT_EQ(held(), before);
    // With the honest head: the forged row is fetched, and does not replace
    // A's. Whichever of B's cycles takes it, B's store goes back up over the
    // forged version, which the server takes only from a device that has
    // read that version.
    tamper({{"account_hash_hex", v.ns}, {"head_record_b64", honest["head_record_b64"]}});
    EXPECT_EQ(b_->sync()["state"], "idle");
    Held after = held();
    EXPECT_EQ(after.bindings, before.bindings);
    EXPECT_EQ(after.notes, before.notes);
    EXPECT_EQ(after.meta, before.meta);
    const json store = served(v.ns)["blobs"][store_hex];
    const auto mine =
        sync::device_bindings_blob_nonce(bytes_of(file_text(vault / std::string(sync::kDeviceBindingsFile))));
    ASSERT_TRUE(mine);
    EXPECT_GT(store["version"].get<uint64_t>(), forged_version) << store.dump();
    EXPECT_NE(store["nonce_hex"], forged_nonce);
    EXPECT_EQ(store["nonce_hex"], hex_lower(*mine)) << store.dump();
    EXPECT_EQ(b_->ok("sync|sync_vault_doctor")["authority"], json::parse(R"({"state":"device_key"})"));
  }
  // The honest server again: both devices go on.
  b_->update(note, "# Kept\n\nas it was\nand then B\n");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), "# Kept\n\nas it was\nand then B\n");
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

// With no vault unlocked the person unlock still runs the binding claim,
// which stands down for want of an unlocked vault and says so once.
TEST_F(PersonDevices, APersonUnlockWithNoVaultOpenLogsTheBindingClaimStandingDown) {
  std::string phrase;
  {
    auto a = device("a");
    phrase = a->ok("sync|sync_person_setup").value("phrase", "");
  }
  a_ = device("a");
  EXPECT_EQ(a_->ok("vault-unlock|vault_is_unlocked"), false);
  EXPECT_EQ(a_->ok("sync|sync_person_unlock", {{"phrase", phrase}}).value("person_id_hex", "").size(), 32u);
  const std::string log = file_text(dir_ / "a" / "err.log");
  std::vector<std::string> stood_down;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("claim_stood_down") != std::string::npos) stood_down.push_back(line);
  ASSERT_EQ(stood_down.size(), 1u) << log;
  EXPECT_NE(stood_down[0].find("no_person_session"), std::string::npos) << stood_down[0];
  EXPECT_NE(stood_down[0].find("unlock"), std::string::npos) << stood_down[0];
}

TEST_F(PersonDevices, AWaitingJoinOutlivesASwitchBetweenVaultsAndIsClaimed) {
  set_up_a();
  json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
  const std::string id_a = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a}, {"password", kPassword}});
  std::string ids[2];
  for (uint8_t i = 0; i < 2; ++i) {
    ids[i] = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(dir_ / "b", ids[i],
                             unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword, unlock_test::smallest_kdf(),
                                                      uint8_t(3 + i)));
  }
  b_ = device("b");
  b_->ok("vault-unlock|unlock", {{"vaultId", ids[0]}, {"password", kPassword}});
  EXPECT_EQ(b_->ok("sync|sync_person_join_device",
                   {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}})["approved"],
            false);
  // Unlocking the other vault switches to it; it locks no person session.
  b_->ok("vault-unlock|unlock", {{"vaultId", ids[1]}, {"password", kPassword}});
  EXPECT_EQ(b_->ok("vault-unlock|vault_active_id"), ids[1]);
  const std::string b_device = json::parse(file_text(account("b") / "person-auth.json"))["device_id_hex"];
  ASSERT_NE(a_->ok("sync|sync_list_devices").dump().find(b_device), std::string::npos);
  a_->ok("sync|sync_approve_device", {{"deviceIdHex", b_device}});
  EXPECT_EQ(b_->ok("sync|sync_person_claim_device"), device_result(person_, true));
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
    // The carrier in the positional form of its record reads the same.
    const fs::path carrier = fs::directory_iterator(carriers)->path();
    const json object = json::parse(file_text(carrier));
    json values = json::array();
    for (const char* key : {"vault_id_hex", "person_id_hex", "nonce_hex", "sealed_hex"}) values.push_back(object[key]);
    std::ofstream(carrier, std::ios::binary | std::ios::trunc) << values.dump();
  }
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
