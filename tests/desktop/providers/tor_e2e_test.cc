// Tor routing and the remote provider through zuvo_headless: with the
// proxy not ready no connection is made and both warnings are logged; with
// the proxy ready (dante standing in for the Tor client) the request goes
// through it to the provider.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/synctransport/process_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using providers_test::ScriptedPeer;

// Both tests send the same lines to the same kind of peer; they differ in whether the environment
// names a proxy port.
class ProviderTor : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("provider-tor");
    certs_ = providers_test::make_test_certificates(root_);
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  // Eight calls with the infer last, so its answer is a[7]. Tor routing is switched on before it;
  // otherwise the request would not be bound to the proxy.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : {call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}),
                          call("prefs|set_ai_enabled", {{"enabled", true}}),
                          call("prefs|set_ai_provider", {{"provider", "openrouter"}}),
                          call("prefs|set_ai_provider_key", {{"key", "sk-tor"}}),
                          call("prefs|set_ai_provider_consent", {{"grantedFor", "openrouter"}}),
                          call("prefs|set_ai_provider_model", {{"model", "m"}}),
                          call("sync|sync_set_tor_routing", {{"enabled", true}}),
                          call("local-inference|infer", {{"prompt", "p"}})})
      out.push_back(c.dump());
    return out;
  }
  std::string env(const ScriptedPeer& peer) const {
    return "ZUVO_TEST_TRUST_ANCHOR=" + certs_.ca.string() + " ZUVO_TEST_PROVIDER_PEERS=openrouter.ai=127.0.0.2:" +
           std::to_string(peer.port());
  }

  fs::path root_;
  providers_test::TestCertificates certs_;
  std::string vault_;
  const std::string password_ = "correct horse";
};

TEST_F(ProviderTor, ProxyNotReadyRefusesWithoutAConnection) {
  // The peer is up and would answer "x", so "Unreachable" together with a count of zero means the
  // request was refused before any connection, not that the provider was down.
  ScriptedPeer peer(nlohmann::json::array({{{"body", R"({"choices":[{"message":{"content":"x"}}]})"}}}), "127.0.0.2",
                    {certs_.cert.string(), certs_.key.string()});
  auto a = headless_test::answers_of(headless_test::run_lines(root_, lines(), env(peer)));
  ASSERT_EQ(a.size(), 8u) << headless_test::read_log(root_);
  EXPECT_EQ(a[7]["error"], "Unreachable");
  EXPECT_EQ(peer.request_count(), 0u);
  const std::string log = headless_test::read_log(root_);
  // Each search starts where the one before it matched, which checks the order too: the refusal by
  // the Tor rule, then the failed connect, then its reason.
  const auto closed = log.find("provider_tor_fail_closed");
  ASSERT_NE(closed, std::string::npos) << log;
  const auto failed = log.find("provider_connect_failed", closed);
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("unreachable", failed), std::string::npos);
}

TEST_F(ProviderTor, ProxyReadyCarriesTheRequestThroughIt) {
  ScriptedPeer peer(nlohmann::json::array({{{"body", R"({"choices":[{"message":{"content":"via tor"}}]})"}}}),
                    "127.0.0.2", {certs_.cert.string(), certs_.key.string()});
  const fs::path d = root_ / "dante";
  fs::create_directories(d);
  // The same port goes into the proxy's configuration and into the program's environment; the two
  // must agree.
  const uint16_t socks_port = sync_test::free_port();
  {
    // The inner scope closes the stream, so the whole configuration is on disk before danted is
    // started with it.
    std::ofstream conf(d / "danted.conf");
    conf << "logoutput: " << (d / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << socks_port << "\n"
         << "external: 127.0.0.2\nclientmethod: none\nsocksmethod: none\n"
         << "user.privileged: root\nuser.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.2/32\n  command: connect\n  log: connect\n}\n"
         << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  }
  sync_test::ChildProcess dante({"danted", "-f", (d / "danted.conf").string(), "-N", "1", "-p",
                                 (d / "danted.pid").string()},
                                d / "danted.out");
  bool running = false;
  // Looks for "running" in the proxy's log up to 250 times, 20 ms apart, so about 5 s at most.
  // Starting the program sooner could meet a proxy that does not listen yet.
  for (int i = 0; i < 250 && !running; ++i) {
    running = sync_test::read_text(d / "danted.log").find("running") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(running) << sync_test::read_text(d / "danted.out");
  // The leading space parts this variable from the ones env() returns.
  auto a = headless_test::answers_of(headless_test::run_lines(
      root_, lines(), env(peer) + " ZUVO_TEST_TOR_PROXY_PORT=" + std::to_string(socks_port)));
  ASSERT_EQ(a.size(), 8u) << headless_test::read_log(root_);
  EXPECT_EQ(a[7]["ok"], "via tor") << headless_test::read_log(root_);
  EXPECT_EQ(peer.request_count(), 1u);
  dante.stop();
  // The peer's count of one would hold for a direct connection as well. The proxy's own log
  // settles the route: it writes address and port joined by a dot, so port 5000 would appear as
  // "127.0.0.2.5000".
  EXPECT_NE(sync_test::read_text(d / "danted.log").find("127.0.0.2." + std::to_string(peer.port())), std::string::npos)
      << sync_test::read_text(d / "danted.log");
}

}  // namespace
}  // namespace zuvo::unlock_test
