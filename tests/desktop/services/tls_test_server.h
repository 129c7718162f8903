// A small HTTPS server on 127.0.0.1 for the updater tests: one response per
// path, served over OpenSSL with a certificate from a test authority.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::desktop::testing {

// Makes a test certificate authority and a server certificate for
// 127.0.0.1 and localhost with the openssl command.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  // The steps are chained with &&, so the first failure stops the rest and the function returns
  // false. In dir, ca.pem is what a client has to trust, and server.pem with server.key is what
  // TlsTestServer loads.
  std::string d = dir.string();
  std::string cmd =
      "cd " + d + " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
      " -out ca.pem -days 2 -subj '/CN=Zuvo Test Authority'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
      " -out server.csr -subj '/CN=localhost'"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.pem";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// One thread accepts connections and starts a worker thread for each. Routes may be changed while
// the server runs; ctx_, fd_ and port_ are set before the first thread starts and are then just
// read until the destructor has joined them all.
class TlsTestServer {
 public:
  // None sends no Content-Length, so the client learns the end of the body from the connection
  // closing.
  enum class Length { Exact, None, Longer };  // Longer: announces more than it sends
  struct Route {
    int status = 200;
    std::string body;
    Length length = Length::Exact;
    int delay_ms = 0;  // before the response
  };

  TlsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which makes the kernel pick a free one at bind; getsockname then reads
    // it back for port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket and the TLS context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    // The acceptor is joined first: after that workers_ can no longer grow and is walked without
    // the lock. The socket and the context go last, as the threads use them. A worker inside a
    // route's delay is waited for.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Replaces the route for later requests; one that has already copied its route still answers
  // with the old one.
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // Not const, because operator[] adds a zero for a path that was not requested.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Held while the vector grows; the new worker may already run and then waits for this lock
      // when it looks up its route.
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that breaks off the handshake, for instance over the certificate, gets no answer
    // and is not counted in hits_.
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the header; a request body is not waited for. The
      // size limit ends the loop for a header that goes on and on.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // In "GET /pkg/x HTTP/1.1" the spaces are at 3 and 10, so the path is the 10 - 3 - 1 = 6
      // characters from 4 on: "/pkg/x".
      auto sp1 = request.find(' ');
      auto sp2 = request.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      Route route{404, "not found"};
      {
        // The route is copied under the lock and answered without it, so a delayed response holds
        // up neither set() nor hits().
        std::lock_guard lock(mutex_);
        // Counted before the delay, so a test can see that a slow request has arrived while its
        // answer is still held back. Paths without a route are counted too.
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      }
      if (route.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
      std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nConnection: close\r\n";
      if (route.length == Length::Exact) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
      // A 5000-byte body is announced as 6000, and the connection closes after the 5000.
      if (route.length == Length::Longer)
        head += "Content-Length: " + std::to_string(route.body.size() + 1000) + "\r\n";
      head += "\r\n";
      write_all(ssl, head);
      write_all(ssl, route.body);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  // SSL_write takes an int length, so data goes out in pieces of at most 65536 bytes. An error,
  // such as a client that hung up, ends the sending quietly.
  static void write_all(SSL* ssl, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16)));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards workers_, routes_ and hits_ while the threads run.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace zuvo::desktop::testing
