// The TLS transport against openssl s_server, the Tor gate's fail-closed
// rule, the SOCKS5 exchange against scripted proxies and Debian's dante
// relaying to a server on 127.0.0.2.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/net/tor_gate.h"
#include "core/platform.h"
#include "core/plugins/sync/transport/tls_transport.h"
#include "core/support/test_support.h"
#include "core/synctransport/process_peer.h"
#include "core/synctransport/script_peer.h"

namespace zuvo::net {
// Declared by hand so the test can read the table as text. The extern is needed: a const array at
// namespace scope would otherwise have internal linkage and not name the table defined elsewhere.
extern const char kBuiltinTrustAnchorsPem[];
}  // namespace zuvo::net

namespace zuvo::sync {
namespace {

using namespace net;

using namespace sync_test;

// Upper case matters because the result is compared as a string with the keying material openssl
// prints.
std::string hex_upper(ByteView b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    // The high half goes first: 0x3C gives '3' from the shift and 'C' from the mask.
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Trusts the test authority for the transports built while it lives.
struct TrustTestAuthority {
  // The variable belongs to the whole process, so the trust is not tied to one transport. Declare
  // this before building the transport that needs it.
  explicit TrustTestAuthority(const fs::path& ca) { ::setenv("ZUVO_TEST_TRUST_ANCHOR", ca.c_str(), 1); }
  // The variable is removed, not put back to an earlier value, so an inner instance would end the
  // trust of an outer one.
  ~TrustTestAuthority() { ::unsetenv("ZUVO_TEST_TRUST_ANCHOR"); }
};

// The process gate, installed once for this test program and put back to
// off and Stopped by every test that changes it.
TorGate& process_gate() {
  // Runs once. A gate that is already installed is reused; otherwise one is installed and read
  // back, so the tests act on the gate the transports consult. The static pointer keeps the
  // returned reference valid.
  static std::shared_ptr<TorGate> gate = [] {
    auto g = installed_tor_gate();
    if (g) return g;
    install_platform({.tor_gate = new_tor_gate()});
    return installed_tor_gate();
  }();
  return *gate;
}
// The reset is in a destructor so that it also runs when an ASSERT leaves the test early. Tests
// declare it first, which makes it run last, after their transports and servers are gone.
struct GateReset {
  ~GateReset() {
    set_tor_routing_flag(process_gate(), false);
    publish_tor_sidecar_state(process_gate(), TorSidecarState::Stopped, 0);
  }
};

// The certificates are made once for the suite and shared, so files a test writes into dir_ stay
// visible to the tests after it.
class SyncTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("synctls"));
    ok_ = make_certificates(*dir_, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }
  // Valid only between SetUpTestSuite, which allocates it, and TearDownTestSuite, which deletes
  // it.
  static fs::path* dir_;
  static bool ok_;
};
fs::path* SyncTls::dir_ = nullptr;
bool SyncTls::ok_ = false;

// One anchor a root of Debian's copy of the public set, whatever the build
// host added to its own merged bundle.
// The certificates of a PEM text, each as its base64 body alone.
std::set<std::string> pem_bodies(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  std::set<std::string> out;
  // Each search resumes at the END marker just found, so the loop moves forward on every pass. A
  // last block without an END marker is dropped.
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string body;
    // Dropping white space makes two copies of a certificate equal however their lines are
    // wrapped. The cast is needed because isspace is undefined for negative char values.
    for (char c : text.substr(at + kBegin.size(), end - at - kBegin.size()))
      if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
    out.insert(body);
    at = end;
  }
  return out;
}

