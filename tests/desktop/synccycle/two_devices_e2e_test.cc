// Two zuvo_headless devices of one account against zuvo_test_server: edits
// made on both while the server is away converge once it is back, and a
// poke brings one device's change to the other without a manual sync.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/enrol/server_peer.h"
#include "desktop/headless_driver.h"

namespace zuvo::synccycle_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using enrol_test::TestServer;
using headless_test::HeadlessProcess;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

const std::string kPassword = "shared password 7";

std::string bare_hex(const std::string& uuid) {
  std::string h;
  for (char c : uuid)
    if (c != '-') h += c;
  return h;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Device {
 public:
  explicit Device(const fs::path& root) : root_(root), p_(std::make_unique<HeadlessProcess>(root, std::vector<std::string>{}, std::vector<std::string>{}, true)) {}
  json call(const std::string& cmd, json args = json::object()) { return p_->call(cmd, std::move(args)); }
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
  json events(const std::string& wait_for, int timeout_ms) { return p_->events(wait_for, timeout_ms); }
  fs::path vault(const std::string& id) const { return root_ / "data" / "quvant.desktop" / "vaults" / id; }
  std::vector<json> all_events() {
    std::vector<json> out;
    for (const auto& e : p_->take_line_events()) out.push_back(json::parse(e.dump()));
    for (const auto& e : p_->events()) out.push_back(json::parse(e.dump()));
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
    else if (!dir_.empty()) fs::remove_all(dir_);
  }
  void start_server() {
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
  }

  // A creates and enrols a vault; B joins the account (approved at once).
  void enrol_both() {
    a_ = std::make_unique<Device>(dir_ / "a");
    json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
    ASSERT_TRUE(ticket.is_object());
    number_ = ticket["account_number"];
    id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json enrolled = a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                                {"credentialKind", "password"}});
    ASSERT_EQ(enrolled["approved"], true);
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
    b_ = std::make_unique<Device>(dir_ / "b");
    json joined = b_->ok("sync|sync_join_account",
                         {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}});
    ASSERT_TRUE(joined.is_object());
    id_b_ = joined["vault_id"];
  }
  std::string account_hex() {
    auto state = json::parse(sync_test::read_text(a_->vault(id_a_) / "sync-state.json"));
    return state["account_hash_hex"];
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

TEST_F(TwoDevices, OfflineEditsOnBothConvergeAndAPokeBringsTheNextChange) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string shared = a_->create("# Shared\n\nfirst line\n");
  const std::string doomed = a_->create("# Doomed\n\nsoon gone\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(shared), "# Shared\n\nfirst line\n");

  // The server goes away; both devices keep working.
  server_.reset();
  a_->update(shared, "# Shared\n\nfirst line\nadded on A\n");
  const std::string only_a = a_->create("# Made on A\n");
  a_->update(doomed, "---\ndeleted: 2026-12-19T10:00:00Z\n---\n# Doomed\n\nsoon gone\n");
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(doomed)}});
  b_->update(shared, "# Shared\n\nadded on B\nfirst line\n");
  const std::string only_b = b_->create("# Made on B\n");
  EXPECT_EQ(a_->call("sync|sync_now")["ok"]["state"], "error");

  start_server();
  ASSERT_FALSE(HasFatalFailure());
  point_both_at_server();
  a_->sync();
  b_->sync();
  a_->sync();
  expect_same_notes();
  std::string merged = a_->read(shared);
  EXPECT_NE(merged.find("added on A"), std::string::npos) << merged;
  EXPECT_NE(merged.find("added on B"), std::string::npos) << merged;
  EXPECT_EQ(a_->ids().count(only_b), 1u);
  EXPECT_EQ(b_->ids().count(only_a), 1u);
  EXPECT_NE(b_->read(doomed).find("deleted:"), std::string::npos);

  // A's next change reaches B through the poke and B's own loop.
  const std::string late = a_->create("# After the poke\n");
  a_->sync();
  bool arrived = false;
  for (int i = 0; i < 6 && !arrived; ++i) {
    for (const auto& e : b_->events("sync://remote-merged", 10000))
      if (e.value("event", "") == "sync://remote-merged" && e["payload"] == late) arrived = true;
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(b_->read(late), "# After the poke\n");

  // The server holds none of the texts.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "server-data"))
    if (e.is_regular_file()) all += sync_test::read_text(e.path());
  ASSERT_FALSE(all.empty());
  for (const char* secret : {"first line", "added on A", "added on B", "Made on A", "Shared", "soon gone"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  EXPECT_EQ(all.find("sync-token"), std::string::npos);
}


TEST_F(TwoDevices, DeletedOnOneAndEditedOnTheOtherWaitsAsAConflict) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Contested\n\nbody\n");
  a_->sync();
  b_->sync();
  // Both change the note while the server is away, so no cycle of either
  // device's loop sees the other's change first.
  server_.reset();
  const std::string gone = "---\ndeleted: 2026-12-19T11:00:00Z\n---\n# Contested\n\nbody\n";
  a_->update(note, gone);
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(note)}});
  const std::string kept = "# Contested\n\nbody\nedited on B\n";
  b_->update(note, kept);
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  a_->sync();
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  b_->sync();
  // B keeps its edit and holds the deletion as a conflict copy.
  EXPECT_EQ(b_->read(note), kept);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  EXPECT_EQ(b_->ok("sync|sync_status")["state"], "conflicts");
  EXPECT_EQ(b_->ok("sync|sync_take_conflict", {{"originalIdHex", upper(bare_hex(note))}}), gone);
  EXPECT_EQ(b_->call("sync|sync_take_conflict", {{"originalIdHex", "abc"}}),
            (json{{"error", {{"kind", "BadRequest"}}}}));
  EXPECT_TRUE(b_->ok("sync|sync_resolve_conflict", {{"originalIdHex", upper(bare_hex(note))}}).is_null());
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
  // Resolved: B's text goes out over the deletion and reaches A.
  b_->sync();
  a_->sync();
  EXPECT_EQ(a_->read(note), kept);
  EXPECT_EQ(b_->read(note), kept);
}

