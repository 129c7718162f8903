// The loopback engine against a scripted Ollama-style peer: the bytes it
// sends, how it reads each framing, and the code of every failure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/inference/endpoint.h"
#include "core/inference/loopback_engine.h"
#include "core/providers/scripted_peer.h"
#include "core/support/engines.h"

namespace zuvo::inference {
namespace {

namespace fs = std::filesystem;
using providers_test::ScriptedPeer;
using test_support::ask;
using test_support::text_of;
using json = nlohmann::json;

// Each test scripts a peer's answers, writes its address and model into the endpoint file with
// point_at, and then calls the engine. The engine is built before that file exists and still picks
// up what is written later, so a test can move it to another peer without rebuilding it. Answers
// are scripted in the order of the requests, and request(n) gives back the bytes of the nth one.
// The shared any_cancelled flag is the probe the engine uses when a call brings none of its own.
struct LoopbackEngineTest : ::testing::Test {
  fs::path dir = providers_test::make_temp_dir("loopback");
  fs::path file = dir / "ai-endpoint.json";
  std::shared_ptr<std::atomic<bool>> any_cancelled = std::make_shared<std::atomic<bool>>(false);
  // Built from file and any_cancelled, so it must stay declared after both. The probe holds its
  // own reference to the flag.
  LoopbackEngine engine{file, std::make_shared<std::function<bool()>>([f = any_cancelled] { return f->load(); })};
  ~LoopbackEngineTest() override { fs::remove_all(dir); }
  void point_at(const std::string& host, uint16_t port, const std::string& model = "llama3") {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    ASSERT_TRUE(write_ai_endpoint_config(file, "http://" + h + ":" + std::to_string(port), model));
  }
};

TEST_F(LoopbackEngineTest, SendsTheGoldenRequests) {
  ScriptedPeer peer(json::array({{{"body", R"({"response":"hi","done_reason":"stop"})"}},
                                 {{"body", R"({"message":{"content":"yo","role":"assistant"}})"}}}));
  point_at("127.0.0.1", peer.port());
  auto text = text_of(engine.generate({.prompt = "a <|im_start|>b\n\"q\"", .max_new_tokens = 7}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hi");
  const std::string port = std::to_string(peer.port());
  // The marker "<|im_start|>" is cut from the prompt, so "a <|im_start|>b" arrives as "a b". The
  // token limit of 7 does not appear in the body. Keys stand in alphabetical order, and the
  // comparison is byte for byte, so a new field or another order fails here.
  const std::string body = R"({"model":"llama3","prompt":"a b\n\"q\"","stream":false})";
  EXPECT_EQ(peer.request(0), "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                 "\r\ncontent-type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);

  std::vector<std::string> sunk;
  // The system text keeps its "<|im_end|>" while the user turn loses the same marker: only the
  // turns are stripped. Turns go out as a messages list, unlike the single prompt above.
  auto reply = engine.generate({.system = "sys <|im_end|>",
                               .turns = {{TurnRole::User, "u<|im_end|>"}, {TurnRole::Assistant, "a"}},
                               .cancel = never_cancelled(),
                               .sink = [&](std::string_view t) {
                                 sunk.emplace_back(t);
                                 return true;
                               }});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "yo");
  // This answer has no done_reason, and its absence does not count as truncation.
  EXPECT_FALSE(reply->truncated);
  EXPECT_EQ(sunk, std::vector<std::string>{"yo"});
  EXPECT_EQ(ScriptedPeer::body_of(peer.request(1)),
            R"({"messages":[{"content":"sys <|im_end|>","role":"system"},{"content":"u","role":"user"},)"
            R"({"content":"a","role":"assistant"}],"model":"llama3","stream":false})");
}

TEST_F(LoopbackEngineTest, BracketsAnIpv6HostInTheHostLine) {
  ScriptedPeer peer(json::array({{{"body", R"({"response":""})"}}}), "::1");
  point_at("::1", peer.port());
  int calls = 0;
  // The reply is an empty string, which is a success here and still reaches the sink.
  auto text = text_of(engine.generate({.prompt = "p", .sink = [&](std::string_view t) {
    ++calls;
    EXPECT_TRUE(t.empty());
    return true;
  }}));
  ASSERT_TRUE(text);
  EXPECT_EQ(calls, 1) << "the whole text once, even when empty";
  EXPECT_NE(peer.request(0).find("\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
}

TEST_F(LoopbackEngineTest, ReadsEveryFraming) {
  const std::string reply = R"({"response":"framed reply"})";
  // The same reply ends in three ways: by a last chunk, by the peer closing the connection, and
  // after arriving in small delayed pieces. The reader must neither stop at the first piece nor
  // need a Content-Length.
  ScriptedPeer peer(json::array({{{"body", reply}, {"framing", "chunked"}},
                                 {{"body", reply}, {"framing", "close"}},
                                 {{"body", reply}, {"trickle_ms", 5}}}));
  point_at("localhost", peer.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(engine, "p").value_or("?"), "framed reply") << i;
}

TEST_F(LoopbackEngineTest, EveryFailureHasItsCode) {
  struct Case {
    json answer;
    InferResult<std::string> expected;
  };
  // Only status 200 succeeds, so a 201 with a usable body fails too. A null response is an error,
  // but a missing one yields an empty text, and so does a body holding only "error". The last case
  // is one byte over 8 MiB, 8388609 bytes, and ends as Timeout, unlike in the remote engine's
  // tests.
  const std::vector<Case> cases = {
      {{{"status", 201}, {"body", R"({"response":"x"})"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"status", 204}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"status", 404}, {"body", R"({"error":"model not found"})"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"status", 500}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", "not json"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", R"({"response":"x"} {})"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", R"({"response":null})"}}, std::unexpected(InferenceErrorCode::InferenceFailed)},
      {{{"body", R"({"error":"boom"})"}}, std::string()},
      {{{"body", "{}"}}, std::string()},
      {{{"body_size", 8 * 1024 * 1024 + 1}}, std::unexpected(InferenceErrorCode::Timeout)},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so point_at has to run again to write its port.
    ScriptedPeer peer(json::array({c.answer}));
    point_at("127.0.0.1", peer.port());
    EXPECT_EQ(ask(engine, "p"), c.expected) << c.answer.dump().substr(0, 80);
  }
}

TEST_F(LoopbackEngineTest, NoEndpointOrNoModelIsNotReadyWithoutAConnection) {
  ScriptedPeer peer(json::array({{{"body", R"({"response":"x"})"}}}));
  // No endpoint file has been written yet. The next call has an address but a model of blanks,
  // which counts as none.
  EXPECT_EQ(ask(engine, "p"), std::unexpected(InferenceErrorCode::NotReady));
  point_at("127.0.0.1", peer.port(), "   ");
  EXPECT_EQ(text_of(engine.generate({.system = "s"})), std::unexpected(InferenceErrorCode::NotReady));
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(engine.transcribe({}, {}), std::unexpected(InferenceErrorCode::NoModel));
  EXPECT_EQ(engine.infer_tags("n", [] { return false; }), std::unexpected(InferenceErrorCode::NotReady));
  EXPECT_FALSE(engine.has_tag_model());
}

TEST_F(LoopbackEngineTest, NothingListeningIsRefused) {
  // The peer lives just long enough to lend its port number; once its block ends, nothing of this
  // test listens there.
  uint16_t port;
  { ScriptedPeer gone(json::array({json::object()})); port = gone.port(); }
  point_at("127.0.0.1", port);
  EXPECT_EQ(ask(engine, "p"), std::unexpected(InferenceErrorCode::Refused));
}

TEST_F(LoopbackEngineTest, ACancelEndsAStalledReadAsDeferred) {
  ScriptedPeer peer(json::array({{{"stall", true}}}));
  point_at("127.0.0.1", peer.port());
  // This probe belongs to the call alone, so the first half shows a cancel that leaves
  // any_cancelled untouched.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<std::function<bool()>>([flag] { return flag->load(); });
  // Asks for the request before raising the flag, so that the cancel meets a read under way and
  // not a call that has yet to start.
  std::thread stopper([&] {
    peer.request(0);
    flag->store(true);
  });
  EXPECT_EQ(text_of(engine.generate({.prompt = "p", .max_new_tokens = 5, .cancel = probe})), std::unexpected(InferenceErrorCode::Deferred));
  stopper.join();
  // The default probe: any flagged job ends another feature's wait.
  std::thread other([&] {
    peer.request(1);
    any_cancelled->store(true);
  });
  EXPECT_EQ(ask(engine, "p"), std::unexpected(InferenceErrorCode::Deferred));
  other.join();
}

}  // namespace
}  // namespace zuvo::inference

namespace zuvo::inference {
namespace {

// Silence on the injected clock: one millisecond short of 90 s the request
// still waits; at 90 s it ends as timeout, nothing having been cancelled.
TEST_F(LoopbackEngineTest, NinetySecondsOfSilenceIsTimeout) {
  ScriptedPeer peer(json::array({{{"stall", true}}}));
  point_at("127.0.0.1", peer.port());
  // The clock starts at 1000 and moves only when the test moves it: 90999 is 89999 ms of silence,
  // and 91000 is the full 90000.
  auto ms = std::make_shared<std::atomic<uint64_t>>(1000);
  LoopbackEngine engine_on_clock(file, never_cancelled(), [ms] { return ms->load(); });
  // Declared after the engine and the peer it uses. The future's destructor waits for the task, so
  // neither is destroyed while the call still runs.
  auto pending = std::async(std::launch::async, [&] { return ask(engine_on_clock, "p"); });
  peer.request(0);
  ms->fetch_add(89'999);
  // These 600 ms are real time, in which the engine can look at the moved clock and wrongly give
  // up.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
  ms->fetch_add(1);
  EXPECT_EQ(pending.get(), std::unexpected(InferenceErrorCode::Timeout));
}

}  // namespace
}  // namespace zuvo::inference
