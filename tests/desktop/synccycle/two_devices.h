// Two zuvo_headless devices of one account against zuvo_test_server: each
// device with its own XDG folders, A creating and enrolling a vault that B
// joins. Shared by the tests of the sync cycle and its planes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/enrol/server_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "protocol/account_number.h"
#include "protocol/base64.h"
#include "desktop/headless_driver.h"

namespace zuvo::synccycle_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using enrol_test::TestServer;
using headless_test::HeadlessProcess;

inline bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline const std::string kPassword = "shared password 7";

inline std::string bare_hex(const std::string& uuid) {
  std::string h;
  for (char c : uuid)
    if (c != '-') h += c;
  return h;
}
inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Device {
 public:
  explicit Device(const fs::path& root, std::vector<std::string> env = {})
      : root_(root), p_(std::make_unique<HeadlessProcess>(root, std::move(env), std::vector<std::string>{}, true)) {}
  void post(const std::string& cmd, json args = json::object()) { p_->post(cmd, std::move(args)); }
  bool kill9() { return p_->kill_program(); }
  // The zuvo_headless process (not its keyring wrapper).
  pid_t program_pid() const { return p_->program_pid(); }
  // Closes its input, as a person quitting does, and answers its wait
  // status once it has ended.
  int end() { return p_->finish(); }
  // Whether a posted line's answer has come, after waiting up to
  // `timeout_ms` for it (read nothing since an "events" line).
  bool answer_waiting(int timeout_ms) { return p_->output_waiting(timeout_ms); }
  json advance(uint64_t ms) { return p_->send(json{{"driver", "advance"}, {"ms", ms}}); }
  // A driver line of its own ({"driver": ...}).
  json driver(json line) { return p_->send(std::move(line)); }
  // A driver line sent without waiting for its answer.
  void post_line(const json& line) { p_->post(headless_test::json::parse(line.dump())); }
  json call(const std::string& cmd, json args = json::object()) { return p_->call(cmd, std::move(args)); }
  // The next answer line, sending nothing (see HeadlessProcess::receive).
  json receive() { return p_->receive(); }
  json ok(const std::string& cmd, json args = json::object()) {
    json a = call(cmd, std::move(args));
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.contains("ok") ? a["ok"] : json();
  }
  std::string create(const std::string& text) { return ok("notes|note_create", {{"plaintext", text}}).get<std::string>(); }
  void update(const std::string& id, const std::string& text) {
    ok("notes|note_update", {{"noteId", id}, {"plaintext", text}, {"expectedBaseHashHex", nullptr}});
  }
  std::string read(const std::string& id) {
    json a = call("notes|note_read", {{"noteId", id}});
    return a.contains("ok") && a["ok"].is_string() ? a["ok"].get<std::string>() : std::string();
  }
  std::set<std::string> ids() {
    std::set<std::string> out;
    json a = call("notes|note_list");
    if (a.contains("ok"))
      for (const auto& v : a["ok"]) out.insert(v.is_string() ? v.get<std::string>() : v.value("id", ""));
    return out;
  }
  json sync() { return ok("sync|sync_now"); }
  // The status once no cycle is running: a push from the other device can
  // wake this device's own loop just after `sync` returned.
  // Polled until it says so, for at most a minute: a loaded machine runs
  // that cycle slowly.
  json settled_status() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json status = ok("sync|sync_status");
    while (status.value("state", "") == "syncing" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = ok("sync|sync_status");
    }
    return status;
  }
  json events(const std::string& wait_for, int timeout_ms) { return p_->events(wait_for, timeout_ms); }
  fs::path vault(const std::string& id) const { return root_ / "data" / "quvant.desktop" / "vaults" / id; }
  // Every event so far. The "events" line goes first: the event lines that
  // followed the last answer are read with its answer.
  std::vector<json> all_events() {
    std::vector<json> out;
    const json between = p_->events();
    for (const auto& e : p_->take_line_events()) out.push_back(json::parse(e.dump()));
    for (const auto& e : between) out.push_back(json::parse(e.dump()));
    return out;
  }

 private:
  fs::path root_;
  std::unique_ptr<HeadlessProcess> p_;
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("synccycle-e2e");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    fs::create_directories(dir_ / "server-data");
    start_server();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    server_.reset();
    // A failed run keeps the devices' logs to look at.
    if (HasFailure()) std::cerr << "kept " << dir_ << "\n";
    else if (!dir_.empty()) ::zuvo::headless_test::remove_root(dir_);
  }
  void start_server() {
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
  }

  // A creates and enrols a vault.
  void enrol_a(std::vector<std::string> a_env = {}) {
    a_ = std::make_unique<Device>(dir_ / "a", std::move(a_env));
    json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
    ASSERT_TRUE(ticket.is_object());
    number_ = ticket["account_number"];
    id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json enrolled = a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                                {"credentialKind", "password"}});
    ASSERT_EQ(enrolled["approved"], true);
  }
  // A creates and enrols a vault; B joins the account (approved at once).
  void enrol_both(std::vector<std::string> a_env = {}) {
    enrol_a(std::move(a_env));
    ASSERT_FALSE(HasFatalFailure());
    join_b();
  }
  // A's vault written here (the test knows its keys), named by the account
  // of `number` and enrolled under it; B joins.
  void enrol_written(const unlock_test::WrittenVault& written, const AccountNumber& number) {
    id_a_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(dir_ / "a", id_a_, written);
    number_ = number.display;
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json enrolled = a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                                {"credentialKind", "password"}});
    ASSERT_EQ(enrolled["approved"], true);
    join_b();
  }
  void join_b(std::vector<std::string> b_env = {}) {
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
    b_ = std::make_unique<Device>(dir_ / "b", std::move(b_env));
    json joined = b_->ok("sync|sync_join_account",
                         {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}});
    ASSERT_TRUE(joined.is_object());
    id_b_ = joined["vault_id"];
  }
  // One person holds both devices of the enrolled vault, so that A can make
  // it shared (share_vault_from_a). B's process ends here, before A
  // publishes: its own loop, woken by A's push, would meet the re-key first
  // and stage the shared vault.meta, which a later unlock on B's folders
  // would then adopt without a word.
  void one_person_on_both_devices() {
    json made = a_->ok("sync|sync_person_setup");
    const std::string phrase = made.value("phrase", ""), person = made.value("person_id_hex", "");
    ASSERT_EQ(a_->ok("sync|sync_person_register", {{"phrase", phrase}})["approved"], true);
    if (a_->ok("sync|sync_person_status")["identity_unlocked"] != true)
      a_->ok("sync|sync_person_unlock", {{"phrase", phrase}});
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", person}, {"auto_approve", true}});
    b_->ok("sync|sync_person_join_device",
           {{"personIdHex", person}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase}});
    ASSERT_EQ(b_->ok("sync|sync_person_claim_device")["approved"], true);
    b_.reset();
  }
  // A makes the vault shared and publishes it: a re-key B's next cycle meets.
  void share_vault_from_a() {
    EXPECT_EQ(a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}})["group_key_epoch"], 1);
    ASSERT_EQ(a_->sync()["state"], "idle");
  }
  std::string account_hex() {
    auto state = json::parse(sync_test::read_text(a_->vault(id_a_) / "sync-state.json"));
    return state["account_hash_hex"];
  }
  // The one blob the server holds whose bytes begin with `magic`.
  std::string blob_with_magic(const char* magic) {
    const std::string account = account_hex();
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + account)["blobs"];
    std::vector<std::string> found;
    for (const auto& [id, blob] : blobs.items()) {
      const fs::path file = dir_ / "server-data" / "blobs" /
                            (account + "-" + id + "-" + std::to_string(blob.value("version", uint64_t{0})));
      auto bytes = base64_decode_strict(fs::exists(file) ? sync_test::read_text(file) : std::string());
      if (bytes && bytes->size() > 4 && std::memcmp(bytes->data(), magic, std::strlen(magic)) == 0)
        found.push_back(id);
    }
    EXPECT_EQ(found.size(), 1u) << magic;
    return found.empty() ? std::string() : found.front();
  }
  // The version the server holds of one blob (0 for none).
  uint64_t server_version(const std::string& id) {
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["blobs"];
    return blobs.contains(id) ? blobs[id].value("version", uint64_t{0}) : 0;
  }
  // The device again with its clock standing still: its own loop runs
  // only as far as the test moves that clock (`Device::advance`).
  void restart_on_manual_clock(std::unique_ptr<Device>& d, const char* name, const std::string& vault_id) {
    d.reset();
    d = std::make_unique<Device>(dir_ / name, std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    d->ok("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", kPassword}});
  }
  // Moves A's clock past its loop's first tick with the vault open (a
  // cycle that pushes only what it finds waiting) and then past a local
  // change's delay (a pushing cycle).
  void run_a_loop_past_a_change() {
    for (uint64_t ms : {1000, 6000}) EXPECT_TRUE(a_->advance(ms).contains("ok"));
  }
  void point_both_at_server() {
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  }
  void expect_same_notes() {
    auto ids = a_->ids();
    EXPECT_EQ(ids, b_->ids());
    for (const auto& id : ids) EXPECT_EQ(a_->read(id), b_->read(id)) << id;
    json fa = a_->ok("sync|sync_head_fingerprint"), fb = b_->ok("sync|sync_head_fingerprint");
    EXPECT_TRUE(fa.is_string());
    EXPECT_EQ(fa, fb);
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Device> a_, b_;
  std::string number_, id_a_, id_b_;
};

}  // namespace zuvo::synccycle_test
