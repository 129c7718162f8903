// Tests of the device credential install against a test server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/plugins/sync/person/device_credential.h"
#include "core/task.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

// A loopback HTTP/1.1 peer: answers every request with the next configured
// status and records what it received.
class LoopbackPeer {
 public:
  // head excludes the blank line that ends the headers; body is whatever follows it.
  struct Request {
    std::string head;
    std::string body;
  };

  // Takes one status per expected connection. The socket listens before the thread starts, so a
  // client may connect as soon as the constructor returns.
  explicit LoopbackPeer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The port was left at zero, so the system picked a free one; getsockname reads it back for
    // endpoint().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutting the socket down wakes a thread blocked in accept, which then
  // returns from serve(). Joining first would hang whenever fewer requests came than statuses were
  // given.
  ~LoopbackPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, as the server thread may still be adding to the list.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (size_t i = 0; i < statuses_.size(); ++i) {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down while statuses are left.
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t head_end = std::string::npos, want = 0;
      // One recv may deliver part of a request, so the data is gathered until the headers and the
      // announced body are in.
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // 16 is the length of "Content-Length: "; stoul stops at the line end. Without that
          // header the body counts as empty.
          want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        }
        // The 4 is the blank line's "\r\n\r\n": headers ending at 100 and a body of 20 need 124
        // bytes.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      }
      {
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in requests().
        std::lock_guard lock(mu_);
        requests_.push_back({in.substr(0, head_end), in.substr(head_end + 4)});
      }
      std::string reply = "HTTP/1.1 " + std::to_string(statuses_[i]) +
                          " X\r\nContent-Length: 12\r\nConnection: close\r\n\r\nignored body";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> statuses_;
  // Started in the constructor body, when mu_ and requests_, declared after it, already exist.
  // Starting it in the initialiser list would let serve() use them too early.
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Global because the sink is a plain function without access to the fixture. Writes take the lock;
// the tests read the list without it, once the call that logs has returned.
std::vector<LogEvent> g_events;
std::mutex g_events_mu;
void capture(const LogEvent& e) {
  if (e.level == LogLevel::Debug) return;  // the HTTP codec's per-response trace
  std::lock_guard lock(g_events_mu);
  g_events.push_back(e);
}

// What the login callback yields on success; the install job passes it back to its caller.
struct Session {
  std::string token;
};

class StorageDeviceCredential : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list outlives each test, so events of an earlier one would spoil the counts.
    g_events.clear();
    set_log_sink(capture);
  }
  void TearDown() override { set_log_sink(nullptr); }

  DeviceCredentialJob job(std::string endpoint) {
    DeviceCredentialJob j;
    j.endpoint = std::move(endpoint);
    j.bearer_token = "tok-123";
    // Salt, stored key, server key and iterations, as the expected bodies below show. The count is
    // the largest 32-bit unsigned value, so a conversion to a signed type would change the JSON.
    j.verifier = {"73616c74", "aa", "bb", 4294967295u};
    j.client_nonce = "nonce";
    j.device_id = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return j;
  }
  // A new fixture object is made for each test, so the count starts at zero.
  int logins = 0;
  std::vector<std::string> login_seen;
};

TEST_F(StorageDeviceCredential, BodyIsCompactAndOrdered) {
  DeviceId zero{};
  // The whole text is compared, so added whitespace or another key order fails. The keys are in
  // alphabetical order and the username is "dev:" followed by the device id in hex.
  EXPECT_EQ(device_credential_body(zero, {"s", "st", "sv", 4294967295u}),
            R"({"device_id_hex":"00000000000000000000000000000000","iterations":4294967295,"salt_hex":"s",)"
            R"("server_key_hex":"sv","stored_key_hex":"st","username":"dev:00000000000000000000000000000000"})");
}

