// bench-deps: zuvo_core
// The sync transport's costs against plain baselines in the same process:
// decoding a 64 MiB chunked body against reading the same bytes framed by a
// Content-Length, and 1,000 TLS requests over one kept-alive connection
// against one new connection each (Debian's nginx as the peer).
#include <benchmark/benchmark.h>

#include "core/http/codec.h"
#include "core/plugins/sync/transport/transport.h"
#include "tests/core/synctransport/process_peer.h"
#include "tests/core/synctransport/script_peer.h"

namespace {

using namespace zuvo;
// Compares two ways of framing the same body, then one kept connection with many new ones. The
// decode pair feeds prepared response text through one shared loop, so the framing is what
// differs. The TLS pair shares an nginx that peer() starts on first use. kBody is 67,108,864
// bytes.
constexpr size_t kBody = 64u << 20;

std::string chunked_script() {
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(16384, 'x');
  // 4000 is hexadecimal for the chunk's 16,384 bytes, so the two must change together. kBody
  // divides evenly into 4,096 chunks; otherwise the body would overshoot it.
  for (size_t done = 0; done < kBody; done += chunk.size()) s += "4000\r\n" + chunk + "\r\n";
  return s + "0\r\n\r\n";
}

std::string length_script() {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'x');
}

void decode(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    // Reading uses up the stream, so each pass needs a new one and a new reader.
    sync_test::ScriptStream s(script, 65536);
    http::BufReader r(s);
    auto out = http::read_response(r, false, kBody);
    if (!out || out->body.size() != kBody) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  // Counts body bytes without the chunk framing, so both rates are comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void BM_ChunkedDecode64MiB(benchmark::State& state) {
  // Static, so the large script is built once even if the framework calls the function repeatedly.
  static const std::string script = chunked_script();
  decode(state, script);
}
void BM_PlainRead64MiB(benchmark::State& state) {
  static const std::string script = length_script();
  decode(state, script);
}
BENCHMARK(BM_PlainRead64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkedDecode64MiB)->Unit(benchmark::kMillisecond);

// The certificates must exist before nginx starts, hence the optional filled in later. The trust
// anchor is set here, before any transport is built from url(). The certificate names the same
// address that url() uses.
struct TlsPeer {
  TlsPeer() : certs(sync_test::make_temp_dir("bench-certs")) {
    ok = sync_test::make_certificates(certs, "IP:127.0.0.1");
    ::setenv("ZUVO_TEST_TRUST_ANCHOR", (certs / "ca.pem").c_str(), 1);
    nginx.emplace(certs);
    ok = ok && nginx->ready();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(nginx->https_port()); }
  std::filesystem::path certs;
  std::optional<sync_test::NginxServer> nginx;
  bool ok = false;
};
TlsPeer& peer() {
  static TlsPeer p;
  return p;
}

constexpr int kRequests = 1000;

// The transport is built once per iteration, outside the request loop, so its setup is spread over
// 1,000 requests: 250 ms would mean 0.25 ms a request.
void BM_Tls1000RequestsReused(benchmark::State& state) {
  if (!peer().ok) return state.SkipWithError("nginx not ready");
  for (auto _ : state) {
    auto t = sync::build_sync_transport(peer().url());
    for (int i = 0; i < kRequests; ++i)
      if (!(*t)->request(http::HttpMethod::Get, "/hello", {}, std::nullopt)) return state.SkipWithError("request failed");
  }
}
void BM_Tls1000RequestsOneConnectionEach(benchmark::State& state) {
  if (!peer().ok) return state.SkipWithError("nginx not ready");
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // Built inside the loop and destroyed after one request, so no connection carries over.
      auto t = sync::build_sync_transport(peer().url());
      if (!(*t)->request(http::HttpMethod::Get, "/hello", {}, std::nullopt)) return state.SkipWithError("request failed");
    }
  }
}
BENCHMARK(BM_Tls1000RequestsOneConnectionEach)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Tls1000RequestsReused)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