// The table is the public root set and nothing else: a CA added on the
// build machine (merged into its bundle) or any other, the tests' own
// authority here, is not in it.
TEST_F(SyncTls, BuiltInAnchorsAreThePublicRootSet) {
  const fs::path public_set = "/usr/share/ca-certificates/mozilla";
  if (!fs::is_directory(public_set)) GTEST_SKIP() << public_set << " is missing (Debian's ca-certificates)";
  std::set<std::string> roots;
  for (const auto& e : fs::directory_iterator(public_set))
    if (e.path().extension() == ".crt") roots.merge(pem_bodies(read_text(e.path())));
  // Guards the comparison below: without it, an empty directory and an empty table would match.
  EXPECT_GT(roots.size(), 100u);
  const std::set<std::string> table = pem_bodies(kBuiltinTrustAnchorsPem);
  EXPECT_EQ(table, roots);
  // The sets fold duplicates, so this also catches an anchor that is counted twice.
  EXPECT_EQ(builtin_trust_anchor_count(), roots.size());
  for (const auto& local : pem_bodies(read_text(*dir_ / "ca.pem"))) EXPECT_FALSE(table.contains(local));
}

// Expects Tls and not Network: the connection is made, and it is the certificate that is turned
// down.
TEST_F(SyncTls, SelfSignedServerIsTls) {
  OpenSslServer server(*dir_, "self.pem", "self.key");
  ASSERT_NE(server.port(), 0);
  TlsTransport t("127.0.0.1", server.port());
  auto r = probe_tls_endpoint(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::Tls);
}

// Both halves use the same certificate and key, so the hook is the only thing that differs between
// refusal and success.
TEST_F(SyncTls, ChainToTheTestAuthorityOnlyThroughTheHook) {
  {
    // Without the hook the test authority is as unknown as any other.
    OpenSslServer server(*dir_, "server.pem", "server.key");
    TlsTransport t("127.0.0.1", server.port());
    EXPECT_EQ(probe_tls_endpoint(t).error(), TransportError::Tls);
  }
  // Set before the transport is built, since the trust covers only transports built while it
  // lives.
  TrustTestAuthority trust(*dir_ / "ca.pem");
  OpenSslServer server(*dir_, "server.pem", "server.key");
  TlsTransport t("127.0.0.1", server.port());
  auto probed = probe_tls_endpoint(t);
  EXPECT_TRUE(probed) << transport_error_name(probed.error()) << server.child().output();
}

// An anchor the table constrains vouches only for certificates whose names
// lie within its constraints: the test authority limited to "localhost"
// connects a certificate for localhost and refuses one that also names a
// host outside; unconstrained, it connects both.
TEST_F(SyncTls, AConstrainedAnchorVouchesOnlyForNamesWithinItsConstraints) {
  const std::string d = dir_->string();
  // Signs two server certificates with the suite's authority: inside names localhost alone,
  // outside adds sync.example.com. The loop exits with 1 at the first openssl failure, which ends
  // the test here and not later as a puzzling TLS error.
  ASSERT_TRUE(run_shell("cd " + d + " && printf 'subjectAltName=DNS:localhost,DNS:sync.example.com\\n"
                        "basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > outside.cnf"
                        " && printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
                        "extendedKeyUsage=serverAuth\\n' > inside.cnf"
                        " && for n in inside outside; do openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                        " -nodes -keyout $n.key -out $n.csr -subj '/CN=sync test'"
                        " && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                        " -extfile $n.cnf -out $n.pem || exit 1; done"));
  struct Case {
    const char* permitted;  // null: the anchor is not constrained
    const char* cert;
    bool connects;
  };
  const Case cases[] = {
      {"localhost", "inside", true},
      {"localhost", "outside", false},
      {nullptr, "outside", true},
  };
  TrustTestAuthority trust(*dir_ / "ca.pem");
  for (const auto& c : cases) {
    // Every row sets or clears the variable, so the unconstrained third row does not inherit
    // "localhost" from the second.
    if (c.permitted) ::setenv("ZUVO_TEST_TRUST_ANCHOR_PERMITTED_DNS", c.permitted, 1);
    else ::unsetenv("ZUVO_TEST_TRUST_ANCHOR_PERMITTED_DNS");
    OpenSslServer server(*dir_, std::string(c.cert) + ".pem", std::string(c.cert) + ".key");
    ASSERT_NE(server.port(), 0);
    // Both certificates name localhost, so the host name itself matches in every row. The refusal
    // of outside can then come only from its extra name lying beyond the constraint.
    TlsTransport t("localhost", server.port());
    auto probed = probe_tls_endpoint(t);
    const std::string what = std::string(c.cert) + " under " + (c.permitted ? c.permitted : "no constraint");
    if (c.connects) {
      EXPECT_TRUE(probed) << what << ": " << transport_error_name(probed.error()) << server.child().output();
    } else {
      ASSERT_FALSE(probed) << what;
      EXPECT_EQ(probed.error(), TransportError::Tls) << what;
    }
  }
  ::unsetenv("ZUVO_TEST_TRUST_ANCHOR_PERMITTED_DNS");
}

// The one anchor of the public set that its root program limits carries the
// limit in the table: TUBITAK's root, to names under "tr".
TEST_F(SyncTls, TheBuiltInTableConstrainsTheTubitakRootToTr) {
  if (!fs::exists("/usr/share/ca-certificates/mozilla/TUBITAK_Kamu_SM_SSL_Kok_Sertifikasi_-_Surum_1.crt"))
    GTEST_SKIP() << "the public set in this build has no TUBITAK root";
  const auto limits = builtin_anchor_name_limits();
  // Exactly one entry is expected, so a limit on any other anchor fails the test too.
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].subject_cn, "TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1");
  EXPECT_EQ(limits[0].permitted_dns, std::vector<std::string>{"tr"});
}

