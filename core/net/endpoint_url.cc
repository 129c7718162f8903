/*
 * Cuts endpoint URLs into scheme, authority, host and port by plain text search, with no network
 * access. parse_endpoint_url hands out the parts and is_loopback_endpoint builds on it, while
 * validate_endpoint_url walks the text on its own and gives only a verdict. The two walks accept
 * different sets: http to localhost without a port validates but does not parse. While they work,
 * the pieces are views into the caller's text; the returned EndpointUrl owns copies.
 */
#include "core/net/endpoint_url.h"

#include "core/http/codec.h"
#include "core/net/tor_gate.h"

namespace zuvo::net {

std::optional<EndpointUrl> parse_endpoint_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port text starts at index 6.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = authority;
    } else {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    // An IPv6 literal must be bracketed; "https://::1" is not host "::" port 1.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::optional<uint16_t> port;
  if (port_text) {
    auto v = http::parse_decimal_u64(*port_text);
    // The range test comes before the cast, which would wrap: 65979 would turn into 443.
    if (v && *v <= 65535) port = static_cast<uint16_t>(*v);
    // A port that was written but does not parse is refused rather than
    // quietly replaced by 443.
    else return std::nullopt;
  }
  if (scheme == "http") {
    if (!port) return std::nullopt;
  } else if (scheme == "https") {
    if (!port) port = 443;
  } else {
    return std::nullopt;
  }
  return EndpointUrl{std::string(scheme), std::string(host), *port};
}

bool is_loopback_endpoint(std::string_view url) {
  // Text that does not parse counts as not loopback, and so does http without a port.
  auto u = parse_endpoint_url(url);
  return u && is_loopback_name(u->host);
}


Result<void, EndpointUrlError> validate_endpoint_url(std::string_view url) {
  const auto invalid = std::unexpected(EndpointUrlError::InvalidUrl);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty()) return invalid;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid;
  std::string_view host;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return invalid;
    host = authority.substr(1, close - 1);
  } else {
    // Cut at the first ':', so an unbracketed "::1" leaves an empty host and is refused.
    host = authority.substr(0, authority.find(':'));
    if (host.empty()) return invalid;
  }
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (host == "::1" || host == "127.0.0.1" || host == "localhost") return {};
    return std::unexpected(EndpointUrlError::InsecureScheme);
  }
  return invalid;
}

}  // namespace zuvo::net
