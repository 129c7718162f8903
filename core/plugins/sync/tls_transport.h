// The sync transport for "https" endpoints: the HTTP/1.1 codec over an
// OpenSSL client connection that trusts only the built-in anchors (TLS 1.3
// and 1.2, the stack's default suites, no client certificate), routed by the
// Tor gate on every new connection.
//
// Test builds (ZUVO_TEST_HOOKS) also trust the PEM file named by the
// environment variable ZUVO_TEST_TRUST_ANCHOR; release builds compile no
// such hook.
#pragma once

#include <memory>
#include <string>

#include "core/plugins/sync/tor_gate.h"
#include "core/plugins/sync/transport.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zuvo::sync {

inline constexpr std::string_view kChannelBindingLabel = "EXPORTER-Channel-Binding";
inline constexpr size_t kChannelBindingBytes = 32;

// A DNS name or an IPv4/IPv6 literal.
bool valid_tls_server_name(std::string_view host);
// Number of certificates in the built-in table.
size_t builtin_trust_anchor_count();

class TlsTransport final : public PooledTransport {
 public:
  TlsTransport(std::string host, uint16_t port);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Never kept; works beside a request that holds the idle slot.
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod method, std::string_view path,
                                                              Bearer bearer, std::string_view label, size_t length,
                                                              const BodyMaker& make_body) override;
  // A handshaken connection, or BadRequest / Tls / Network.
  Result<std::unique_ptr<Connection>, TransportError> tls_connect();

 private:
  Result<std::unique_ptr<Connection>, TransportError> open_connection() override { return tls_connect(); }

  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<TorGate> route_;
};

// Handshakes and closes at once.
Result<void, TransportError> probe_tls_endpoint(TlsTransport& transport);

}  // namespace zuvo::sync
