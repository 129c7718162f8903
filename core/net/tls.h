// The TLS client connector every network client shares: an OpenSSL client
// configuration that trusts only the built-in anchors (TLS 1.3 and 1.2, the
// stack's default suites, no client certificate) and the routed connect and
// handshake, through the Tor gate on every new connection.
//
// An anchor that the table constrains vouches only for names within its
// constraints, though its certificate carries none.
//
// Test builds (ZUVO_TEST_HOOKS) also trust the PEM file named by the
// environment variable ZUVO_TEST_TRUST_ANCHOR, limited to the one DNS
// subtree ZUVO_TEST_TRUST_ANCHOR_PERMITTED_DNS when that is set; release
// builds compile no such hook.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/stream.h"
#include "core/net/tor_gate.h"
#include "protocol/result.h"
#include "protocol/secure.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zuvo::net {

inline constexpr std::string_view kChannelBindingLabel = "EXPORTER-Channel-Binding";
inline constexpr size_t kChannelBindingBytes = 32;

// A DNS name or an IPv4/IPv6 literal.
bool valid_tls_server_name(std::string_view host);
// Number of certificates in the built-in table.
size_t builtin_trust_anchor_count();
// The built-in anchors whose table entry carries name constraints: the
// subject's common name and the permitted DNS subtrees.
struct AnchorNameLimit {
  std::string subject_cn;
  std::vector<std::string> permitted_dns;
};
std::vector<AnchorNameLimit> builtin_anchor_name_limits();

// BadRequest: a host name no certificate can be checked against, or one the
// Tor proxy refuses; Tls: the configuration or the handshake failed; Network:
// no connection (including Tor routing on with the proxy not ready).
enum class TlsConnectError : uint8_t { BadRequest, Tls, Network };

// A handshaken connection; closing it closes the socket.
class TlsStream : public http::ByteStream {
 public:
  virtual int fd() const = 0;
  // RFC 5705 keying material of this session, `out.size()` bytes.
  virtual bool export_keying_material(std::string_view label, std::span<uint8_t> out) = 0;
};

// One client configuration; connects to one host, routed as the Tor gate
// says for that host when the connector was made.
class TlsConnector {
 public:
  TlsConnector(std::string host, uint16_t port);
  ~TlsConnector();
  TlsConnector(const TlsConnector&) = delete;
  TlsConnector& operator=(const TlsConnector&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  Result<std::unique_ptr<TlsStream>, TlsConnectError> connect();

 private:
  std::string host_;
  uint16_t port_;
  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<TorGate> route_;
};

// A client session over a stream the caller connected itself, checked
// against the same anchors; the handshake runs within the first write. A
// failure of the stream below (a deadline, a cancel) comes back unchanged;
// a handshake the peer's certificate fails is protocol_error.
Result<std::unique_ptr<http::ByteStream>, TlsConnectError> tls_client_over(std::string_view host,
                                                                           std::unique_ptr<http::ByteStream> below);

}  // namespace zuvo::net