// Both ends derive the exporter value from the same TLS session, so equal values show that the
// transport binds to the connection the server sees.
TEST_F(SyncTls, ChannelBindingEqualsTheServersExporter) {
  TrustTestAuthority trust(*dir_ / "ca.pem");
  OpenSslServer server(*dir_, "server.pem", "server.key");
  auto t = build_sync_transport("https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(t);
  std::string exported;
  auto r = (*t)->request_with_channel_binding(HttpMethod::Post, "/auth/scram/final", "tok", kChannelBindingLabel,
                                              kChannelBindingBytes, [&](ByteView cb) {
                                                exported = hex_upper(cb);
                                                // Nothing else answers the request, so the response
                                                // is written to openssl's input while the request
                                                // call is still running. Content-Length 2 covers
                                                // "ok".
                                                server.child().send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                                                return Bytes{'{', '}'};
                                              });
  ASSERT_TRUE(r) << transport_error_name(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "ok");
  // 64 hex digits are 32 bytes. Checking the length keeps two empty strings from passing as equal
  // below.
  EXPECT_EQ(exported.size(), 64u);
  EXPECT_EQ(server.keying_material(), exported);
  // Waits for the request line, because the child's output may arrive after the response has been
  // read.
  EXPECT_TRUE(server.child().wait_for("POST /auth/scram/final HTTP/1.1"));
}

TEST(SyncTlsNames, ServerNameRules) {
  // Address literals pass, IPv6 without brackets. Empty labels, a leading hyphen, blanks, control
  // characters and bytes outside ASCII are refused; a non-ASCII name is not converted.
  for (auto [host, ok] : {std::pair{"sync.example", true}, {"127.0.0.1", true}, {"::1", true},
                          {"a-b.c1", true}, {"bad host", false}, {"", false}, {"-a.b", false}, {"a..b", false},
                          {"x\ny", false}, {"caf\xC3\xA9.example", false}}) {
    EXPECT_EQ(valid_tls_server_name(host), ok) << host;
  }
  // The listener is there to be left alone: the bad name must fail as BadRequest before any
  // connection is opened.
  LoopbackServer nobody([](int, int) {});
  TlsTransport t("bad host", nobody.port());
  EXPECT_EQ(t.request(HttpMethod::Get, "/", {}, std::nullopt).error(), TransportError::BadRequest);
  EXPECT_EQ(nobody.connections(), 0);
}

TEST(SyncTorGate, LoopbackNamesAreNeverRouted) {
  GateReset reset;
  set_tor_routing_flag(process_gate(), true);
  EXPECT_FALSE(gate_enabled(*route_for_host("localhost")));
  EXPECT_FALSE(gate_enabled(*route_for_host("::1")));
  EXPECT_FALSE(gate_enabled(*route_for_host("127.0.0.1")));
  EXPECT_TRUE(gate_enabled(*route_for_host("127.0.0.2")));
  EXPECT_TRUE(gate_enabled(*route_for_host("LOCALHOST")));
  // A second installation leaves the first gate in force.
  EXPECT_FALSE(install_platform({.tor_gate = new_tor_gate()}).tor_gate);
  // The refused installation must also leave the same gate object in place, or process_gate would
  // change a gate that nobody reads.
  EXPECT_EQ(installed_tor_gate().get(), &process_gate());
}

TEST(SyncTorGate, RoutingOnWithoutAReadyProxyRefusesWithoutConnecting) {
  GateReset reset;
  test_support::LogCapture logs;
  LoopbackServer server([](int, int) {}, "127.0.0.2");
  set_tor_routing_flag(process_gate(), true);
  for (auto state : {TorSidecarState::Failed, TorSidecarState::Starting, TorSidecarState::Stopped}) {
    // A port is published with every state, which shows that a known port is not enough: the state
    // has to be Ready.
    publish_tor_sidecar_state(process_gate(), state, 9150);
    auto t = build_sync_transport("https://127.0.0.2:" + std::to_string(server.port()));
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->request(HttpMethod::Get, "/sync/pull?cursor=", {}, "tok").error(), TransportError::Network);
    // The event stream has an error type of its own, so the same refusal shows up as
    // TransportNetwork.
    EXPECT_EQ((*t)->open_event_stream("/sync/poke", "tok", std::chrono::seconds(65)).error(),
              FetchError::TransportNetwork);
  }
  // The server was listening all along, so zero connections proves there was no fallback to a
  // direct one.
  EXPECT_EQ(server.connections(), 0);
  auto warned = logs.with_event("sync_tor_fail_closed");
  // Three states with two attempts each, one request and one event stream, give six warnings.
  // Entries 0, 2 and 4 are therefore the first of each state.
  ASSERT_EQ(warned.size(), 6u);
  EXPECT_EQ(warned[0].field("reason"), "Failed");
  EXPECT_EQ(warned[2].field("reason"), "Starting");
  EXPECT_EQ(warned[4].field("reason"), "Stopped");
  EXPECT_EQ(warned[0].field("message"), "Tor routing is on and the proxy is not ready; refusing to connect");
  // Routing off again: the same transport connects directly.
  set_tor_routing_flag(process_gate(), false);
  LoopbackServer direct([](int, int) {}, "127.0.0.2");
  TlsTransport t("127.0.0.2", direct.port());
  EXPECT_EQ(t.request(HttpMethod::Get, "/", {}, std::nullopt).error(), TransportError::Network);  // closed at once
  // The error alone cannot tell this case from a refusal, as both are Network. The count of 1
  // shows that a direct connection was made.
  EXPECT_EQ(direct.connections(), 1);
}

