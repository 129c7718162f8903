// The fixture of the sharing tests: persons, each with their own
// zuvo_headless process, folders and keyring, against one zuvo_test_server;
// a person-held vault of the owner's, invites and their acceptance, and the
// keys a member's password credential seals, opened the way the device
// opens them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/person_identity.h"
#include "core/enrol/server_peer.h"
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/support/test_support.h"
#include "desktop/headless_driver.h"
#include "desktop/synccycle/two_devices.h"
#include "protocol/hex.h"
#include "protocol/person_profile_blob.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sharing_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using enrol_test::TestServer;
using synccycle_test::Device;
using synccycle_test::have;
using synccycle_test::kPassword;

inline const std::vector<std::string> kCheap = {"ZUVO_TEST_PERSON_KDF=cheap"};
inline const std::string kMemberPassword = "member password 12";

// The key pair a phrase gives at the devices' cheap cost.
inline PersonKeypair cheap_keypair(const std::string& phrase) {
  detail::set_person_kdf_params_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, 0x13});
  ByteView text(reinterpret_cast<const uint8_t*>(phrase.data()), phrase.size());
  auto kp = person_keypair_from_phrase(text, derive_person_id(text));
  detail::set_person_kdf_params_for_testing(std::nullopt);
  return std::move(*kp);
}

