// Stopping AI work through a running zuvo_headless: a lock ends a stalled
// infer with "Deferred" on both network engines, chat_stop ends a batch
// with the texts so far and leaves a lone infer alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/providers/async_headless.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using json = nlohmann::ordered_json;
using pj = nlohmann::json;  // peer scripts
using providers_test::AsyncHeadless;
using providers_test::ScriptedPeer;

// Takes the line by value, so the caller's call stays unmarked, and adds the id that async_answer
// is later asked for: a line posted with 1 is collected with async_answer(1).
json async(json line, int id) {
  line["async"] = id;
  return line;
}

// The fixture only prepares files: a fresh root holding one ZUV5 vault. Each test builds its own
// peer first, because the port is known only then, and starts the host last, once the endpoint
// file or the environment names that port.
class InferenceCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("infer-cancel");
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}); }
  // Points the endpoint at `peer`; the next start registers the loopback slot.
  void loopback(const ScriptedPeer& peer) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    // No unlock line goes before this one, so the setting is made with the vault closed. It takes
    // a run of its own, finished before the test's host starts.
    headless_test::run_lines(root_, {call("local-inference|set_ai_endpoint", {{"url", url}, {"model", "m"}}).dump()});
  }

  fs::path root_;
  std::string vault_;
  const std::string password_ = "correct horse";
};

TEST_F(InferenceCancel, ALockEndsAStalledLoopbackInfer) {
  ScriptedPeer peer(pj::array({{{"stall", true}}}));
  loopback(peer);
  AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(call("local-inference|infer", {{"prompt", "p"}}), 1));
  // The lock has to meet work already under way. Asking for request 0 first puts the lock after
  // the request; an infer that came after the lock would answer "VaultLocked" instead of
  // "Deferred".
  peer.request(0);
  EXPECT_TRUE(host.send(call("vault-unlock|lock")).contains("ok"));
  EXPECT_EQ(host.async_answer(1)["error"], "Deferred");
  EXPECT_EQ(host.send(call("local-inference|infer", {{"prompt", "p"}}))["error"], "VaultLocked");
}

// The host's clock, moved by hand: 90 s of silence end a loopback infer.
TEST_F(InferenceCancel, NinetySecondsOfSilenceOnTheHostClockIsTimeout) {
  ScriptedPeer peer(pj::array({{{"stall", true}}}));
  loopback(peer);
  AsyncHeadless host(root_, {"ZUVO_TEST_CLOCK=manual"});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(call("local-inference|infer", {{"prompt", "p"}}), 1));
  peer.request(0);
  // 90'000 ms is the whole 90 s in one step, so the test does not wait in real time. The step
  // follows request 0, so the silence being measured is that of a request already sent.
  EXPECT_TRUE(host.send(json{{"driver", "advance"}, {"ms", 90'000}}).contains("ok"));
  EXPECT_EQ(host.async_answer(1)["error"], "Timeout");
}

TEST_F(InferenceCancel, ALockEndsAStalledRemoteInfer) {
  auto certs = providers_test::make_test_certificates(root_);
  // The certificate and key make this peer speak TLS, and the host accepts it because the trust
  // anchor below names the CA made with them.
  ScriptedPeer peer(pj::array({{{"stall", true}}}), "127.0.0.1", {certs.cert.string(), certs.key.string()});
  AsyncHeadless host(root_, {"ZUVO_TEST_TRUST_ANCHOR=" + certs.ca.string(),
                             "ZUVO_TEST_PROVIDER_PEERS=openrouter.ai=127.0.0.1:" + std::to_string(peer.port())});
  // The vault is unlocked before its settings are written, and consent names the same provider
  // that was chosen. A refused setter ends the test here, so it can't show up later as a wrong
  // infer error.
  for (const auto& line : {unlock(), call("prefs|set_ai_enabled", {{"enabled", true}}),
                           call("prefs|set_ai_provider", {{"provider", "openrouter"}}),
                           call("prefs|set_ai_provider_key", {{"key", "sk-1"}}),
                           call("prefs|set_ai_provider_consent", {{"grantedFor", "openrouter"}}),
                           call("prefs|set_ai_provider_model", {{"model", "m"}})})
    ASSERT_TRUE(host.send(line).contains("ok"));
  host.post(async(call("local-inference|infer", {{"prompt", "p"}}), 1));
  peer.request(0);
  EXPECT_TRUE(host.send(call("vault-unlock|lock")).contains("ok"));
  EXPECT_EQ(host.async_answer(1)["error"], "Deferred");
}

TEST_F(InferenceCancel, ChatStopEndsABatchNotASingleInfer) {
  // Request 0 answers "a" and request 1 stalls on "b". Prompt "c" is never sent, so the third
  // entry is left for the lone infer as request 2.
  ScriptedPeer peer(pj::array({{{"body", R"({"response":"first"})"}},
                                 {{"stall", true}},
                                 {{"body", R"({"response":"slow single"})"}, {"trickle_ms", 20}}}));
  loopback(peer);
  AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(call("local-inference|infer_batch", {{"prompts", {"a", "b", "c"}}}), 1));
  // Request 1 is the second prompt's, so "first" has already been received when the stop is sent.
  peer.request(1);
  EXPECT_EQ(host.send(call("local-inference|chat_stop"))["ok"], nullptr);
  EXPECT_EQ(host.async_answer(1)["ok"], json::array({"first"})) << "the second prompt ended deferred";

  host.post(async(call("local-inference|infer", {{"prompt", "p"}}), 2));
  peer.request(2);
  // The trickled body is still arriving when this stop comes, so a stop that also reached lone
  // infers would lose the text expected below.
  EXPECT_EQ(host.send(call("local-inference|chat_stop"))["ok"], nullptr);
  EXPECT_EQ(host.async_answer(2)["ok"], "slow single");
}

}  // namespace
}  // namespace zuvo::unlock_test
