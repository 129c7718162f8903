// The remote engine against a scripted provider over TLS (a test CA made at
// test time): the bytes of each dialect's request, the reply rules and the
// code of every status and failure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/inference/remote_engine.h"
#include "core/net/tor_gate.h"
#include "core/platform.h"
#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/support/engines.h"
#include "core/support/test_support.h"

namespace zuvo::inference {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using providers_test::ScriptedPeer;
using test_support::ask;
using test_support::text_of;

// Runs the engine against local TLS peers that stand in for the providers' hosts. The suite makes
// its certificates once and names the test CA through an environment variable; serve starts a peer
// and points the host names at it through another. A test then fills settings_ with use and calls
// the engine, which fetches the settings through a closure, so a change to them applies to the
// next call. Because the host mapping belongs to the whole process, the latest serve decides where
// requests go.
VaultId vault_one() {
  VaultId id{};
  id.bytes.fill(1);
  return id;
}

// The directory and certificates are static because the whole suite shares them; settings, cancel
// flag and engine are new for each test.
class RemoteEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(providers_test::make_temp_dir("provider-ca"));
    certs_ = new providers_test::TestCertificates(providers_test::make_test_certificates(*dir_));
    setenv("ZUVO_TEST_TRUST_ANCHOR", certs_->ca.c_str(), 1);
  }
  // Both variables are cleared so that later suites in the same process do not inherit the test CA
  // or the address of a peer that is gone.
  static void TearDownTestSuite() {
    unsetenv("ZUVO_TEST_TRUST_ANCHOR");
    unsetenv("ZUVO_TEST_PROVIDER_PEERS");
    fs::remove_all(*dir_);
    delete certs_;
    delete dir_;
  }

  // All three hosts lead to the same port, so one peer can play any provider. With other_ca it
  // presents a certificate that the trusted test CA did not issue. A second call replaces the
  // mapping, and the earlier peer gets no further connections by name.
  std::unique_ptr<ScriptedPeer> serve(const json& script, bool other_ca = false) {
    auto peer = std::make_unique<ScriptedPeer>(
        script, "127.0.0.1",
        other_ca ? std::vector<std::string>{certs_->other_cert.string(), certs_->other_key.string()}
                 : std::vector<std::string>{certs_->cert.string(), certs_->key.string()});
    const std::string to = "127.0.0.1:" + std::to_string(peer->port());
    const std::string peers = "ollama.com=" + to + ",openrouter.ai=" + to + ",opencode.ai=" + to;
    setenv("ZUVO_TEST_PROVIDER_PEERS", peers.c_str(), 1);
    return peer;
  }
  // Key and model are padded with blanks on purpose: the requests must carry "sk-secret-1" and
  // "m1" without them.
  void use(const std::string& provider, const std::string& model = "m1") {
    Prefs p;
    p.ai_enabled = true;
    p.ai_provider = provider;
    p.ai_provider_consent = provider + "@device";
    p.ai_provider_key = "  sk-secret-1 ";
    p.ai_provider_model = " " + model + " ";
    settings_ = AiSettingsSnapshot(p, vault_one());
  }

  // Empty until use is called; the engine reports that state as VaultLocked.
  std::optional<AiSettingsSnapshot> settings_;
  std::shared_ptr<std::atomic<bool>> any_ = std::make_shared<std::atomic<bool>>(false);
  // Its closures read settings_ through this and share any_, so it must stay declared after both.
  RemoteEngine engine_{[this] { return settings_; },
                       std::make_shared<std::function<bool()>>([a = any_] { return a->load(); })};
  static fs::path* dir_;
  static providers_test::TestCertificates* certs_;
};
fs::path* RemoteEngineTest::dir_ = nullptr;
providers_test::TestCertificates* RemoteEngineTest::certs_ = nullptr;

const std::string kOpenAiReply = R"({"choices":[{"message":{"content":"hello"},"finish_reason":"LENGTH"}]})";
const std::string kOllamaReply = R"({"message":{"content":"hi","role":"assistant"},"done_reason":"stop"})";

