// The blocking transport to the sync server and the endpoint URL it is built
// from.
//
//   build_sync_transport("http://localhost:8080")   plain TCP, loopback names only
//   build_sync_transport("https://sync.example")    TLS (tls_transport.h), Tor-routed when on
//
// Either one sits inside a body cap of 64 MiB. A transport opens no
// connection until its first operation, keeps at most one idle kept-alive
// connection, and retries once on a fresh connection only when a reused one
// turned out closed before it answered. Event streams and channel-binding
// requests always use a connection of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/codec.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

using http::HeaderList;
using http::HttpMethod;

enum class TransportError : uint8_t { NotConfigured = 0, Network = 1, Tls = 2, BadRequest = 3 };
std::string_view transport_error_name(TransportError e);

// Codes 0..3 are Transport carrying the TransportError of that code.
enum class FetchError : uint8_t {
  TransportNotConfigured = 0, TransportNetwork = 1, TransportTls = 2, TransportBadRequest = 3,
  Unauthenticated = 4, DeviceRevoked = 5, RateLimited = 6, CursorExpired = 7, HeadInvalid = 8,
  HeadSignerUnknown = 9, HeadIdMismatch = 10, RollbackRejected = 11, BlobNotFound = 12,
  BlobReclaimed = 13, BadResponse = 14,
};
enum class PushError : uint8_t {
  TransportNotConfigured = 0, TransportNetwork = 1, TransportTls = 2, TransportBadRequest = 3,
  Unauthenticated = 4, DeviceRevoked = 5, RateLimited = 6, BlobStale = 7, HeadStale = 8,
  QuotaExceeded = 9, PayloadTooLarge = 10, Frozen = 11, BadResponse = 12,
};
inline FetchError fetch_transport(TransportError e) { return static_cast<FetchError>(e); }
inline PushError push_transport(TransportError e) { return static_cast<PushError>(e); }
// "Transport(Network)", "Unauthenticated", ...
std::string fetch_error_name(FetchError e);
std::string push_error_name(PushError e);

// A socket descriptor closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Shuts the socket down in both directions (ends a read blocked on it),
  // then closes it.
  void shutdown_and_close();

 private:
  int fd_ = -1;
};

// One connection: its stream (TCP or TLS) and the 8,192-byte reader over it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual http::ByteStream& stream() = 0;
  virtual http::BufReader& reader() = 0;
  virtual int socket() const = 0;
};

struct EventStream {
  std::unique_ptr<Connection> connection;  // reader at the first body byte
  OwnedFd socket_handle;                   // a second handle on the same socket
  bool chunked = false;
};

struct Answer {
  uint16_t status = 0;
  Bytes body;
};
struct AnswerWithHeaders {
  uint16_t status = 0;
  HeaderList headers;
  Bytes body;
};

using Bearer = std::optional<std::string_view>;
using BodyMaker = std::function<Bytes(ByteView exported)>;

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  Result<Answer, TransportError> request(HttpMethod method, std::string_view path, ByteView body, Bearer bearer);
  virtual Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                         const HeaderList& headers, ByteView body,
                                                                         Bearer bearer) = 0;
  virtual Result<EventStream, FetchError> open_event_stream(std::string_view path, Bearer bearer,
                                                            std::chrono::milliseconds read_timeout) = 0;
  virtual Result<Answer, TransportError> request_with_channel_binding(HttpMethod method, std::string_view path,
                                                                      Bearer bearer, std::string_view label,
                                                                      size_t length, const BodyMaker& make_body) = 0;
  // From another thread: ends the request in flight (it fails with
  // Network) and refuses every later one. Default: nothing to end.
  virtual void cut() {}
};

inline constexpr uint64_t kMaxResponseBody = 67108864;

// Plain and TLS transports share the request, reuse and event-stream steps;
// they differ in how a connection is opened.
class PooledTransport : public SyncTransport {
 public:
  PooledTransport(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers, ByteView body,
                                                                 Bearer bearer) override;
  Result<EventStream, FetchError> open_event_stream(std::string_view path, Bearer bearer,
                                                    std::chrono::milliseconds read_timeout) override;
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  void cut() override;

 protected:
  virtual Result<std::unique_ptr<Connection>, TransportError> open_connection() = 0;

 private:
  std::string host_;
  uint16_t port_;
  std::mutex idle_mutex_;
  std::unique_ptr<Connection> idle_connection_;
  // The socket of the request in flight, for `cut` (under cut_mutex_).
  std::mutex cut_mutex_;
  int in_flight_ = -1;
  bool cut_ = false;
};

class PlainHttpTransport final : public PooledTransport {
 public:
  using PooledTransport::PooledTransport;
  // No TLS session, so no exporter value: the body maker gets empty bytes.
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod method, std::string_view path,
                                                              Bearer bearer, std::string_view label, size_t length,
                                                              const BodyMaker& make_body) override;

 private:
  // "localhost" reaches only loopback addresses, whatever it resolves to.
  Result<std::unique_ptr<Connection>, TransportError> open_connection() override;
};

class BodyCapTransport final : public SyncTransport {
 public:
  explicit BodyCapTransport(std::unique_ptr<SyncTransport> inner, uint64_t cap = kMaxResponseBody)
      : inner_(std::move(inner)), cap_(cap) {}
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers, ByteView body,
                                                                 Bearer bearer) override;
  Result<EventStream, FetchError> open_event_stream(std::string_view path, Bearer bearer,
                                                    std::chrono::milliseconds read_timeout) override;
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod method, std::string_view path,
                                                              Bearer bearer, std::string_view label, size_t length,
                                                              const BodyMaker& make_body) override;
  void cut() override { inner_->cut(); }

 private:
  std::unique_ptr<SyncTransport> inner_;
  uint64_t cap_;
};

// Opens no connection; a URL that cannot be used gives BadRequest.
Result<std::unique_ptr<SyncTransport>, TransportError> build_sync_transport(std::string_view url);

}  // namespace zuvo::sync