TEST_F(StorageDeviceCredential, UploadThenLoginOverLoopback) {
  LoopbackPeer peer({200, 200});
  auto login = [&](SyncTransport& t, const DeviceLoginInputs& in) -> Result<Session, EnrollError> {
    ++logins;
    login_seen.push_back(std::string(in.client_nonce));
    // The login reaches the same server over the same transport.
    static const uint8_t kEmpty[] = {'{', '}'};
    // Uses up the peer's second status; being sent without a token, it differs from the upload.
    auto r = t.request(http::HttpMethod::Post, "/auth/scram/device", kEmpty, std::nullopt);
    if (!r) return std::unexpected(EnrollError{EnrollError::Kind::Transport, r.error()});
    return Session{"device-session"};
  };
  auto j = job(peer.endpoint());
  // The lambda is mutable so that the job can be moved on out of it. login is captured by
  // reference, which holds because the test waits here for the result.
  auto outcome = test::run(run_blocking([j = std::move(j), &login]() mutable {
    return install_device_credential_job(std::move(j), login);
  }));
  // Two layers: the outer result belongs to run_blocking, the inner one to the install itself.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->token, "device-session");
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(login_seen, std::vector<std::string>{"nonce"});
  auto reqs = peer.requests();
  // The order counts: the credential upload must come first and carry the bearer token, then the
  // login.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /auth/devices/credential HTTP/1.1\r\n"));
  EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Bearer tok-123"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].body,
            R"({"device_id_hex":"deadbeef000000000000000000000001","iterations":4294967295,"salt_hex":"73616c74",)"
            R"("server_key_hex":"bb","stored_key_hex":"aa","username":"dev:deadbeef000000000000000000000001"})");
  EXPECT_TRUE(g_events.empty());
}

TEST_F(StorageDeviceCredential, RefusedUploadsAreTranslatedAndSkipTheLogin) {
  struct Case {
    int status;
    DeviceCredentialFailure failure;
    const char* error;
  };
  // Only 200 counts as installed; even 201 and 204 are refused as a bad response.
  for (auto c : {Case{201, DeviceCredentialFailure::Transport, "BadResponse"},
                 Case{204, DeviceCredentialFailure::Transport, "BadResponse"},
                 Case{409, DeviceCredentialFailure::AlreadyInstalled, "AlreadyInstalled"},
                 Case{401, DeviceCredentialFailure::Unauthenticated, "Unauthenticated"},
                 Case{500, DeviceCredentialFailure::Transport, "BadResponse"}}) {
    g_events.clear();
    LoopbackPeer peer({c.status});
    auto login = [&](SyncTransport&, const DeviceLoginInputs&) -> Result<Session, EnrollError> {
      ++logins;
      return Session{};
    };
    auto r = install_device_credential_job(job(peer.endpoint()), login);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.failure) << c.status;
    EXPECT_EQ(peer.requests().size(), 1u);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].level, LogLevel::Warn);
    EXPECT_EQ(g_events[0].target, kDeviceCredentialLogTarget);
    EXPECT_EQ(g_events[0].field("stage"), "person_device_credential");
    // The event keeps the finer cause: a 500 is returned as Transport but logged as BadResponse.
    EXPECT_EQ(g_events[0].field("error"), c.error);
    EXPECT_EQ(g_events[0].field("message"),
              "the device credential could not be installed; staying on the account credential");
  }
  // Checked after the loop, so it covers all the refusals together.
  EXPECT_EQ(logins, 0);
}

TEST_F(StorageDeviceCredential, LoginFailureAfterInstallIsReported) {
  // One status is enough, since this login fails without sending anything.
  LoopbackPeer peer({200});
  auto login = [&](SyncTransport&, const DeviceLoginInputs&) -> Result<Session, EnrollError> {
    return std::unexpected(EnrollError{EnrollError::Kind::PendingApproval});
  };
  auto r = install_device_credential_job(job(peer.endpoint()), login);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceCredentialFailure::AwaitingApproval);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].field("error"), "PendingApproval");
  // The upload was accepted before the login failed, so the event must not claim, as for a refused
  // upload, that the credential could not be installed.
  EXPECT_TRUE(g_events[0].field("message").starts_with("the credential IS installed"));
}

