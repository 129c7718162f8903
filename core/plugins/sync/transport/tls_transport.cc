/*
 * Opens TLS connections for the sync transport and turns connector errors into transport errors.
 * Ordinary requests and event streams run through the base class, which calls back into
 * tls_connect for each new connection. A channel-bound request instead handshakes first, exports
 * keying material from that session, builds its body from it and sends both over the same
 * connection, which is then dropped.
 */
#include "core/plugins/sync/transport/tls_transport.h"

namespace zuvo::sync {
namespace {

TransportError transport_error_of(net::TlsConnectError e) {
  switch (e) {
    case net::TlsConnectError::BadRequest: return TransportError::BadRequest;
    case net::TlsConnectError::Tls: return TransportError::Tls;
    case net::TlsConnectError::Network: return TransportError::Network;
  }
  return TransportError::Network;
}

// The reader refers to the stream, so stream_ must stay declared before reader_: it is built first
// and destroyed last.
class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(std::unique_ptr<net::TlsStream> stream) : stream_(std::move(stream)), reader_(*stream_) {}
  http::ByteStream& stream() override { return *stream_; }
  http::BufReader& reader() override { return reader_; }
  int socket() const override { return stream_->fd(); }
  net::TlsStream& tls() { return *stream_; }

 private:
  std::unique_ptr<net::TlsStream> stream_;
  http::BufReader reader_;
};

}  // namespace

// The base takes a copy of host before connector_ moves it, since bases are initialised before
// members.
TlsTransport::TlsTransport(std::string host, uint16_t port)
    : PooledTransport(host, port), connector_(std::move(host), port) {}

Result<std::unique_ptr<Connection>, TransportError> TlsTransport::tls_connect() {
  auto stream = connector_.connect();
  if (!stream) return std::unexpected(transport_error_of(stream.error()));
  return std::unique_ptr<Connection>(std::make_unique<TlsConnection>(std::move(*stream)));
}

Result<Answer, TransportError> TlsTransport::request_with_channel_binding(HttpMethod method, std::string_view path,
                                                                          Bearer bearer, std::string_view label,
                                                                          size_t length, const BodyMaker& make_body) {
  auto conn = TRY(tls_connect());
  // The cast holds because tls_connect creates nothing but TlsConnection objects.
  auto* tls = static_cast<TlsConnection*>(conn.get());
  SecretBytes exported(length);
  if (!tls->tls().export_keying_material(label, std::span<uint8_t>(exported.data(), exported.size())))
    return std::unexpected(TransportError::Tls);
  Bytes body = make_body(ByteView(exported.data(), exported.size()));
  auto encoded = http::encode_request(method, path, host(), {}, body, bearer);
  bool sent = http::write_all(conn->stream(), encoded.data(), encoded.size()).has_value();
  // Both buffers are wiped before the send result is looked at, so a failed send clears the bearer
  // and body too.
  secure_wipe(encoded.data(), encoded.size());
  secure_wipe(body.data(), body.size());
  if (!sent) return std::unexpected(TransportError::Network);
  auto r = http::read_response(conn->reader(), method == HttpMethod::Head, kMaxResponseBody);
  if (!r) return std::unexpected(TransportError::Network);
  return Answer{r->status, std::move(r->body)};
}

Result<void, TransportError> probe_tls_endpoint(TlsTransport& transport) {
  // The connection is a temporary, so it closes as soon as the handshake has succeeded.
  TRY(transport.tls_connect());
  return {};
}

}  // namespace zuvo::sync
