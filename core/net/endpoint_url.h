// Endpoint URLs of the servers the program talks to: the strict parser the
// transports connect by, the looser check a stored setting must pass, and the
// loopback test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace zuvo::net {

struct EndpointUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // brackets of an IPv6 literal removed
  uint16_t port = 0;
  bool operator==(const EndpointUrl&) const = default;
};

// Strict: lower-case "http" (port required) or "https" (443 by default); no
// user information. An https port text that is present but not a number, and
// an unbracketed host holding ":", are refused.
std::optional<EndpointUrl> parse_endpoint_url(std::string_view url);
bool is_loopback_endpoint(std::string_view url);


enum class EndpointUrlError : uint8_t { InvalidUrl, InsecureScheme };
// Only https, or plain http to the three loopback names; the port is not
// looked at.
Result<void, EndpointUrlError> validate_endpoint_url(std::string_view url);

}  // namespace zuvo::net
