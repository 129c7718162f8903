// The listeners as the real host starts them: an unlocked vault with a
// sync token opens the poke and awareness streams on zuvo_test_server; with Tor routing on
// and no ready proxy the host opens no connection at all.
#include <gtest/gtest.h>

#include <fstream>

#include "core/synctransport/sync_server_peer.h"
#include "desktop/headless_driver.h"
#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"

namespace zuvo::unlock_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::call;
using sync_test::SyncServerPeer;

class SyncListenersHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("synclisten");
    const VaultId id = *new_uuid_v7();
    id_text_ = vault_id_to_string(id);
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV5, "pw"));
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path app_data() const { return root_ / "data" / "quvant.desktop"; }

  // Unlocks, then keeps the program running for `ms` so its listeners tick.
  void run_unlocked(const std::string& env, int ms) {
    std::vector<std::string> lines{
        call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "pw"}}).dump(),
        json{{"driver", "events"}, {"wait_for", "no-such-event"}, {"timeout_ms", ms}}.dump()};
    auto out = headless_test::run_lines(root_, lines, env);
    ASSERT_FALSE(out.empty());
    EXPECT_FALSE(out[0].contains("error")) << out[0].dump();
  }
  void configure(const std::string& endpoint, const std::string& token_hex) {
    fs::create_directories(app_data());
    std::ofstream(app_data() / "sync-config.json") << json{{"endpoint_url", endpoint}}.dump();
    std::ofstream(vault_ / "sync-token") << token_hex << "\n";
  }

  fs::path root_, vault_;
  std::string id_text_;
};

TEST_F(SyncListenersHeadless, UnlockedVaultHoldsThePokeStreamOpen) {
  SyncServerPeer server(root_);
  ASSERT_TRUE(server.ready()) << server.output();
  auto t = sync::build_sync_transport(server.http_url());
  auto account = sync_test::register_and_login(**t);
  ASSERT_TRUE(account);
  configure(server.http_url(), account->token_hex);
  run_unlocked("", 7000);  // the identity is resolved again on every fifth tick
  bool poke = false, awareness = false;
  for (const auto& r : server.requests()) {
    if (r["method"] == "GET" && r["path"] == "/sync/poke" && r["status"] == 200) poke = true;
    if (r["method"] == "GET" && r["path"] == "/sync/awareness" && r["status"] == 200) awareness = true;
  }
  EXPECT_TRUE(poke) << server.requests().dump();
  EXPECT_TRUE(awareness) << server.requests().dump();
}

TEST_F(SyncListenersHeadless, NoStreamWhileRoutingIsOnWithoutAReadyProxy) {
  fs::path certs = headless_test::make_root("synclisten-certs");
  ASSERT_TRUE(sync_test::make_certificates(certs, "IP:127.0.0.2"));
  SyncServerPeer server(root_, "127.0.0.2", certs);
  ASSERT_TRUE(server.ready()) << server.output();
  std::string trust = "ZUVO_TEST_TRUST_ANCHOR=" + (certs / "ca.pem").string();
  configure(server.https_url(), std::string(64, 'a'));
  std::ofstream(app_data() / "tor-routing.json") << "{\n  \"enabled\": true\n}";
  run_unlocked(trust, 7000);
  EXPECT_TRUE(server.connections().empty()) << server.connections().dump();
  // Routing off again: the same host does connect (the token is refused).
  std::ofstream(app_data() / "tor-routing.json") << "{\n  \"enabled\": false\n}";
  run_unlocked(trust, 7000);
  EXPECT_FALSE(server.connections().empty());
  fs::remove_all(certs);
}

}  // namespace
}  // namespace zuvo::unlock_test