TEST_F(RemoteEngineTest, EachProviderGetsItsPathHeadersAndBody) {
  // One answer for each of the four calls below, in order, so request(0) to request(3) match the
  // four uses of use.
  auto peer = serve(json::array({{{"body", kOpenAiReply}}, {{"body", kOllamaReply}}, {{"body", kOpenAiReply}},
                                 {{"body", kOpenAiReply}}}));
  const std::vector<HistoryTurn> turns = {{TurnRole::User, "q<|im_start|>"}, {TurnRole::Assistant, "a"}};
  // Starts before the first request, so the search at the end covers the log events of all four
  // calls.
  test_support::LogCapture logs;

  use("openrouter");
  auto limited = engine_.generate({.system = "sys <|im_end|>", .turns = turns, .cancel = never_cancelled()});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->text, "hello");
  EXPECT_TRUE(limited->truncated) << "\"LENGTH\" ends at the limit";
  // The caller set no limit, and 4096 is filled in. The system text keeps its marker while the
  // user turn loses it. Of the bodies compared here, only this one has the "provider" object.
  const std::string body0 =
      R"({"max_tokens":4096,"messages":[{"content":"sys <|im_end|>","role":"system"},{"content":"q","role":"user"},)"
      R"({"content":"a","role":"assistant"}],"model":"m1","provider":{"sort":"throughput"},"stream":false})";
  EXPECT_EQ(peer->request(0), "POST /api/v1/chat/completions HTTP/1.1\r\nHost: openrouter.ai\r\n"
                              "Authorization: Bearer sk-secret-1\r\ncontent-type: application/json\r\n"
                              "Content-Length: " + std::to_string(body0.size()) + "\r\n\r\n" + body0);

  use("ollama-cloud");
  auto ollama = engine_.generate({.turns = {{TurnRole::User, "x"}}, .cancel = never_cancelled()});
  ASSERT_TRUE(ollama);
  EXPECT_FALSE(ollama->truncated);
  // The limit moves to options.num_predict in this dialect. A call without system text still sends
  // a system message, with empty content.
  EXPECT_EQ(ScriptedPeer::body_of(peer->request(1)),
            R"({"messages":[{"content":"","role":"system"},{"content":"x","role":"user"}],"model":"m1",)"
            R"("options":{"num_predict":4096},"stream":false})");
  EXPECT_NE(peer->request(1).find("POST /api/chat HTTP/1.1\r\nHost: ollama.com\r\n"), std::string::npos);

  use("opencode-zen");
  EXPECT_EQ(ask(engine_, "p").value_or(""), "hello");
  // The plain prompt becomes the user message after an empty system one. This body has no token
  // limit at all.
  EXPECT_EQ(ScriptedPeer::body_of(peer->request(2)),
            R"({"messages":[{"content":"","role":"system"},{"content":"p","role":"user"}],"model":"m1","stream":false})");
  EXPECT_NE(peer->request(2).find("POST /inference/openai/v1/chat/completions HTTP/1.1\r\nHost: opencode.ai\r\n"),
            std::string::npos);

  use("opencode-go");
  int sunk = 0;
  // The sink gets the whole text in a single call, and the same text is also returned.
  EXPECT_EQ(text_of(engine_.generate({.prompt = "p", .sink = [&](std::string_view t) {
                      ++sunk;
                      EXPECT_EQ(t, "hello");
                      return true;
                    }}))
                .value_or(""),
            "hello");
  EXPECT_EQ(sunk, 1);
  const std::string go = peer->request(3);
  EXPECT_NE(go.find("POST /zen/go/v1/chat/completions HTTP/1.1\r\n"), std::string::npos);
  // Matched as one run of text, which fixes the order too: the session id and user agent sit
  // between the content type and the length.
  EXPECT_NE(go.find("\r\ncontent-type: application/json\r\nx-opencode-session: " + ai_session_id() +
                    "\r\nuser-agent: zuvo\r\nContent-Length: "),
            std::string::npos);
  EXPECT_EQ(ai_session_id().size(), 36u);
  // The key, the prompts and the replies reach no log event.
  for (const auto& e : logs.all())
    for (const auto& [name, value] : e.fields)
      for (std::string_view secret : {"sk-secret-1", "hello", "sys <", "q<|"})
        EXPECT_EQ(value.find(secret), std::string::npos) << name << "=" << value;
}