// A scripted SOCKS5 proxy: answers the greeting and the CONNECT request with
// the given bytes and records what it received.
struct ScriptedProxy {
  ScriptedProxy(std::string greeting_reply, std::string connect_reply)
      : server([this, greeting_reply, connect_reply](int fd, int) {
          // The greeting is three bytes here: version, number of methods and one method.
          // MSG_WAITALL keeps a split delivery from looking like a short message.
          char buf[3];
          if (::recv(fd, buf, 3, MSG_WAITALL) != 3) return;
          append(std::string(buf, 3));
          send_text(fd, greeting_reply);
          // An empty reply ends the script after the greeting, for the rows that must fail before
          // CONNECT.
          if (connect_reply.empty()) return;
          char req[300];
          ssize_t n = ::recv(fd, req, 5, MSG_WAITALL);
          if (n != 5) return;
          // The first five bytes end with the length of the host name; the name and two port bytes
          // follow. For "sync.example" that is 12 + 2 = 14 more, 19 in all. The longest name needs
          // 5 + 255 + 2 = 262 bytes, which fits req.
          size_t rest = static_cast<unsigned char>(req[4]) + 2;
          if (::recv(fd, req + 5, rest, MSG_WAITALL) != static_cast<ssize_t>(rest)) return;
          append(std::string(req, 5 + rest));
          send_text(fd, connect_reply);
        }) {}
  // The handler appends while the test may be reading through seen(), so both take the lock.
  void append(const std::string& s) {
    std::lock_guard lock(mu);
    received += s;
  }
  std::string seen() {
    std::lock_guard lock(mu);
    return received;
  }
  std::mutex mu;
  std::string received;
  // Must stay the last member. Its handler uses mu and received, which are thereby built before it
  // and destroyed after it.
  LoopbackServer server;
};

