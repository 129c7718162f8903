// The shared request steps of the pooled transports, the plain transport
// and the body cap.
#include "core/plugins/sync/transport/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include "core/net/endpoint_url.h"
#include "core/net/socket.h"
#include "core/net/tor_gate.h"
#include "core/plugins/sync/transport/tls_transport.h"

namespace zuvo::sync {

using net::connect_tcp;
using net::kDirectConnectTimeout;
using net::kSocketTimeout;
using net::set_read_timeout;
using net::set_socket_timeouts;
using net::set_write_timeout;
using net::SocketStream;

// Values outside the enumerators read as "Network", the same fallback as after the switch in
// transport_error_of.
std::string_view transport_error_name(TransportError e) {
  switch (e) {
    case TransportError::NotConfigured: return "NotConfigured";
    case TransportError::Network: return "Network";
    case TransportError::Tls: return "Tls";
    case TransportError::BadRequest: return "BadRequest";
  }
  return "Network";
}

// Codes 0 to 3 borrow the TransportError name, so code 1 gives "Transport(Network)". From 4 on the
// code indexes kNames less 4: RateLimited is 6 and sits at index 2. The table must keep the order
// of the enum.
std::string fetch_error_name(FetchError e) {
  auto code = static_cast<uint8_t>(e);
  if (code <= 3) return "Transport(" + std::string(transport_error_name(static_cast<TransportError>(code))) + ")";
  static constexpr std::string_view kNames[] = {"Unauthenticated", "DeviceRevoked", "RateLimited", "CursorExpired",
                                                "HeadInvalid", "HeadSignerUnknown", "HeadIdMismatch",
                                                "RollbackRejected", "BlobNotFound", "BlobReclaimed", "BadResponse"};
  // Codes past the table, 15 and up, fall back to "BadResponse" instead of reading beyond it.
  return code - 4u < std::size(kNames) ? std::string(kNames[code - 4]) : "BadResponse";
}

// Works like fetch_error_name, but the two enums part ways after code 6: 7 is BlobStale here and
// CursorExpired there, so the tables cannot be shared.
std::string push_error_name(PushError e) {
  auto code = static_cast<uint8_t>(e);
  if (code <= 3) return "Transport(" + std::string(transport_error_name(static_cast<TransportError>(code))) + ")";
  static constexpr std::string_view kNames[] = {"Unauthenticated", "DeviceRevoked", "RateLimited", "BlobStale",
                                                "HeadStale", "QuotaExceeded", "PayloadTooLarge", "Frozen",
                                                "BadResponse"};
  return code - 4u < std::size(kNames) ? std::string(kNames[code - 4]) : "BadResponse";
}

// Setting fd_ to -1 makes a second call do nothing, so a descriptor number reused elsewhere is not
// closed by mistake.
void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void OwnedFd::shutdown_and_close() {
  // Shutdown acts on the socket itself, so it also ends a read made through a duplicate
  // descriptor; close alone would leave that read blocked.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  reset();
}

Result<Answer, TransportError> SyncTransport::request(HttpMethod method, std::string_view path, ByteView body,
                                                      Bearer bearer) {
  auto r = TRY(request_with_headers(method, path, {}, body, bearer));
  return Answer{r.status, std::move(r.body)};
}

namespace {

// Holds a reference, so it must be declared after the buffer it wipes. It then runs first on every
// return path, while the bytes still exist.
struct WipeOnExit {
  std::vector<uint8_t>& bytes;
  ~WipeOnExit() { secure_wipe(bytes.data(), bytes.size()); }
};

bool send_all(Connection& c, const std::vector<uint8_t>& bytes) {
  return http::write_all(c.stream(), bytes.data(), bytes.size()) && c.stream().flush();
}

// Here too the reader refers to the stream, so stream_ has to be declared first.
class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(int fd) : stream_(fd), reader_(stream_) {}
  http::ByteStream& stream() override { return stream_; }
  http::BufReader& reader() override { return reader_; }
  int socket() const override { return stream_.fd(); }