TEST_F(StorageDeviceCredential, TransportFailures) {
  auto login = [&](SyncTransport&, const DeviceLoginInputs&) -> Result<Session, EnrollError> { return Session{}; };
  // No transport can be built: Transport, nothing sent, no event.
  for (const char* endpoint : {"", "ftp://x", "http://example.com:80", "http://127.0.0.1", "http://[::1",
                               "https://user@sync.example"}) {
    auto r = install_device_credential_job(job(endpoint), login);
    ASSERT_FALSE(r) << endpoint;
    EXPECT_EQ(r.error(), DeviceCredentialFailure::Transport) << endpoint;
  }
  EXPECT_TRUE(g_events.empty());
  // Nobody listening: a network failure, reported as Transport with an event.
  uint16_t dead_port;
  {
    // With no statuses the server thread ends at once. The peer serves only to obtain a port that
    // was just free, and its socket is closed at the end of the block.
    LoopbackPeer peer({});
    dead_port = static_cast<uint16_t>(std::stoi(peer.endpoint().substr(17)));
  }
  auto r = install_device_credential_job(job("http://127.0.0.1:" + std::to_string(dead_port)), login);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceCredentialFailure::Transport);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].field("error"), "Transport(Network)");
}

TEST_F(StorageDeviceCredential, BearerTokenCannotInjectHeaders) {
  LoopbackPeer peer({200});
  // Goes to the transport directly, so the check covers each caller that passes a token, not just
  // the install job.
  auto t = build_sync_transport(peer.endpoint());
  ASSERT_TRUE(t);
  static const uint8_t kEmpty[] = {'{', '}'};
  // Control characters are dropped, so the token cannot start a header line.
  auto r = (*t)->request(http::HttpMethod::Post, "/auth/devices/credential", kEmpty, "tok\r\nX-Evil: 1");
  ASSERT_TRUE(r);
  ASSERT_EQ(peer.requests().size(), 1u);
  // The search includes the line break, so the same text inside the token's own line does not
  // match; the next check shows that it ended up there.
  EXPECT_EQ(peer.requests()[0].head.find("\r\nX-Evil"), std::string::npos) << peer.requests()[0].head;
  EXPECT_NE(peer.requests()[0].head.find("Authorization: Bearer tokX-Evil: 1\r\n"), std::string::npos);
}

TEST_F(StorageDeviceCredential, TranslationTable) {
  using K = EnrollError::Kind;
  using F = DeviceCredentialFailure;
  // Of the transport errors only Tls keeps a failure of its own; the others and BadResponse fall
  // together as Transport. Entries with a kind alone leave the transport error at its default.
  const std::vector<std::pair<EnrollError, F>> table = {
      {{K::Transport, TransportError::Tls}, F::TlsFailure},
      {{K::Transport, TransportError::NotConfigured}, F::Transport},
      {{K::Transport, TransportError::Network}, F::Transport},
      {{K::Transport, TransportError::BadRequest}, F::Transport},
      {{K::Unauthenticated}, F::Unauthenticated},
      {{K::Frozen}, F::AccountFrozen},
      {{K::DeviceLimit}, F::DeviceLimitReached},
      {{K::PendingApproval}, F::AwaitingApproval},
      {{K::AlreadyInstalled}, F::AlreadyInstalled},
      {{K::InviteCodeRequired}, F::InviteCodeRequired},
      {{K::InviteCodeInvalid}, F::InviteCodeInvalid},
      {{K::ServerSignatureMismatch}, F::FingerprintMismatch},
      {{K::BadResponse}, F::Transport},
  };
  for (const auto& [e, f] : table) EXPECT_EQ(translate_enroll_error(e), f) << enroll_error_debug(e);
  // A transport error shows its inner cause in parentheses, the form the logged "error" field has
  // as well.
  EXPECT_EQ(enroll_error_debug({K::Transport, TransportError::Tls}), "Transport(Tls)");
}

}  // namespace
}  // namespace zuvo