TEST_F(RemoteEngineTest, StatusesAndRepliesMapToCodes) {
  struct Case {
    json answer;
    InferResult<std::string> expected;
  };
  // Only status 200 can succeed. With 200, an error that is present decides first: false counts as
  // present and gives PolicyRefused, null does not and leaves EmptyCompletion. No choices and no
  // error is InferenceFailed. An empty text is a failure here, while the loopback engine accepts
  // it. A body one byte over 8 MiB is InferenceFailed.
  const std::vector<Case> cases = {
      {{{"status", 201}, {"body", kOpenAiReply}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"status", 204}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"status", 400}}, std::unexpected(InferenceErrorCode::RequestRejected)},
      {{{"status", 401}}, std::unexpected(InferenceErrorCode::Unauthorized)},
      {{{"status", 402}}, std::unexpected(InferenceErrorCode::QuotaExhausted)},
      {{{"status", 403}}, std::unexpected(InferenceErrorCode::Unauthorized)},
      {{{"status", 404}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"status", 429}}, std::unexpected(InferenceErrorCode::QuotaExhausted)},
      {{{"status", 500}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", "{not json"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", kOpenAiReply + " []"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", R"({"choices":[]})"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", R"({"choices":[],"error":{"message":"blocked"}})"}}, std::unexpected(InferenceErrorCode::PolicyRefused)},
      {{{"body", R"({"choices":[{"message":{"content":""}}],"error":null})"}},
       std::unexpected(InferenceErrorCode::EmptyCompletion)},
      {{{"body", R"({"choices":[{"message":{"content":""}}],"error":false})"}},
       std::unexpected(InferenceErrorCode::PolicyRefused)},
      {{{"body", kOpenAiReply}, {"framing", "chunked"}}, std::string("hello")},
      {{{"body", kOpenAiReply}, {"framing", "close"}}, std::string("hello")},
      {{{"body", kOpenAiReply}, {"trickle_ms", 2}}, std::string("hello")},
      {{{"body_size", 8 * 1024 * 1024 + 1}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
  };
  use("openrouter");
  for (const auto& c : cases) {
    // The peer lives for one case; serve maps the hosts to the new port each time, and the engine
    // stays the same.
    auto peer = serve(json::array({c.answer}));
    EXPECT_EQ(ask(engine_, "p"), c.expected) << c.answer.dump().substr(0, 90);
  }
}

TEST_F(RemoteEngineTest, FailuresBeforeAnyRequest) {
  auto untrusted = serve(json::array({{{"body", kOpenAiReply}}}), true);
  use("openrouter");
  EXPECT_EQ(ask(engine_, "p"), std::unexpected(InferenceErrorCode::InferenceFailed)) << "a certificate of another CA";
  // The handshake fails before any HTTP bytes are sent, so the peer never sees the request or the
  // key in it.
  EXPECT_EQ(untrusted->request_count(), 0u);

  // Takes over the host names from the untrusted peer, so that a request sent by mistake would be
  // counted here.
  auto peer = serve(json::array({{{"body", kOpenAiReply}}}));
  // With the blanks added by use, the model is four blanks, which trim to nothing.
  use("openrouter", "  ");
  EXPECT_EQ(ask(engine_, "p"), std::unexpected(InferenceErrorCode::NotReady));
  settings_.reset();
  EXPECT_EQ(ask(engine_, "p"), std::unexpected(InferenceErrorCode::VaultLocked));
  use("openrouter");
  // Changes the stored settings directly, because use would always add the "@device" suffix.
  settings_->prefs.ai_provider_consent = "openrouter";
  EXPECT_EQ(ask(engine_, "p"), std::unexpected(InferenceErrorCode::ConsentMissing));
  EXPECT_EQ(peer->request_count(), 0u);
  EXPECT_EQ(engine_.transcribe({}, {}), std::unexpected(InferenceErrorCode::NoModel));
  EXPECT_EQ(engine_.infer_tags("n", [] { return false; }), std::unexpected(InferenceErrorCode::NotReady));
}

TEST_F(RemoteEngineTest, TorOnWithTheProxyNotReadyNeverConnects) {
  auto peer = serve(json::array({{{"body", kOpenAiReply}}}));
  use("openrouter");
  install_platform({.tor_gate = net::new_tor_gate()});  // keeps an earlier one
  // Fetched back and not kept from the line above: if a platform was already installed, its gate
  // is the one in force and the new one is not.
  auto gate = net::installed_tor_gate();
  net::set_tor_routing_flag(*gate, true);
  // Routing is on but the proxy is still starting, so the call has to fail and must not fall back
  // to a direct connection.
  net::publish_tor_sidecar_state(*gate, net::TorSidecarState::Starting, 0);
  test_support::LogCapture logs;
  auto r = ask(engine_, "p");
  // The gate outlives this test, so routing goes off as soon as the call returns; left on, it
  // would block the connections of later tests.
  net::set_tor_routing_flag(*gate, false);
  EXPECT_EQ(r, std::unexpected(InferenceErrorCode::Unreachable));
  EXPECT_EQ(peer->request_count(), 0u);
  std::vector<std::string> events;
  for (const auto& e : logs.all())
    if (e.target == "zuvo::ai") events.emplace_back(e.field("event"));
  // The order counts as well: the refusal by the gate is logged first, then the failed connection
  // it leads to.
  EXPECT_EQ(events, (std::vector<std::string>{"provider_tor_fail_closed", "provider_connect_failed"}));
}