 private:
  SocketStream stream_;
  http::BufReader reader_;
};

}  // namespace

Result<AnswerWithHeaders, TransportError> PooledTransport::request_with_headers(HttpMethod method,
                                                                                std::string_view path,
                                                                                const HeaderList& headers,
                                                                                ByteView body, Bearer bearer) {
  auto encoded = http::encode_request(method, path, host_, headers, body, bearer);
  WipeOnExit wipe{encoded};
  const bool is_head = method == HttpMethod::Head;
  // Held for the whole exchange, so requests on one transport run one after another. cut takes
  // only cut_mutex_ and never waits for a request to finish.
  std::lock_guard lock(idle_mutex_);
  // Registers the connection's socket for `cut`; false once cut.
  auto track = [&](const Connection* conn) {
    std::lock_guard g(cut_mutex_);
    in_flight_ = conn ? conn->socket() : -1;
    return !cut_;
  };
  // The socket is unregistered before the connection can be closed; otherwise cut might shut down
  // a descriptor number that already belongs to something else. Only a reusable connection goes
  // back to the idle slot.
  auto finish = [&](std::unique_ptr<Connection> conn, http::HttpResponse r) {
    track(nullptr);
    if (r.reusable) idle_connection_ = std::move(conn);
    return AnswerWithHeaders{r.status, std::move(r.headers), std::move(r.body)};
  };
  auto network = [&] {
    track(nullptr);
    return std::unexpected(TransportError::Network);
  };
  // A transport that was cut fails here, before it opens anything.
  if (!track(nullptr)) return network();
  // Moving the connection out empties the slot, so one that fails below is never offered again.
  if (auto conn = std::move(idle_connection_)) {
    if (track(conn.get()) && send_all(*conn, encoded)) {
      auto r = http::read_response(conn->reader(), is_head, kMaxResponseBody);
      if (r) return finish(std::move(conn), std::move(*r));
      // Only a connection the server had dropped before answering is retried.
      if (r.error() != http::CodecError::Closed) return network();
    }
    // Reached when the idle connection could not be used, whether the send failed or the server
    // had closed it. It is unregistered before it is destroyed at the end of this block.
    track(nullptr);
  }
  auto conn = open_connection();
  // Keeps the kind of error from opening, such as Tls or BadRequest; later failures all become
  // Network.
  if (!conn) return std::unexpected(conn.error());
  // Checked again because cut may have run while the connection was being opened, when no socket
  // was registered for it to shut down.
  if (!track(conn->get())) return network();
  if (!send_all(**conn, encoded)) return network();
  auto r = http::read_response((*conn)->reader(), is_head, kMaxResponseBody);
  if (!r) return network();
  return finish(std::move(*conn), std::move(*r));
}

// The flag is never cleared, so the transport stays unusable afterwards. The socket is shut down
// but not closed, because its Connection still owns it and closes it once the request thread has
// returned.
void PooledTransport::cut() {
  std::lock_guard g(cut_mutex_);
  cut_ = true;
  if (in_flight_ >= 0) ::shutdown(in_flight_, SHUT_RDWR);
}

