// The minimal loopback HTTP/1.1 client of the device-credential upload.
#include "core/sync_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zuvo {
namespace {

// Sends one HTTP request per connection to a server on this machine and reads the whole answer
// into memory. build_sync_transport checks the endpoint and fixes the loopback address and Host
// text once; each request then opens its own socket from them, sends, reads until the peer closes
// and parses the status line. Calls share only those fixed fields, so nothing carries over from
// one request to the next.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr int kTimeoutSeconds = 30;

// Used on text placed in the request head, where a CR or LF would end the line and begin another
// header. The unsigned char matters: as signed values, bytes from 0x80 up would be negative and
// count as control characters.
bool has_control_chars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool valid_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (unsigned char c : p) {
    // Stricter than has_control_chars: a space would split the request line into an extra field,
    // and bytes outside ASCII must arrive already percent-encoded.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

class LoopbackHttpTransport final : public SyncTransport {
 public:
  LoopbackHttpTransport(sockaddr_storage addr, socklen_t len, std::string host_header)
      : addr_(addr), len_(len), host_(std::move(host_header)) {}

  Result<HttpAnswer, TransportError> request(std::string_view method, std::string_view path,
                                             std::string_view json_body, std::string_view bearer) override {
    // Checked before a socket is opened, so a bad argument never causes a connection. The body is
    // not checked, as Content-Length marks its extent whatever it holds.
    if (method.empty() || has_control_chars(method) || !valid_path(path) || has_control_chars(bearer)) {
      return std::unexpected(TransportError::BadRequest);
    }
    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host_).append("\r\n");
    if (!bearer.empty()) req.append("Authorization: Bearer ").append(bearer).append("\r\n");
    if (!json_body.empty()) req.append("Content-Type: application/json\r\n");
    req.append("Content-Length: ").append(std::to_string(json_body.size())).append("\r\n");
    // Asking the peer to close lets the read loop take end of stream as the end of the answer; the
    // response's own length headers are not read.
    req.append("Connection: close\r\n\r\n").append(json_body);

    int fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(TransportError::Network);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // The limits apply to each blocking call, and one that runs out ends as Network. On Linux the
    // send timeout also bounds connect, so it is set first.
    timeval tv{kTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), len_) != 0) {
      return std::unexpected(TransportError::Network);
    }
    for (size_t sent = 0; sent < req.size();) {
      // One send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
      // peer into an error return where SIGPIPE could end the process.
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(TransportError::Network);
      sent += static_cast<size_t>(n);
    }
    secure_wipe(req.data(), req.size());

    std::string in;
    size_t header_end = std::string::npos;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(TransportError::Network);
      if (n == 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        // The search covers everything received, not just the last chunk, because the blank line
        // may be split across two reads.
        header_end = in.find("\r\n\r\n");
        if (header_end == std::string::npos && in.size() > kMaxHeaderBytes) {
          return std::unexpected(TransportError::Network);
        }
      }
      // An overlong body is not an error: reading stops here and the copy below is cut to
      // kMaxBodyBytes.
      if (header_end != std::string::npos && in.size() - header_end - 4 > kMaxBodyBytes) break;
    }
    if (header_end == std::string::npos) return std::unexpected(TransportError::Network);
    // Status line: "HTTP/1.x NNN reason".
    std::string_view head(in.data(), header_end);
    // Twelve characters is the length of "HTTP/1.1 200", so the three status digits at positions 9
    // to 11 are certain to exist.
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') {
      return std::unexpected(TransportError::Network);
    }
    int status = 0;
    auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    // All three characters must be used up, which rejects "20x"; the lower bound rejects "099" and
    // "-12", which from_chars would accept.
    if (ec != std::errc() || p != head.data() + 12 || status < 100) return std::unexpected(TransportError::Network);
    HttpAnswer answer;
    answer.status = status;
    size_t body_len = std::min(in.size() - header_end - 4, kMaxBodyBytes);
    answer.body.assign(in.begin() + static_cast<std::ptrdiff_t>(header_end + 4),
                       in.begin() + static_cast<std::ptrdiff_t>(header_end + 4 + body_len));
    return answer;
  }

 private:
  sockaddr_storage addr_;
  socklen_t len_;
  std::string host_;
};

}  // namespace

std::string_view transport_error_name(TransportError e) noexcept {
  switch (e) {
    case TransportError::NotConfigured: return "NotConfigured";
    case TransportError::Network: return "Network";
    case TransportError::Tls: return "Tls";
    case TransportError::BadRequest: return "BadRequest";
  }
  return "Network";
}

Result<std::unique_ptr<SyncTransport>, TransportBuildError> build_sync_transport(std::string_view endpoint) {
  constexpr std::string_view kHttp = "http://";
  // Tested before the general scheme check so that https is answered as Unsupported, not
  // Malformed.
  if (endpoint.starts_with("https://")) return std::unexpected(TransportBuildError::Unsupported);
  if (!endpoint.starts_with(kHttp)) return std::unexpected(TransportBuildError::Malformed);
  std::string_view rest = endpoint.substr(kHttp.size());
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return std::unexpected(TransportBuildError::Malformed);
    rest = rest.substr(0, slash);
  }
  std::string_view host, port_text;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::unexpected(TransportBuildError::Malformed);
    }
    // For "[::1]:8080" the bracket closes at position 4, giving host "::1" and port text "8080".
    host = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(TransportBuildError::Malformed);
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits, so an empty port or "80x" fails. The upper bound keeps the cast
  // to 16 bits below from changing the number.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::unexpected(TransportBuildError::Malformed);
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host == "localhost" || host == "127.0.0.1") {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else if (host == "::1") {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    // Plain HTTP to anything but this machine would expose the bearer token.
    return std::unexpected(TransportBuildError::Unsupported);
  }
  // Keeps the port and any brackets as written, without the trailing slash, as the Host header
  // needs them.
  std::string host_header(rest);
  return std::unique_ptr<SyncTransport>(new LoopbackHttpTransport(addr, len, std::move(host_header)));
}

}  // namespace zuvo
