// The sync transport for "https" endpoints: the HTTP/1.1 codec over the
// shared TLS connector (core/net/tls.h), with the request that carries the
// connection's channel binding.
#pragma once

#include <memory>
#include <string>

#include "core/net/tls.h"
#include "core/plugins/sync/transport/transport.h"

namespace zuvo::sync {

class TlsTransport final : public PooledTransport {
 public:
  TlsTransport(std::string host, uint16_t port);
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

  net::TlsConnector connector_;
};

// Handshakes and closes at once.
Result<void, TransportError> probe_tls_endpoint(TlsTransport& transport);

}  // namespace zuvo::sync