// Takes neither the idle slot nor idle_mutex_, so a stream that stays open for long does not hold
// up requests. Its owner ends it through socket_handle.
Result<EventStream, FetchError> PooledTransport::open_event_stream(std::string_view path, Bearer bearer,
                                                                   std::chrono::milliseconds read_timeout) {
  auto conn = open_connection();
  if (!conn) return std::unexpected(fetch_transport(conn.error()));
  const auto network = std::unexpected(FetchError::TransportNetwork);
  // The caller's limit for a silent stream must be in force, so failing to set it ends the
  // attempt; the write limit is best effort.
  if (!set_read_timeout((*conn)->socket(), read_timeout)) return network;
  (void)set_write_timeout((*conn)->socket(), kSocketTimeout);
  // A second descriptor lets its holder shut the socket down while another thread is blocked
  // reading from the connection.
  OwnedFd handle(::dup((*conn)->socket()));
  if (!handle) return network;
  auto encoded = http::encode_request(HttpMethod::Get, path, host_, {{"Accept", "text/event-stream"}}, {}, bearer);
  WipeOnExit wipe{encoded};
  if (!send_all(**conn, encoded)) return network;
  // Reads the head only, leaving the body for the caller to read as it arrives.
  auto head = http::read_response_head((*conn)->reader());
  if (!head) return network;
  // Kept apart from other failures so that a caller can tell a refused bearer from a connection
  // worth trying again. Every other status but 200, even 204, becomes Network.
  if (head->status == 401) return std::unexpected(FetchError::Unauthenticated);
  if (head->status != 200) return network;
  return EventStream{std::move(*conn), std::move(handle), head->chunked};
}

Result<std::unique_ptr<Connection>, TransportError> PlainHttpTransport::open_connection() {
  auto fd = connect_tcp(host(), port(), kDirectConnectTimeout, /*loopback_only=*/true);
  if (!fd) return std::unexpected(TransportError::Network);
  set_socket_timeouts(*fd, kSocketTimeout);
  return std::unique_ptr<Connection>(std::make_unique<PlainConnection>(*fd));
}

// Unlike the TLS version, this goes through the shared request steps and may use the idle
// connection, since there is no session to bind to.
Result<Answer, TransportError> PlainHttpTransport::request_with_channel_binding(HttpMethod method,
                                                                                std::string_view path,
                                                                                Bearer bearer, std::string_view,
                                                                                size_t, const BodyMaker& make_body) {
  Bytes body = make_body({});
  return request(method, path, body, bearer);
}

Result<AnswerWithHeaders, TransportError> BodyCapTransport::request_with_headers(HttpMethod method,
                                                                                 std::string_view path,
                                                                                 const HeaderList& headers,
                                                                                 ByteView body, Bearer bearer) {
  auto r = TRY(inner_->request_with_headers(method, path, headers, body, bearer));
  // Checked after the inner transport has read the whole body. A body of exactly cap_ bytes
  // passes; one byte more turns the answer into Network, whatever its status.
  if (r.body.size() > cap_) return std::unexpected(TransportError::Network);
  return r;
}

// Passed on without a cap, because an event stream has no total size to measure.
Result<EventStream, FetchError> BodyCapTransport::open_event_stream(std::string_view path, Bearer bearer,
                                                                    std::chrono::milliseconds read_timeout) {
  return inner_->open_event_stream(path, bearer, read_timeout);
}

Result<Answer, TransportError> BodyCapTransport::request_with_channel_binding(HttpMethod method,
                                                                              std::string_view path, Bearer bearer,
                                                                              std::string_view label, size_t length,
                                                                              const BodyMaker& make_body) {
  auto r = TRY(inner_->request_with_channel_binding(method, path, bearer, label, length, make_body));
  if (r.body.size() > cap_) return std::unexpected(TransportError::Network);
  return r;
}

Result<std::unique_ptr<SyncTransport>, TransportError> build_sync_transport(std::string_view url) {
  auto u = net::parse_endpoint_url(url);
  if (!u) return std::unexpected(TransportError::BadRequest);
  std::unique_ptr<SyncTransport> inner;
  if (u->scheme == "http") {
    // Plain HTTP is refused for every host that is not a loopback name, so a bearer is not sent
    // unencrypted to another machine. Other schemes the parser accepts go to TLS.
    if (!net::is_loopback_name(u->host)) return std::unexpected(TransportError::BadRequest);
    inner = std::make_unique<PlainHttpTransport>(u->host, u->port);
  } else {
    inner = std::make_unique<TlsTransport>(u->host, u->port);
  }
  return std::unique_ptr<SyncTransport>(std::make_unique<BodyCapTransport>(std::move(inner)));
}

}  // namespace zuvo::sync
