// TCP sockets under every network client: a byte stream over a socket, direct
// connections with a connect time-out, and socket time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/socket.h>

#include "core/http/stream.h"

namespace zuvo::net {

// Direct connections give up after this long. Linux alone would wait about
// 127 s for an unanswered connect; the platform the transports were shaped
// for gives up after about 21 s, which is what their callers expect.
inline constexpr std::chrono::milliseconds kDirectConnectTimeout{21000};
inline constexpr std::chrono::milliseconds kSocketTimeout{180000};

// Owns a connected socket; closing the stream closes it.
class SocketStream final : public http::ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override;
  Result<size_t, std::error_code> write(const uint8_t* data, size_t n) override;
  int fd() const { return fd_; }
  // Gives the socket up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// 127.0.0.0/8 or ::1.
bool is_loopback_address(const sockaddr* address);

// Resolves `host` and tries every address in order. With `loopback_only`,
// resolved addresses outside 127.0.0.0/8 and ::1 are skipped.
Result<int, std::error_code> connect_tcp(std::string_view host, uint16_t port, std::chrono::milliseconds timeout,
                                         bool loopback_only = false);
// Resolves `host` and connects to its first address only, never trying
// the others. Nothing resolved: host_unreachable.
Result<int, std::error_code> connect_tcp_first(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);
// Read and write time-outs; 0 ms is refused (EINVAL) rather than meaning "never".
Result<void, std::error_code> set_read_timeout(int fd, std::chrono::milliseconds t);
Result<void, std::error_code> set_write_timeout(int fd, std::chrono::milliseconds t);
void set_socket_timeouts(int fd, std::chrono::milliseconds t);

std::error_code last_errno();

}  // namespace zuvo::net
