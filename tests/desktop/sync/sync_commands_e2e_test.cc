// The sync plug-in through zuvo_headless: the 64 routed names, the endpoint
// commands against zuvo_test_server over TLS, and Tor routing failing closed.
#include <gtest/gtest.h>

#include <fstream>

#include "core/synctransport/sync_server_peer.h"
#include "desktop/context/catalog.h"
#include "desktop/headless_driver.h"

namespace {

using namespace zuvo::headless_test;
using zuvo::sync_test::SyncServerPeer;

// Fixture for tests that drive zuvo_headless with JSON command lines and compare the exact
// answers. A test passes its calls to run(), which returns the answers in call order, and then
// looks at the files left under app_data() or at what the test server recorded. The certificates
// belong to the whole suite, while root_ belongs to one test. So settings written by one run() are
// there for the next run() of the same test, which several tests rely on.
class SyncCommandsHeadless : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new fs::path(make_root("synccerts"));
    ok_ = zuvo::sync_test::make_certificates(*certs_, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*certs_);
    delete certs_;
  }
  void SetUp() override {
    // The result of the suite-wide setup is checked here, so that without certificates the test
    // bodies are skipped instead of failing later with misleading TLS errors.
    ASSERT_TRUE(ok_);
    root_ = make_root("syncheadless");
  }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }
  fs::path app_data() const { return root_ / "data" / "quvant.desktop"; }
  // Environment assignment that makes the host accept the suite's own authority. It is passed per
  // run, so leaving it out is how a test gets an untrusted server.
  std::string trust() const { return "ZUVO_TEST_TRUST_ANCHOR=" + (*certs_ / "ca.pem").string(); }
  // The calls of one vector go to the same host run, so a later call sees the state an earlier one
  // left, and answer i belongs to call i. env holds assignments separated by spaces, as in
  // "HOME=no-home XDG_DATA_HOME=no-data".
  std::vector<json> run(const std::vector<json>& calls, const std::string& env = "") {
    std::vector<std::string> lines;
    for (const auto& c : calls) lines.push_back(c.dump());
    return answers_of(run_lines(root_, lines, env));
  }
  // A file that does not exist reads as an empty string, so comparing with expected text also
  // fails when nothing was written.
  std::string file(const std::string& name) const {
    std::ifstream f(app_data() / name);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // Allocated in SetUpTestSuite and deleted in TearDownTestSuite; trust() and the servers
  // dereference it, so it is valid only between the two.
  static fs::path* certs_;
  static bool ok_;
  fs::path root_;
};
fs::path* SyncCommandsHeadless::certs_ = nullptr;
bool SyncCommandsHeadless::ok_ = false;