inline std::string file_text(const fs::path& p) { return sync_test::read_text(p); }
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string b64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[(n >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += t[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string hex_to_bytes(const std::string& hex) {
  auto bytes = decode_hex_vec(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct Person {
  std::unique_ptr<Device> device;
  std::string phrase, person_id, code;
};

class SharedVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("sharing-e2e");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    fs::create_directories(dir_ / "server-data");
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
  }
  void TearDown() override {
    o_.device.reset();
    m_.device.reset();
    x_.device.reset();
    r_.device.reset();
    server_.reset();
    if (HasFailure()) std::cerr << "kept " << dir_ << "\n";
    else if (!dir_.empty()) headless_test::remove_root(dir_);
  }
  fs::path vaults(const std::string& name) const { return dir_ / name / "data" / "quvant.desktop" / "vaults"; }
  size_t vault_count(const std::string& name) const {
    size_t n = 0;
    if (fs::exists(vaults(name)))
      for (const auto& e : fs::directory_iterator(vaults(name))) n += e.is_directory();
    return n;
  }
  // A person made and registered on a device of its own; `extra_env` is
  // added to the device's environment.
  Person person(const std::string& name, const std::vector<std::string>& extra_env = {}) {
    Person p;
    std::vector<std::string> env = kCheap;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    p.device = std::make_unique<Device>(dir_ / name, std::move(env));
    p.device->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json made = p.device->ok("sync|sync_person_setup");
    p.phrase = made.value("phrase", "");
    p.person_id = made.value("person_id_hex", "");
    p.code = made.value("identity_code", "");
    json registered = p.device->ok("sync|sync_person_register", {{"phrase", p.phrase}});
    EXPECT_EQ(registered["approved"], true) << registered.dump();
    return p;
  }
  // A person-held vault on O, published under its namespace.
  std::string owner_vault(Person& p, std::string& ns) {
    Device& d = *p.device;
    json ticket = d.ok("vault-creation|begin", {{"password", kPassword}});
    const std::string id = d.ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
    d.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", p.phrase}});
    d.sync();
    auto state = json::parse(file_text(d.vault(id) / "sync-state.json"));
    ns = state.value("namespace_hex", "");
    return id;
  }
  json invite(Device& d, const std::string& code) {
    return d.call("sync|sync_person_create_invite",
                  {{"recipientCode", code}, {"vaultLabel", "shared"}, {"createdAtSecs", 1700000000}});
  }
  std::string kind(const json& answer) { return answer.contains("error") ? answer["error"].value("kind", "") : ""; }
  json accept(Person& p, const std::string& invite_id, const std::string& owner_code) {
    return p.device->call("sync|sync_person_accept_invite", {{"inviteIdHex", invite_id},
                                                            {"ownerCode", owner_code},
                                                            {"phrase", p.phrase},
                                                            {"password", kMemberPassword}});
  }

  // O invites each of `members` (the answers into `invites`) and syncs;
  // each member then accepts (the answers into `accepted`) and syncs.
  void invite_and_accept(const std::vector<Person*>& members, std::map<Person*, json>& invites,
                         std::map<Person*, json>& accepted) {
    Device& o = *o_.device;
    for (Person* p : members) {
      invites[p] = invite(o, p->code);
      ASSERT_TRUE(invites[p].contains("ok")) << invites[p].dump();
    }
    EXPECT_EQ(o.sync()["state"], "idle");
    for (Person* p : members) {
      const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
      json& joined = accepted[p] = accept(*p, invite_id, o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      EXPECT_EQ(p->device->sync()["state"], "idle");
    }
  }

  // Persons O, M and R; O's vault, once `seed` has written O's first notes
  // and O has synced, is shared with M and with R, who accept and sync.
  struct SharedWithTwo {
    std::string vault, ns;       // O's vault and its namespace
    json to_m, to_r;             // O's two invite answers
    std::string m_vault, r_vault;  // the vault ids on M's and R's devices
  };
  void share_with_m_and_r(const std::function<void(Device&)>& seed, SharedWithTwo& out) {
    o_ = person("o");
    m_ = person("m");
    r_ = person("r");
    out.vault = owner_vault(o_, out.ns);
    ASSERT_EQ(out.ns.size(), 32u);
    Device& o = *o_.device;
    seed(o);
    o.sync();
    out.to_m = invite(o, m_.code);
    out.to_r = invite(o, r_.code);
    ASSERT_TRUE(out.to_m.contains("ok") && out.to_r.contains("ok")) << out.to_m.dump() << out.to_r.dump();
    o.sync();
    for (auto [p, id] : {std::pair{&m_, &out.m_vault}, std::pair{&r_, &out.r_vault}}) {
      const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
      json joined = accept(*p, invite_id, o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      *id = joined["ok"]["vault_id"];
      EXPECT_EQ(p->device->sync()["state"], "idle");
    }
    EXPECT_EQ(o.sync()["state"], "idle");
  }

  // Person profile requests of one method (and, when given, answered with
  // one status) in the server's log since it was last cleared.
  size_t profile_requests(const std::string& method, std::optional<int> status = std::nullopt) const {
    server_->settle_log();
    size_t n = 0;
    json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    if (log.is_object())
      for (const auto& r : log["requests"])
        n += r.value("method", "") == method && r.value("path", "").find("/profiles/") != std::string::npos &&
             (!status || r.value("status", 0) == *status);
    return n;
  }
  // The person's credentials on `name`'s device, and that file replaced
  // whole, as the device's own writers replace it.
  fs::path person_auth_file(const std::string& name) const {
    return dir_ / name / "data" / "quvant.desktop" / "person-auth.json";
  }
  // `name` joins `p` as a further device, approved by `p`'s first device;
  // `extra` adds to its environment.
  std::unique_ptr<Device> join_device(Person& p, const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = kCheap;
    env.insert(env.end(), extra.begin(), extra.end());
    auto d = std::make_unique<Device>(dir_ / name, env);
    d->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    d->ok("sync|sync_person_join_device",
          {{"personIdHex", p.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", p.phrase}});
    const std::string id = json::parse(file_text(person_auth_file(name)))["device_id_hex"];
    p.device->ok("sync|sync_approve_device", {{"deviceIdHex", id}});
    EXPECT_EQ(d->ok("sync|sync_person_claim_device")["approved"], true);
    return d;
  }
  // O's further device, the vault the person's listing finds open.
  std::unique_ptr<Device> owner_device(const std::string& name) {
    auto d = join_device(o_, name);
    json listed = d->ok("sync|sync_person_list_vaults");
    EXPECT_EQ(listed.size(), 1u) << listed.dump();
    const std::string vault = listed.size() == 1 ? listed[0].value("vault_id", "") : "";
    d->ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
    d->ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return d;
  }
  // O's further device `name`, opened once, then started again with
  // `clock` added to its environment (a clock standing still, say), its
  // vault and the person unlocked, and synced once: it stays in x_.
  void restart_owner_device(const std::string& name, const std::vector<std::string>& clock, std::string& vault) {
    x_.device = owner_device(name);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    json listed = x_.device->ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    vault = listed[0].value("vault_id", "");
    EXPECT_EQ(x_.device->sync()["state"], "idle");
    x_.device.reset();
    std::vector<std::string> env = kCheap;
    env.insert(env.end(), clock.begin(), clock.end());
    x_.device = std::make_unique<Device>(dir_ / name, std::move(env));
    x_.device->ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
    if (x_.device->ok("sync|sync_person_status")["identity_unlocked"] != true)
      x_.device->ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    EXPECT_EQ(x_.device->sync()["state"], "idle");
  }
  void replace_person_auth(const std::string& name, const std::string& text) const {
    const fs::path tmp = person_auth_file(name).string() + ".test";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, person_auth_file(name));
  }
  // Every device is pointed at the server's new address but `left_away`,
  // which reaches it only once the test points it there.
  void restart_server(const Device* left_away = nullptr) {
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
    for (Person* p : {&o_, &m_, &x_, &r_})
      if (p->device && p->device.get() != left_away)
        p->device->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  }
  // Cycles on both until a round changes nothing on either side.
  static void sync_until_quiet(Device& a, Device& b) {
    for (int round = 0; round < 5; ++round) {
      const auto before_a = snapshot(a), before_b = snapshot(b);
      EXPECT_EQ(a.sync()["state"], "idle");
      EXPECT_EQ(b.sync()["state"], "idle");
      if (round > 0 && snapshot(a) == before_a && snapshot(b) == before_b && before_a == before_b) return;
    }
  }
  static std::map<std::string, std::string> snapshot(Device& d) {
    std::map<std::string, std::string> out;
    for (const auto& id : d.ids()) out[id] = d.read(id);
    return out;
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  Person o_, m_, x_, r_;
};

// The keys a member's password record holds, opened the way the device
// opens them; `ok` is false when the record does not open.
struct RecordKeys {
  Key32 group_key, items_key;
  uint64_t epoch = 0;
  bool ok = false;
};
inline RecordKeys record_keys(const fs::path& root, const std::string& vault_id,
                              const std::string& password = kMemberPassword) {
  RecordKeys out;
  auto meta = parse_vault_meta_ext(bytes_of(file_text(root / "vault.meta")));
  auto record = json::parse(file_text(root / "vault.member-unlock"), nullptr, false);
  auto id = parse_vault_id(std::optional<std::string_view>(vault_id));
  if (!meta || !record.is_object() || !record.contains("salt_hex") || !id) return out;
  auto salt = decode_hex_16(std::string(record["salt_hex"]));
  if (!salt) return out;
  auto key = sync::derive_member_unlock_key(bytes_of(password), *salt, meta->base.vault_id.span(), meta->base.kdf);
  if (!key) return out;
  auto material = test_support::run(sync::open_member_unlock_envelope(local_vault_io(), root, *id, *key));
  if (!material) return out;
  out.group_key = std::move(material->group_key);
  out.items_key = std::move(material->items_key);
  out.epoch = material->group_key_epoch;
  out.ok = true;
  return out;
}

// The same two keys as byte strings, for scanning files for them.
struct HeldKeys {
  std::string group_key, items_key;
};
inline HeldKeys keys_in_member_record(const fs::path& root, const std::string& vault_id, const std::string& password) {
  RecordKeys keys = record_keys(root, vault_id, password);
  if (!keys.ok) return {};
  return {std::string(reinterpret_cast<const char*>(keys.group_key.data()), 32),
          std::string(reinterpret_cast<const char*>(keys.items_key.data()), 32)};
}

// The group-key epoch of the "vault.meta" in `root`; 0 when it does not parse.
inline uint64_t epoch_of(const fs::path& root) {
  auto ext = parse_vault_meta_ext(bytes_of(file_text(root / "vault.meta")));
  return ext ? ext->group_key_epoch : 0;
}

}  // namespace zuvo::sharing_test