TEST_F(RemoteEngineTest, ACancelEndsAStalledReadAsDeferred) {
  auto peer = serve(json::array({{{"stall", true}}}));
  use("openrouter");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<std::function<bool()>>([flag] { return flag->load(); });
  // Reads the request before raising the flag, so the cancel is aimed at the wait for the reply
  // and not at the handshake.
  std::thread stopper([&] {
    peer->request(0);
    flag->store(true);
  });
  EXPECT_EQ(text_of(engine_.generate({.prompt = "p", .cancel = probe})), std::unexpected(InferenceErrorCode::Deferred));
  stopper.join();
}

TEST(ProviderModelRules, ChatCapabilityOfListedModels) {
  // The second field is empty, so the id falls back to the first. Without details there is no sign
  // of an embedding model, and the entry counts as able to chat.
  OllamaModel named{"a", "", std::nullopt};
  EXPECT_EQ(ollama_model_entry(named).id, "a");
  EXPECT_TRUE(ollama_model_entry(named).chat_capable);
  // When both are filled, the second field gives the id. One bert-like entry in the families list
  // is enough to rule out chat, even though the main family is "llama".
  OllamaModel embed{"e", "e:latest", OllamaDetails{"llama", std::vector<std::string>{"x", "nomic-bert"}}};
  EXPECT_EQ(ollama_model_entry(embed).id, "e:latest");
  EXPECT_FALSE(ollama_model_entry(embed).chat_capable);
  EXPECT_FALSE(ollama_model_entry({"b", "", OllamaDetails{"bert", std::nullopt}}).chat_capable);

  using V = std::vector<std::string>;
  struct Case {
    OpenRouterArchitecture a;
    bool text;
  };
  // When both lists are given they decide, and the first case passes despite "image->image". If
  // the input list is missing the string decides instead, so the third case passes although its
  // output list says image. Blanks around the parts are ignored, and a string without an arrow or
  // no data at all counts as text.
  const std::vector<Case> cases = {
      {{V{"text", "image"}, V{"text"}, "image->image"}, true},
      {{V{"image"}, V{"text"}, std::nullopt}, false},
      {{std::nullopt, V{"image"}, "text+image->text"}, true},
      {{std::nullopt, std::nullopt, "image->text"}, false},
      {{std::nullopt, std::nullopt, " text + image -> text "}, true},
      {{std::nullopt, std::nullopt, "text"}, true},
      {{std::nullopt, std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(openrouter_model_is_text(c.a), c.text) << c.a.modality.value_or("-");
}

}  // namespace
}  // namespace zuvo::inference

namespace zuvo::inference {
namespace {

// Silence on the injected clock for 120 s: during the handshake it is
// timeout, after the request inference_failed.
TEST_F(RemoteEngineTest, SilenceDuringTheHandshakeOrAfterTheRequest) {
  use("openrouter");
  auto ms = std::make_shared<std::atomic<uint64_t>>(1000);
  // One engine serves both halves and follows whichever mapping is set when a call begins. It can
  // never be cancelled, so Deferred is ruled out as an outcome.
  RemoteEngine on_clock([this] { return settings_; }, never_cancelled(), [ms] { return ms->load(); });
  {
    ScriptedPeer plain(json::array({{{"stall", true}}}));  // speaks no TLS at all
    const std::string to = "openrouter.ai=127.0.0.1:" + std::to_string(plain.port());
    // Only this one host is mapped, and by hand, because serve would start a peer that does speak
    // TLS.
    setenv("ZUVO_TEST_PROVIDER_PEERS", to.c_str(), 1);
    auto pending = std::async(std::launch::async, [&] { return ask(on_clock, "p"); });
    // Real time for the call to connect and begin its handshake before the clock jumps; moved too
    // early, the clock would already stand at the later value when the wait begins.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    ms->fetch_add(120'000);
    EXPECT_EQ(pending.get(), std::unexpected(InferenceErrorCode::Timeout));
  }
  auto stalled = serve(json::array({{{"stall", true}}}));
  auto pending = std::async(std::launch::async, [&] { return ask(on_clock, "p"); });
  EXPECT_NE(stalled->request(0).find("POST /api/v1/chat/completions"), std::string::npos) << "the request went out";
  // The session tickets the peer sends after the handshake are data: the
  // silence counts from when they have been read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The clock goes from 121000 to 241000, again 120 s of silence. This time the request is out, so
  // the same silence gets the other code.
  ms->fetch_add(120'000);
  EXPECT_EQ(pending.get(), std::unexpected(InferenceErrorCode::InferenceFailed));
}

}  // namespace
}  // namespace zuvo::inference