TEST_F(SyncCommandsHeadless, EveryNameRoutesExactly) {
  // The plug-in's names, sorted.
  const auto& names = zuvo::desktop::find_plugin("sync")->commands;
  std::vector<json> calls;
  // No arguments are passed, and the order of the names is kept: the checks below find an answer
  // by the position of its name, with the misspelt names following from index names.size().
  for (std::string_view name : names) calls.push_back(call("sync|" + std::string(name)));
  // Near misses by case, a trailing space, one letter less and one letter more: the lookup must
  // neither fold, trim nor match by prefix.
  for (const char* bad : {"Sync_now", "sync_now ", "sync_no", "sync_nowx"}) calls.push_back(call(std::string("sync|") + bad));
  auto out = run(calls);
  ASSERT_EQ(out.size(), calls.size());
  // Names that are exempt from the NotAvailable check below. A command added to the plug-in but
  // not to this set is expected to answer NotAvailable.
  const std::set<std::string> built = {
      "sync_awareness_stats",   "sync_get_endpoint",      "sync_get_tor_state",     "sync_set_endpoint",
      "sync_set_tor_routing",   "sync_enroll",            "sync_join_account",      "sync_list_devices",
      "sync_approve_device",    "sync_remove_device",     "sync_account_status",    "sync_get_tor_routing",
      "sync_verify_hold_begin", "sync_verify_hold_end",   "sync_device_join_qr",    "sync_person_join_qr",
      "sync_member_join_qr",    "sync_decode_join_qr",    "sync_accept_beta_terms", "sync_beta_terms_accepted",
      "sync_now",               "sync_status",            "sync_head_fingerprint",  "sync_mark_tombstone",
      "sync_pending_conflicts", "sync_take_conflict",     "sync_resolve_conflict",  "sync_list_quarantine",
      "sync_read_quarantine",   "sync_restore_quarantine", "sync_delete_quarantine", "sync_published_state",
      "sync_unsynced_edits",    "sync_materialisation_progress", "sync_reset_local", "sync_vault_doctor",
      "sync_person_setup",      "sync_person_register",   "sync_person_status",     "sync_person_account_number",
      "sync_person_join_device", "sync_person_claim_device", "sync_person_lock",     "sync_person_unlock",
      "sync_person_list_vaults", "sync_person_list_invites", "sync_list_vault_invites", "sync_person_decline_invite",
      "sync_person_create_invite", "sync_person_accept_invite", "sync_member_join_vault",
      "sync_remove_member",
      "sync_person_set_member_pin", "sync_person_set_member_password", "sync_person_set_member_biometric",
      "sync_person_clear_member_unlock", "sync_person_unlock_member_vault_with_pin",
      "sync_person_unlock_member_vault_with_password", "sync_person_unlock_member_vault_with_biometric",
      "sync_member_unlock_status", "sync_member_vault_status",
      "resolve_identity", "sync_list_roster", "sync_start_b2b_migration"};
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name(names[i]);
    if (built.count(name)) continue;
    EXPECT_EQ(out[i]["error"]["kind"], "NotAvailable") << name << out[i].dump();
  }
  // The form of the error tells who refused: a plug-in command's own error is an object with a
  // kind, a refusal by the framework is plain text.
  for (size_t i = names.size(); i < out.size(); ++i)
    EXPECT_TRUE(out[i]["error"].is_string()) << out[i].dump();  // refused before any plug-in runs
  // Statistics before any traffic; a missing argument is the framework's.
  auto stats = out[4]["ok"];
  // Index 4 is sync_awareness_stats in the sorted names, after resolve_identity,
  // sync_accept_beta_terms, sync_account_status and sync_approve_device. A new name that sorts
  // before it shifts this index. The text comparison also fixes the order of the keys.
  EXPECT_EQ(stats.dump(),
            R"({"batchesPosted":0,"framesPosted":0,"lastBatchLen":0,"generation":0,"rooms":0,"received":0,)"
            R"("presenceRouted":0,"rxNoRoom":0,"rxSelfEcho":0,"rxNoSession":0,"rxNoOpenNote":0,"keypairGroup":false,)"
            R"("rxOutRoomMissed":0,"rxOpenFailed":0,"windowMs":0})");
  // Index 56 is sync_set_tor_routing, called without its "enabled" argument; it depends on the
  // sorted order in the same way.
  EXPECT_TRUE(out[56]["error"].get<std::string>().find("missing required key enabled") != std::string::npos)
      << out[56].dump();
}