TEST(SyncSocks5, Exchange) {
  using namespace std::string_literals;
  const std::string ok_reply = "\x05\x00\x00\x01\x7f\x00\x00\x02\x1f\x90"s;
  {
    ScriptedProxy proxy("\x05\x00"s, ok_reply);
    auto fd = socks5_connect(proxy.server.port(), "sync.example", 443);
    ASSERT_TRUE(fd);
    ::close(*fd);
    // The greeting offers one method, no authentication. The request then sends the host as a
    // name, not a resolved address: type 3, length 0x0c for 12 characters, the name, and port
    // 0x01bb, which is 443.
    EXPECT_EQ(proxy.seen(), "\x05\x01\x00"s + "\x05\x01\x00\x03\x0c" "sync.example" "\x01\xbb"s);
  }
  {
    // A domain-name bound address is consumed too.
    ScriptedProxy proxy("\x05\x00"s, "\x05\x00\x00\x03\x03" "abc" "\x00\x50"s);
    // The reply literal is cut before "abc" because those letters are hex digits, which the \x03
    // escape would otherwise swallow.
    auto fd = socks5_connect(proxy.server.port(), "h", 1);
    ASSERT_TRUE(fd);
    ::close(*fd);
  }
  struct Case {
    std::string greeting, connect;
    Socks5Error want;
  };
  // The first four rows spoil the greeting: no method accepted, a method that was not offered, a
  // wrong version, a reply cut short. The other four spoil the CONNECT reply: a refusal with code
  // 4, a wrong version, an unknown address type, and an address cut short.
  for (const auto& c : std::vector<Case>{
           {"\x05\xff"s, "", {Socks5ErrorKind::NoAcceptableMethod}},
           {"\x05\x02"s, "", {Socks5ErrorKind::ProxyIo}},
           {"\x04\x00"s, "", {Socks5ErrorKind::ProxyIo}},
           {"\x05"s, "", {Socks5ErrorKind::ProxyIo}},
           {"\x05\x00"s, "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s, {Socks5ErrorKind::ConnectRefused, 4}},
           {"\x05\x00"s, "\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00"s, {Socks5ErrorKind::ProxyIo}},
           {"\x05\x00"s, "\x05\x00\x00\x09\x00"s, {Socks5ErrorKind::ProxyIo}},
           {"\x05\x00"s, "\x05\x00\x00\x01\x7f"s, {Socks5ErrorKind::ProxyIo}},
       }) {
    ScriptedProxy proxy(c.greeting, c.connect);
    auto fd = socks5_connect(proxy.server.port(), "sync.example", 443);
    ASSERT_FALSE(fd);
    // Compares the whole error, so a ConnectRefused must also carry the proxy's reply code.
    EXPECT_EQ(fd.error(), c.want) << socks5_error_name(fd.error().kind);
  }
  LoopbackServer gone([](int, int) {});
  uint16_t dead = free_port();
  EXPECT_EQ(socks5_connect(dead, "h", 1).error().kind, Socks5ErrorKind::ProxyUnreachable);
  // Hosts that cannot be sent never reach the proxy.
  for (std::string host : {std::string(256, 'a'), std::string(""), std::string("a b"), std::string("a\x01"),
                           std::string("caf\xC3\xA9")}) {
    // The length field is one byte, so 256 characters cannot be expressed and 255, checked last,
    // is the longest valid host.
    EXPECT_EQ(socks5_connect(gone.port(), host, 1).error().kind, Socks5ErrorKind::InvalidHost);
  }
  EXPECT_EQ(gone.connections(), 0);
  EXPECT_TRUE(socks5_host_valid(std::string(255, 'a')));
}

TEST_F(SyncTls, RoutedThroughDanteToTheServer) {
  GateReset reset;
  // dante relays CONNECT requests from loopback clients to 127.0.0.2 only.
  fs::path d = make_temp_dir("dante");
  uint16_t socks_port = free_port();
  {
    // The inner scope closes the stream, so the configuration is fully written before dante starts
    // and reads it.
    std::ofstream conf(d / "danted.conf");
    conf << "logoutput: " << (d / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << socks_port << "\n"
         << "external: 127.0.0.2\nclientmethod: none\nsocksmethod: none\n"
         << "user.privileged: root\nuser.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.2/32\n  command: connect\n  log: connect\n}\n"
         << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  }
  ChildProcess dante({"danted", "-f", (d / "danted.conf").string(), "-N", "1", "-p", (d / "danted.pid").string()},
                     d / "danted.out");
  // Polls dante's log for up to 250 × 20 ms, about five seconds, since the port is of no use until
  // the proxy is running. On failure both logs are printed.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 250; ++i) {
      if (read_text(d / "danted.log").find("running") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }()) << read_text(d / "danted.out") << read_text(d / "danted.log");

  TrustTestAuthority trust(*dir_ / "ca.pem");
  OpenSslServer server(*dir_, "server.pem", "server.key", "127.0.0.2");
  ASSERT_NE(server.port(), 0);
  set_tor_routing_flag(process_gate(), true);
  // Publishing Ready with dante's port makes the gate treat it as the Tor proxy, so this takes the
  // same path as real routing.
  publish_tor_sidecar_state(process_gate(), TorSidecarState::Ready, socks_port);
  auto t = build_sync_transport("https://127.0.0.2:" + std::to_string(server.port()));
  ASSERT_TRUE(t);
  std::string exported;
  auto r = (*t)->request_with_channel_binding(HttpMethod::Post, "/auth/scram/final", std::nullopt,
                                              kChannelBindingLabel, kChannelBindingBytes, [&](ByteView cb) {
                                                exported = hex_upper(cb);
                                                // A 204 has no body, so the response needs no
                                                // Content-Length.
                                                server.child().send("HTTP/1.1 204 No Content\r\n\r\n");
                                                return Bytes{'{', '}'};
                                              });
  ASSERT_TRUE(r) << transport_error_name(r.error());
  EXPECT_EQ(r->status, 204);
  // The handshake ran end to end through the relay.
  EXPECT_EQ(server.keying_material(), exported);
  dante.stop();
  // The log writes an endpoint as address, dot, port. Finding the server's proves the traffic went
  // through the relay, which a successful request alone would not.
  EXPECT_NE(read_text(d / "danted.log").find("127.0.0.2." + std::to_string(server.port())), std::string::npos)
      << read_text(d / "danted.log");
  fs::remove_all(d);
}

}  // namespace
}  // namespace zuvo::sync
