// Test peers for the sync transport: an in-memory byte script for the codec
// and a loopback TCP server whose connections follow a handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/http/stream.h"

namespace zuvo::sync_test {

// Reads hand out the script in pieces of at most `piece` bytes; an optional
// error ends it instead of the end of the stream.
class ScriptStream final : public http::ByteStream {
 public:
  // By default the pieces have no limit and the script ends as a plain end of stream; a set `end`
  // makes that end a failure instead.
  explicit ScriptStream(std::string script, size_t piece = SIZE_MAX, std::error_code end = {})
      : script_(std::move(script)), piece_(piece), end_(end) {}
  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override {
    // The end is sticky: once the script is used up, each further read gives the same error or 0.
    if (pos_ == script_.size()) {
      if (end_) return std::unexpected(end_);
      return size_t{0};
    }
    // With the script "abcdef" and a piece of 4, large reads return 4, then 2, then 0 bytes, which
    // makes a parser cope with split input.
    size_t k = std::min({n, piece_, script_.size() - pos_});
    std::memcpy(out, script_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<size_t, std::error_code> write(const uint8_t* data, size_t n) override {
    written.append(reinterpret_cast<const char*>(data), n);
    return n;
  }
  size_t consumed() const { return pos_; }
  std::string written;

 private:
  std::string script_;
  size_t pos_ = 0;
  size_t piece_;
  std::error_code end_;
};

// Takes one byte at a time so that nothing after the blank line is consumed; the body stays in the
// socket for recv_request. If the peer closes first, the part read so far is returned, and an
// empty string means it closed without sending a request.
inline std::string recv_head(int fd) {
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return in;
    in.push_back(c);
  }
  return in;
}

// Reads one request head and its Content-Length body.
inline std::string recv_request(int fd) {
  std::string head = recv_head(fd);
  auto cl = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", so "Content-Length: 2" makes want 2. Without the
  // header, matched in this exact spelling, no body is read.
  size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
  std::string body(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::recv(fd, body.data() + got, want - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A body cut short by a closed connection is returned at the length that arrived, without zero
  // padding.
  return head + body.substr(0, got);
}

// Loops because send may take just a part of the text, and gives up quietly once the client is
// gone.
inline void send_text(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Accepts on `address` (port chosen by the system); each connection runs
// `handler(fd, index)` on its own thread, then is closed.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, int index)>;
  explicit LoopbackServer(Handler handler, const char* address = "127.0.0.1") : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the port is known. A client can therefore connect
    // as soon as the constructor returns, and the members declared below the thread already exist.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: the acceptor is joined first so no new worker can appear, then the open
  // connections are shut, which wakes handlers blocked in recv, and then the workers are joined.
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    // Joined without holding mu_, because a finishing worker takes that lock to leave open_ and
    // would otherwise wait forever.
    for (auto& t : workers) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return count_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop look at stop_ even when no client comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Indexes start at 0 in the order of acceptance, so a handler can give each connection its
      // own answer.
      int index = count_.fetch_add(1);
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c, index] {
        handler_(c, index);
        {
          // Leaves open_ before the descriptor is closed; otherwise the destructor could shut a
          // number the system had already given to something else.
          std::lock_guard l(mu_);
          std::erase(open_, c);
        }
        ::close(c);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace zuvo::sync_test