TEST_F(SyncCommandsHeadless, SetEndpointProbesAndStoresTheTlsEndpoint) {
  SyncServerPeer server(root_, "127.0.0.1", *certs_);
  ASSERT_TRUE(server.ready()) << server.output();
  auto out = run({call("sync|sync_set_endpoint", {{"endpointUrl", server.https_url()}, {"inviteCode", "inv"}}),
                  call("sync|sync_get_endpoint")},
                 trust());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["ok"].dump(), R"({"fingerprint":null,"pin_source":"platform_trust_store"})") << out[0].dump();
  EXPECT_EQ(out[1]["ok"].dump(), R"({"endpoint_url":")" + server.https_url() +
                                     R"(","cert_pin_hex":null,"pin_source":"platform_trust_store","invite_code":"inv"})");
  // Compared byte for byte: two-space indentation, no newline at the end, and no keys for the pin
  // values that the answer reports as null.
  EXPECT_EQ(file("sync-config.json"),
            "{\n  \"endpoint_url\": \"" + server.https_url() + "\",\n  \"invite_code\": \"inv\"\n}");
  // The probe was one TLS connection that sent no request.
  auto conns = server.connections();
  // Two commands ran but one connection was made, so reading the endpoint back contacts nobody.
  ASSERT_EQ(conns.size(), 1u) << conns.dump();
  EXPECT_EQ(conns[0]["tls"], true);
  EXPECT_TRUE(server.requests().empty());

  // Without the test authority the same server is untrusted; nothing changes.
  std::string before = file("sync-config.json");
  // The URL differs from the stored one and no invite code is given, so a write in spite of the
  // refusal would change the file.
  auto refused = run({call("sync|sync_set_endpoint", {{"endpointUrl", server.https_url() + "/other"}})});
  EXPECT_EQ(refused[0]["error"].dump(), R"({"kind":"TlsFailure"})");
  EXPECT_EQ(file("sync-config.json"), before);

  // Plain http to loopback is stored without contact; others are refused.
  auto plain = run({call("sync|sync_set_endpoint", {{"endpointUrl", "http://localhost:1"}}),
                    call("sync|sync_set_endpoint", {{"endpointUrl", "http://192.168.1.1:80"}}),
                    call("sync|sync_set_endpoint", {{"endpointUrl", "https://host:notaport"}}),
                    call("sync|sync_set_endpoint", {{"endpointUrl", "https://::1"}}),
                    call("sync|sync_set_endpoint", {{"endpointUrl", ""}}),
                    call("sync|sync_set_endpoint", json::object())});
  EXPECT_EQ(plain[0]["ok"].dump(), R"({"fingerprint":null,"pin_source":null})");
  // Among these are http to an address that is not loopback, a port that is not a number and an
  // IPv6 literal without brackets. They share one error kind with a server that cannot be reached.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(plain[i]["error"].dump(), R"({"kind":"Unreachable"})") << i;
  // Leaving out endpointUrl is no error: it clears the endpoint.
  EXPECT_EQ(plain[5]["ok"].dump(), R"({"fingerprint":null,"pin_source":null})");
  EXPECT_EQ(file("sync-config.json"), "{\n  \"endpoint_url\": null\n}");
}

TEST_F(SyncCommandsHeadless, RoutingOnRefusesRemoteEndpointsWithoutConnecting) {
  SyncServerPeer server(root_, "127.0.0.2", *certs_);
  ASSERT_TRUE(server.ready()) << server.output();
  auto out = run({call("sync|sync_set_tor_routing", {{"enabled", true}}),
                  call("sync|sync_get_tor_state"),
                  call("sync|sync_set_endpoint", {{"endpointUrl", server.https_url()}}),
                  call("sync|sync_set_endpoint", {{"endpointUrl", "http://localhost:9"}}),
                  call("sync|sync_get_tor_state"),
                  call("sync|sync_set_tor_routing", {{"enabled", false}}),
                  call("sync|sync_get_tor_state"),
                  call("sync|sync_set_endpoint", {{"endpointUrl", server.https_url()}})},
                 trust());
  ASSERT_EQ(out.size(), 8u);
  // The sidecar cannot start on this platform, yet the next answer shows enabled true with state
  // failed. The failed start does not switch routing back off, which is what keeps remote traffic
  // blocked.
  EXPECT_EQ(out[0]["error"].dump(), R"({"kind":"SidecarStartFailed","detail":{"reason":"NotBuiltForThisPlatform"}})");
  EXPECT_EQ(out[1]["ok"].dump(), R"({"enabled":true,"state":{"kind":"failed"},"exempt":false})");
  EXPECT_EQ(out[2]["error"].dump(), R"({"kind":"Unreachable"})");
  EXPECT_EQ(out[3]["ok"].dump(), R"({"fingerprint":null,"pin_source":null})");
  EXPECT_EQ(out[4]["ok"].dump(), R"({"enabled":true,"state":{"kind":"failed"},"exempt":true})");
  EXPECT_EQ(out[5]["ok"].dump(), R"({"enabled":false})");
  // The localhost endpoint is still stored here, but exempt is false again: it is reported only
  // while routing is on.
  EXPECT_EQ(out[6]["ok"].dump(), R"({"enabled":false,"state":{"kind":"stopped"},"exempt":false})");
  EXPECT_EQ(out[7]["ok"].dump(), R"({"fingerprint":null,"pin_source":"platform_trust_store"})") << out[7].dump();
  // Only the probe after routing was switched off reached the server.
  EXPECT_EQ(server.connections().size(), 1u) << server.connections().dump();
  EXPECT_EQ(file("tor-routing.json"), "{\n  \"enabled\": false\n}");
  EXPECT_NE(read_log(root_).find("sync_tor_fail_closed"), std::string::npos);
}