TEST_F(TwoDevices, RefusedServedRecordsLeaveTheVaultUntouched) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Guarded\n\none\n");
  a_->sync();
  b_->sync();
  fs::path file = b_->vault(id_b_) / "notes" / (note + ".zuv");
  const std::string before = sync_test::read_text(file);
  ASSERT_FALSE(before.empty());
  struct Fault {
    const char* what;
    json rule;
  };
  const std::vector<Fault> faults = {
      {"flipped byte", {{"method", "POST"}, {"path", "/sync/blobs"}, {"serve", {{"flip_byte", -1}}}}},
      {"another nonce", {{"method", "POST"}, {"path", "/sync/blobs"}, {"serve", {{"other_nonce_at", 112}}}}},
      {"older version", {{"method", "POST"}, {"path", "/sync/blobs"}, {"serve", {{"older_version", true}}}}},
      {"head failing its check", {{"method", "GET"}, {"path", "/sync/pull"}, {"head", "flip_record"}}},
      {"head id not the record's", {{"method", "GET"}, {"path", "/sync/pull"}, {"head", "wrong_id"}}},
  };
  // Every rule is in force before the change exists, and the next one
  // before the last goes, so no cycle of B's own loop sees an honest reply.
  auto add = [&](json rule) {
    rule["count"] = -1;
    json r = server_->control(sync::HttpMethod::Post, "/faults", rule);
    return r.value("id", json()).dump();
  };
  std::string current = add(faults[0].rule);
  a_->update(note, "# Guarded\n\none\ntwo\n");
  a_->sync();
  for (size_t i = 0; i < faults.size(); ++i) {
    if (i > 0) {
      std::string next = add(faults[i].rule);
      server_->control(sync::HttpMethod::Delete, "/faults/" + current);
      current = next;
    }
    b_->call("sync|sync_now");
    EXPECT_EQ(sync_test::read_text(file), before) << faults[i].what;
  }
  server_->clear_faults();
  bool alerted = false;
  for (const auto& e : b_->all_events()) alerted = alerted || e.value("event", "") == "sync://integrity-alert";
  EXPECT_TRUE(alerted);
  b_->sync();
  EXPECT_EQ(b_->read(note), "# Guarded\n\none\ntwo\n");
}

TEST_F(TwoDevices, StaleHeadsTwiceThenTheThirdRunLands) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Raced\n");
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 409}, {"error_code", "head_stale"},
                  {"count", 2}});
  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  int pushes = 0;
  for (const auto& p : server_->logged_paths()) pushes += p == "/sync/push";
  EXPECT_EQ(pushes, 3);
  b_->sync();
  EXPECT_EQ(b_->read(note), "# Raced\n");
}

TEST_F(TwoDevices, AnExpiredCursorWithAShortListingQuarantinesAndRestoreBringsItBack) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string lost = a_->create("# Lost on the server\n\nkeep me\n");
  const std::string stays = a_->create("# Stays\n");
  a_->sync();
  b_->sync();
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"status", 410}, {"error_code", "cursor_expired"},
                  {"count", 1}});
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"query_contains", "reconcile=1"},
                  {"listing", {{"omit_ids", json::array({bare_hex(lost)})}}}, {"count", 1}});
  // The second run starts after whichever cycle met the rules has ended.
  b_->sync();
  b_->sync();
  EXPECT_EQ(b_->ids().count(lost), 0u);
  EXPECT_EQ(b_->ids().count(stays), 1u);
  json rows = b_->ok("sync|sync_list_quarantine");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["note_id_hex"], lost);
  const std::string file_name = rows[0]["file_name"];
  EXPECT_EQ(b_->ok("sync|sync_read_quarantine", {{"fileName", file_name}}), "# Lost on the server\n\nkeep me\n");
  EXPECT_EQ(b_->call("sync|sync_read_quarantine", {{"fileName", "../sync-token"}}),
            (json{{"error", {{"kind", "BadRequest"}}}}));
  std::string restored = b_->ok("sync|sync_restore_quarantine", {{"fileName", file_name}});
  EXPECT_NE(restored, lost);
  EXPECT_EQ(b_->read(restored), "# Lost on the server\n\nkeep me\n");
  EXPECT_EQ(b_->ok("sync|sync_list_quarantine"), json::array());
  b_->sync();
  a_->sync();
  EXPECT_EQ(a_->read(restored), "# Lost on the server\n\nkeep me\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
