// zuvo_test_server as a real peer: a test authority made by openssl, the
// server on TLS and plain ports, and its control port for accounts, fault
// rules and the request log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/transport/transport.h"
#include "core/synctransport/process_peer.h"

namespace zuvo::enrol_test {

namespace fs = std::filesystem;
using nlohmann::json;

class TestServer {
 public:
  // Certificates for localhost live in `dir`; `extra` are further options.
  TestServer(const fs::path& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {std::string(ZUVO_BIN_DIR) + "/zuvo_test_server", "--port", "0", "--control-port", "0",
                                     "--tls-port", "0", "--tls-cert", (dir / "server.pem").string(),
                                     "--tls-key", (dir / "server.key").string(),
                                     "--parent-pid", std::to_string(::getpid()), "--exit-on-stdin-eof"};
    for (auto& e : extra) argv.push_back(e);
    static int n = 0;
    child_ = std::make_unique<sync_test::ChildProcess>(
        argv, dir / ("server-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".out"));
    if (!child_->wait_for("control_port", std::chrono::seconds(30))) return;
    std::string out = child_->output();
    auto line = out.substr(out.find('{'), out.find('\n', out.find('{')) - out.find('{'));
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return;
    port_ = j.value("port", 0);
    tls_port_ = j.value("tls_port", 0);
    control_port_ = j.value("control_port", 0);
  }
  bool up() const { return tls_port_ != 0 && control_port_ != 0; }
  std::string tls_url() const { return "https://localhost:" + std::to_string(tls_port_); }
  std::string plain_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One request to the control port; the parsed answer (null when none).
  json control(sync::HttpMethod method, const std::string& path, const json& body = nullptr) const {
    auto t = sync::build_sync_transport("http://127.0.0.1:" + std::to_string(control_port_));
    if (!t) return nullptr;
    std::string text = body.is_null() ? "" : body.dump();
    auto a = (*t)->request(method, path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           std::nullopt);
    if (!a || a->status / 100 != 2) return nullptr;
    return json::parse(std::string(a->body.begin(), a->body.end()), nullptr, false);
  }
  void fault(const json& rule) const { control(sync::HttpMethod::Post, "/faults", rule); }
  void clear_faults() const { control(sync::HttpMethod::Delete, "/faults"); }
  // The paths of the logged requests, in order.
  std::vector<std::string> logged_paths() const {
    std::vector<std::string> out;
    json log = control(sync::HttpMethod::Get, "/log?since=0");
    if (log.is_object())
      for (const auto& r : log["requests"]) out.push_back(r.value("path", ""));
    return out;
  }
  // The server logs a request once it has answered it, so the entry of a
  // request whose answer has just arrived may still be on its way. The log
  // is read or cleared once it has been still for a moment (two seconds at
  // the most).
  void settle_log() const {
    auto last_seq = [&] {
      json log = control(sync::HttpMethod::Get, "/log?since=999999999999");
      return log.is_object() ? log.value("last_seq", int64_t(-1)) : int64_t(-1);
    };
    int64_t seen = last_seq();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int64_t now = last_seq();
      if (now == seen) return;
      seen = now;
    }
  }
  void clear_log() const {
    settle_log();
    control(sync::HttpMethod::Post, "/log/clear");
  }

 private:
  std::unique_ptr<sync_test::ChildProcess> child_;
  int port_ = 0, tls_port_ = 0, control_port_ = 0;
};

// Trusts the test authority for the transports built while it lives.
struct TrustTestAuthority {
  explicit TrustTestAuthority(const fs::path& ca) { ::setenv("ZUVO_TEST_TRUST_ANCHOR", ca.c_str(), 1); }
  ~TrustTestAuthority() { ::unsetenv("ZUVO_TEST_TRUST_ANCHOR"); }
};

// A transport that keeps the bodies it sent, for checks of what went out.
class RecordingTransport final : public sync::SyncTransport {
 public:
  explicit RecordingTransport(std::unique_ptr<sync::SyncTransport> inner) : inner_(std::move(inner)) {}
  Result<sync::AnswerWithHeaders, sync::TransportError> request_with_headers(sync::HttpMethod method,
                                                                             std::string_view path,
                                                                             const sync::HeaderList& headers,
                                                                             ByteView body,
                                                                             sync::Bearer bearer) override {
    sent.push_back({std::string(path), std::string(body.begin(), body.end()), {}});
    return inner_->request_with_headers(method, path, headers, body, bearer);
  }
  Result<sync::EventStream, sync::FetchError> open_event_stream(std::string_view path, sync::Bearer bearer,
                                                                std::chrono::milliseconds t) override {
    return inner_->open_event_stream(path, bearer, t);
  }
  Result<sync::Answer, sync::TransportError> request_with_channel_binding(sync::HttpMethod method,
                                                                          std::string_view path,
                                                                          sync::Bearer bearer,
                                                                          std::string_view label, size_t length,
                                                                          const sync::BodyMaker& make) override {
    return inner_->request_with_channel_binding(method, path, bearer, label, length, [&](ByteView exported) {
      Bytes body = make(exported);
      sent.push_back({std::string(path), std::string(body.begin(), body.end()), Bytes(exported.begin(), exported.end())});
      return body;
    });
  }
  struct Sent {
    std::string path, body;
    Bytes exported;
  };
  std::vector<Sent> sent;

 private:
  std::unique_ptr<sync::SyncTransport> inner_;
};

// One test authority and one server for a whole suite; `Suite` is the
// deriving fixture, so each suite has its own.
template <typename Suite>
class ServerSuite : public ::testing::Test {
 protected:
  static void start(const char* tag, bool with_data = false) {
    dir_ = new fs::path(sync_test::make_temp_dir(tag));
    ok_ = sync_test::make_certificates(*dir_, "DNS:localhost,IP:127.0.0.1");
    std::vector<std::string> extra;
    if (with_data) {
      fs::create_directories(*dir_ / "data");
      extra = {"--data", (*dir_ / "data").string()};
    }
    if (ok_) server_ = new TestServer(*dir_, extra);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
    ASSERT_TRUE(server_->up());
    server_->clear_faults();
  }
  TrustTestAuthority trust_{*dir_ / "ca.pem"};
  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
  static inline TestServer* server_ = nullptr;
};

}  // namespace zuvo::enrol_test