TEST_F(SyncCommandsHeadless, StoredRoutingIsRestoredAtStart) {
  fs::create_directories(app_data());
  // Text that does not parse counts as routing on, so a damaged file cannot silently open direct
  // connections. The first element is spelled std::pair because the type of the list is deduced
  // from it.
  for (auto [text, on] : {std::pair{"{\n  \"enabled\": true\n}", true}, {"not json", true},
                          {"{\"enabled\":false}", false}}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // host starts and reads it.
    std::ofstream(app_data() / "tor-routing.json") << text;
    auto out = run({call("sync|sync_get_tor_state")});
    EXPECT_EQ(out[0]["ok"]["enabled"], on) << text;
    EXPECT_EQ(out[0]["ok"]["state"]["kind"], on ? "failed" : "stopped") << text;
  }
  fs::remove(app_data() / "tor-routing.json");
  // A missing file means off, in contrast to an unreadable one.
  EXPECT_EQ(run({call("sync|sync_get_tor_state")})[0]["ok"]["enabled"], false);
}

TEST_F(SyncCommandsHeadless, UnpreparableConfigurationFolderLeavesTheGateAlone) {
  // A file where the configuration folder should be: root writes through
  // permissions, not through this.
  fs::create_directories(app_data().parent_path());
  std::ofstream(app_data()) << "not a folder";
  auto out = run({call("sync|sync_set_tor_routing", {{"enabled", true}}), call("sync|sync_get_tor_state")});
  EXPECT_EQ(out[0]["error"]["kind"], "Io") << out[0].dump();
  // Here the setting could not be saved, and routing stays off and stopped. This differs from a
  // failed sidecar start, where the choice is kept and routing stays on.
  EXPECT_EQ(out[1]["ok"].dump(), R"({"enabled":false,"state":{"kind":"stopped"},"exempt":false})");
  fs::remove(app_data());
}

// A read-only view that never fails: with no application folder to resolve
// (neither XDG_DATA_HOME nor HOME absolute) and with no vault at all, the
// answer is the record of a vault never published.
TEST_F(SyncCommandsHeadless, PublishedStateIsAllFalseWhereNoVaultIsFound) {
  const std::string never = R"({"published":false,"namespace_hex":null,"published_at_ms":null,"person_born":false})";
  auto unresolved = run({call("sync|sync_published_state")}, "HOME=no-home XDG_DATA_HOME=no-data");
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0]["ok"].dump(), never) << unresolved[0].dump();
  // The usual environment this time: the application folder resolves, but this test's root has no
  // vault in it.
  auto empty = run({call("sync|sync_published_state")});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["ok"].dump(), never) << empty[0].dump();
}

