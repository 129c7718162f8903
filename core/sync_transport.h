// The least HTTP/1.1 client the device-credential upload needs: one request
// per connection, plain TCP, loopback hosts only (a bearer token never
// crosses a network in clear text). The TLS transport of the sync client
// replaces it behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

enum class TransportError : uint8_t { NotConfigured, Network, Tls, BadRequest };
std::string_view transport_error_name(TransportError e) noexcept;

struct HttpAnswer {
  int status = 0;
  Bytes body;  // at most kMaxBodyBytes
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  // Sends one request with an optional JSON body and bearer token.
  virtual Result<HttpAnswer, TransportError> request(std::string_view method, std::string_view path,
                                                     std::string_view json_body, std::string_view bearer_token) = 0;
};

enum class TransportBuildError : uint8_t { Malformed, Unsupported };

// "http://127.0.0.1:PORT", "http://localhost:PORT" or "http://[::1]:PORT";
// https endpoints are Unsupported until the TLS transport is in place.
Result<std::unique_ptr<SyncTransport>, TransportBuildError> build_sync_transport(std::string_view endpoint);

}  // namespace zuvo
