// Blocking TCP connections with a bounded connect.
#include "core/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace zuvo::net {

// Call it straight after the failed call, since a later one, close included, may overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 once the peer has closed its side. An expired SO_RCVTIMEO shows up as EAGAIN, which is
// turned into ETIMEDOUT so that callers see a time-out and not a request to retry.
Result<size_t, std::error_code> SocketStream::read(uint8_t* out, size_t n) {
  ssize_t got = ::recv(fd_, out, n, 0);
  if (got < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  return static_cast<size_t>(got);
}

Result<size_t, std::error_code> SocketStream::write(const uint8_t* data, size_t n) {
  // May take fewer bytes than offered, so the caller has to send the rest. MSG_NOSIGNAL makes a
  // write to a closed peer fail with EPIPE; without it SIGPIPE could end the process.
  ssize_t w = ::send(fd_, data, n > INT_MAX ? INT_MAX : n, MSG_NOSIGNAL);
  if (w < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  return static_cast<size_t>(w);
}

bool is_loopback_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

namespace {

// Bounds the connect by starting it on a non-blocking socket and polling for the outcome. On
// success the caller owns a descriptor that is blocking again, as the socket time-outs need; the
// failure paths close it here.
Result<int, std::error_code> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::unexpected(last_errno());
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r != 0 && errno != EINPROGRESS) {
    // Saved before close, which may change errno.
    auto e = last_errno();
    ::close(fd);
    return std::unexpected(e);
  }
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      ::close(fd);
      // Zero from poll means the time ran out; a negative value is a failure of poll itself.
      return std::unexpected(std::make_error_code(ready == 0 ? std::errc::timed_out : std::errc::io_error));
    }
    // A writable socket is not yet a connected one: a refused connect wakes poll too. SO_ERROR
    // holds the real outcome, 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// 1500 ms becomes 1 s and 500000 µs; the microseconds must stay below one million.
timeval to_timeval(std::chrono::milliseconds t) {
  return timeval{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
}

}  // namespace

// The first address that connects wins, and otherwise the last error is returned. The time-out
// applies per address, so three silent addresses at 21 s can take 63 s.
Result<int, std::error_code> connect_tcp(std::string_view host, uint16_t port, std::chrono::milliseconds timeout,
                                         bool loopback_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0)
    return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  // Stays the answer when loopback_only skips every resolved address.
  std::error_code last = std::make_error_code(std::errc::host_unreachable);
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (loopback_only && !is_loopback_address(ai->ai_addr)) continue;
    auto fd = connect_one(ai, timeout);
    if (fd) {
      ::freeaddrinfo(res);
      return *fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

Result<int, std::error_code> connect_tcp_first(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  }
  // connect_one reads the address out of the list, so the list is freed only afterwards.
  auto fd = connect_one(res, timeout);
  ::freeaddrinfo(res);
  return fd;
}

Result<void, std::error_code> set_read_timeout(int fd, std::chrono::milliseconds t) {
  // Negative values are refused along with 0; a zero timeval would switch the time-out off.
  if (t.count() <= 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  timeval tv = to_timeval(t);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_errno());
  return {};
}

Result<void, std::error_code> set_write_timeout(int fd, std::chrono::milliseconds t) {
  if (t.count() <= 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  timeval tv = to_timeval(t);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_errno());
  return {};
}

// Results are dropped, so a caller that must know whether a time-out took effect uses the two
// setters directly.
void set_socket_timeouts(int fd, std::chrono::milliseconds t) {
  (void)set_read_timeout(fd, t);
  (void)set_write_timeout(fd, t);
}

}  // namespace zuvo::net