// The quarantine read and restore leave a missing name to the framework, and
// a restore where no vault folder is there fails before any file is read.
TEST_F(SyncCommandsHeadless, QuarantineReadAndRestoreRefuseAMissingNameAndVault) {
  // A well-formed name, so the failures of the last two calls come from the absent vault and not
  // from the name.
  const std::string name = "018f1c2a-3b4d-7e5f-8a9b-0c1d2e3f4a5b.zuv";
  auto out = run({call("sync|sync_read_quarantine"), call("sync|sync_restore_quarantine"),
                  call("sync|sync_read_quarantine", {{"fileName", 7}}),
                  call("sync|sync_restore_quarantine", {{"fileName", name}}),
                  call("sync|sync_read_quarantine", {{"fileName", name}})});
  ASSERT_EQ(out.size(), 5u);
  for (int i : {0, 1}) {
    ASSERT_TRUE(out[i]["error"].is_string()) << out[i].dump();
    EXPECT_NE(out[i]["error"].get<std::string>().find("missing required key fileName"), std::string::npos) << out[i].dump();
  }
  ASSERT_TRUE(out[2]["error"].is_string()) << out[2].dump();
  EXPECT_NE(out[2]["error"].get<std::string>().find("invalid args `fileName`"), std::string::npos) << out[2].dump();
  // With the same name and no vault, restore answers Internal but read answers BadRequest; the two
  // commands do not share an error kind.
  EXPECT_EQ(out[3], (json{{"error", {{"kind", "Internal"}}}})) << out[3].dump();
  EXPECT_EQ(out[4], (json{{"error", {{"kind", "BadRequest"}}}})) << out[4].dump();
  // The refused restore must not create the vaults folder as a side effect.
  EXPECT_FALSE(fs::exists(app_data() / "vaults"));
}

// A missing or ill-typed conflict id is the framework's argument failure,
// named by key and command; a text that is no id is the command's own
// BadRequest.
TEST_F(SyncCommandsHeadless, ConflictCommandsLeaveAMissingOrIllTypedIdToTheFramework) {
  // 32 hex digits, the accepted form of an id. The cases below spoil it in one way at a time:
  // wrapped in an array, cut to 31 digits, or with x as its first character. A null value counts
  // as missing, not as a wrong type.
  const std::string digits(32, 'a');
  const struct {
    json args;
    std::string reason;  // empty: the command's BadRequest
  } cases[] = {
      {json::object(), "command {} missing required key originalIdHex"},
      {{{"originalIdHex", nullptr}}, "command {} missing required key originalIdHex"},
      {{{"originalIdHex", 7}}, "invalid type: expected a string"},
      {{{"originalIdHex", json::array({digits})}}, "invalid type: expected a string"},
      {{{"originalIdHex", digits.substr(1)}}, ""},
      {{{"originalIdHex", "x" + digits.substr(1)}}, ""},
  };
  for (const char* command : {"sync_take_conflict", "sync_resolve_conflict"}) {
    std::vector<json> calls;
    for (const auto& c : cases) calls.push_back(call(std::string("sync|") + command, c.args));
    auto out = run(calls);
    ASSERT_EQ(out.size(), calls.size());
    for (size_t i = 0; i < out.size(); ++i) {
      std::string reason = cases[i].reason;
      // The framework's text names the command a second time inside the reason, so "command {}
      // missing required key originalIdHex" becomes "command sync_take_conflict missing required
      // key originalIdHex" for the first command.
      if (auto at = reason.find("{}"); at != std::string::npos) reason.replace(at, 2, command);
      const json want = reason.empty() ? json{{"kind", "BadRequest"}}
                                       : json("invalid args `originalIdHex` for command `" + std::string(command) +
                                              "`: " + reason);
      // The whole answer is compared, so an extra key beside "error" fails too. The parentheses
      // round the json value are needed because the macro would otherwise split it at the comma.
      EXPECT_EQ(out[i], (json{{"error", want}})) << command << " " << cases[i].args.dump();
    }
  }
}

}  // namespace
