// bench-deps: zuvo_core
// The network engines against their plain baselines, on the scripted peer:
// one infer through the loopback engine against a raw HTTP POST of the same
// bytes to the same server; 100 remote requests, a fresh TLS connection
// each, against curl sending the same 100 (one curl run, the peer closes
// after every answer). Printed as ratios of the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/http/codec.h"
#include "core/inference/endpoint.h"
#include "core/inference/loopback_engine.h"
#include "core/inference/remote_engine.h"
#include "core/net/socket.h"
#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"

namespace {

using namespace zuvo;
using namespace zuvo::inference;
using json = nlohmann::json;

// Measures two engines and their plain baselines against a scripted server on this machine. Each
// benchmark builds its own rig, which starts the peer, writes the files its client needs into a
// temporary directory and removes that directory at the end. Engine and baseline send the same
// model and prompt, so the difference between them is the client's own work. In LoopbackRig the
// order of members matters: the engine's path comes from dir, and the configuration is written
// after both, once the peer's port is known.
struct LoopbackRig {
  providers_test::ScriptedPeer peer{json::array({{{"body", R"({"response":"benchmark reply"})"}}})};
  std::filesystem::path dir = providers_test::make_temp_dir("bench-loopback");
  LoopbackEngine engine{dir / "ai-endpoint.json", never_cancelled()};
  LoopbackRig() {
    (void)write_ai_endpoint_config(dir / "ai-endpoint.json", "http://127.0.0.1:" + std::to_string(peer.port()), "m");
  }
  ~LoopbackRig() { std::filesystem::remove_all(dir); }
};

void BM_LoopbackInfer(benchmark::State& state) {
  LoopbackRig rig;
  for (auto _ : state)
    if (!rig.engine.generate({.prompt = "a prompt of a few words"})) state.SkipWithError("infer failed");
}
BENCHMARK(BM_LoopbackInfer)->Unit(benchmark::kMicrosecond);

// The request is encoded once, before the loop, so an iteration is only connect, send and read to
// the end.
void BM_LoopbackRawPost(benchmark::State& state) {
  LoopbackRig rig;
  const std::string body = loopback_generate_body("m", "a prompt of a few words");
  const auto request = http::encode_request(http::HttpMethod::Post, "/api/generate",
                                            "127.0.0.1:" + std::to_string(rig.peer.port()),
                                            {{"content-type", "application/json"}},
                                            std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                                            std::nullopt);
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    auto fd = net::connect_tcp_first("127.0.0.1", rig.peer.port(), std::chrono::seconds(2));
    if (!fd) {
      state.SkipWithError("connect failed");
      // SkipWithError does not leave the loop by itself; without the break the empty fd would be
      // dereferenced below.
      break;
    }
    net::SocketStream s(*fd);
    (void)http::write_all(s, request.data(), request.size());
    // Reads until the peer closes or an error comes. Each read overwrites buf, as the reply is not
    // looked at.
    while (true) {
      auto n = s.read(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
  }
}
BENCHMARK(BM_LoopbackRawPost)->Unit(benchmark::kMicrosecond);

// Sets up a TLS peer in steps that depend on each other: the certificates go into dir, the peer is
// started with their paths, and its port then goes into the environment. The variables belong to
// the whole process and outlive the rig; the next rig overwrites them, so two rigs must not be in
// use at once.
struct RemoteRig {
  std::filesystem::path dir = providers_test::make_temp_dir("bench-remote");
  providers_test::TestCertificates certs = providers_test::make_test_certificates(dir);
  std::unique_ptr<providers_test::ScriptedPeer> peer;
  RemoteRig() {
    peer = std::make_unique<providers_test::ScriptedPeer>(
        json::array({{{"body", R"({"choices":[{"message":{"content":"r"}}]})"}}}), "127.0.0.1",
        std::vector<std::string>{certs.cert.string(), certs.key.string()});
    setenv("ZUVO_TEST_TRUST_ANCHOR", certs.ca.c_str(), 1);
    const std::string peers = "openrouter.ai=127.0.0.1:" + std::to_string(peer->port());
    setenv("ZUVO_TEST_PROVIDER_PEERS", peers.c_str(), 1);
  }
  ~RemoteRig() { std::filesystem::remove_all(dir); }
};

void BM_Remote100Requests(benchmark::State& state) {
  RemoteRig rig;
  Prefs p;
  p.ai_enabled = true;
  p.ai_provider = "openrouter";
  p.ai_provider_consent = "openrouter@device";
  p.ai_provider_key = "sk-bench";
  p.ai_provider_model = "m";
  AiSettingsSnapshot snap(p, std::nullopt);
  // The callback copies snap on each call and holds it by reference, so snap has to be declared
  // before the engine and outlive it.
  RemoteEngine engine([&] { return std::optional<AiSettingsSnapshot>(snap); }, never_cancelled());
  // One iteration is 100 requests, so a reported 200 ms means 2 ms a request.
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      if (!engine.generate({.prompt = "a prompt"})) state.SkipWithError("request failed");
}
BENCHMARK(BM_Remote100Requests)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Curl100Requests(benchmark::State& state) {
  RemoteRig rig;
  // Uses the program's own body builder, with the model and prompt of the engine's benchmark.
  const std::string body = build_provider_request_body(RemoteProvider::OpenRouter, "m", "", {{TurnRole::User, "a prompt"}}, false);
  const auto config = rig.dir / "curl.cfg";
  {
    // The block closes the stream, which flushes the file before curl reads it. Each url has its
    // own output line, because curl pairs them one to one and would print the remaining replies.
    std::ofstream f(config);
    for (int i = 0; i < 100; ++i)
      f << "url = \"https://openrouter.ai:" << rig.peer->port() << "/api/v1/chat/completions\"\n"
        << "output = \"/dev/null\"\n";
  }
  std::ofstream(rig.dir / "body.json") << body;
  const std::string cmd = "curl -s --cacert " + rig.certs.ca.string() + " --resolve openrouter.ai:" +
                          std::to_string(rig.peer->port()) + ":127.0.0.1 -H 'Authorization: Bearer sk-bench' " +
                          "-H 'content-type: application/json' --data-binary @" + (rig.dir / "body.json").string() +
                          " -K " + config.string();
  // The time includes starting the shell and curl once per iteration, spread over its 100
  // requests.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
}
BENCHMARK(BM_Curl100Requests)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
