// Command line, loopback listeners and the watchdog that ends the server
// with the test that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "server.h"

namespace {

using namespace zts;

constexpr const char* kUsage =
    "usage: zuvo_test_server [--host 127.0.0.1|::1|127.0.0.2] [--port N] [--control-port N]\n"
    "                        [--tls-port N --tls-cert PEM --tls-key PEM] [--data DIR]\n"
    "                        [--keepalive-ms N] [--tombstone-horizon-s N] [--page-size N]\n"
    "                        [--max-body N] [--invite-code TEXT] [--parent-pid PID]\n"
    "                        [--exit-on-stdin-eof]\n"
    "Prints one JSON line with the bound ports, then serves until its parent ends.\n";

// Counts live connections over all listeners, control included. An accept loop raises it and the
// connection's own detached thread lowers it, so it has to be atomic.
std::atomic<int> g_active{0};

struct Listener {
  int fd = -1;
  int port = 0;
};

// Binds and listens on one address. On failure it fills error and leaves out untouched; on success
// the caller owns out.fd.
bool listen_on(const std::string& host, int port, Listener& out, std::string& error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind a fixed port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
    error = "cannot listen on " + host + " port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // With port 0 the kernel picks a free port at bind time, so the real number has to be read back
  // from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  out.fd = fd;
  out.port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return true;
}

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  }
  return std::string(buf) + ":" + std::to_string(port);
}

// Runs on its own thread for each listener and gives every accepted connection a detached thread.
// A null tls means plain text.
void accept_loop(Server& server, Listener l, SSL_CTX* tls, bool control) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors pass with time, so the listener survives them. When descriptors run out the
      // pending connection stays queued and accept4 would fail again at once; the sleep prevents a
      // busy loop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    // Over the limit the socket is closed straight away, with no handshake and no log entry.
    if (g_active.load() >= int(kMaxConnections)) {
      close(fd);
      continue;
    }
    // Raised before the thread starts, so this loop's next limit check already includes the
    // connection.
    ++g_active;
    std::string peer = peer_text(ss);
    // The server is captured by reference, which holds because main leaves through _exit once
    // these threads exist. The rest is copied, since the loop's locals are gone by the next pass.
    std::thread([&server, fd, tls, control, peer] {
      uint64_t id = control ? 0 : server.log.open_conn(peer, tls != nullptr, tls ? "tls" : "plain");
      {
        // The inner block destroys c before the connection is logged as closed and the count
        // drops.
        SSL* ssl = tls ? SSL_new(tls) : nullptr;
        Conn c(fd, ssl, id, peer);
        // A failed handshake skips serving but still reaches the close record and the decrement
        // below.
        if (c.handshake(10000)) {
          if (control) server.serve_control(c);
          else server.serve(c);
        }
      }
      if (!control) server.log.close_conn(id);
      --g_active;
    }).detach();
  }
}

// When a parent dies the kernel gives the child a new one, so a changed getppid means the original
// is gone. Signal 0 only probes parent_pid; just ESRCH counts as dead, so a process we may not
// signal still counts as alive.
bool parent_alive(pid_t original_parent, int parent_pid) {
  if (getppid() != original_parent) return false;
  if (parent_pid > 0 && kill(parent_pid, 0) != 0 && errno == ESRCH) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a socket the peer has closed would kill the whole process instead of
  // failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value: for "--port 0" at i = 1 it returns argv[2] and the loop resumes
    // at 3.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&]() -> long long {
      std::string v = next();
      try {
        return std::stoll(v);
      } catch (const std::exception&) {
        std::cerr << a << " needs a number, not \"" << v << "\"\n";
        std::exit(2);
      }
    };
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = int(number());
    else if (a == "--tls-port") o.tls_port = int(number());
    else if (a == "--control-port") o.control_port = int(number());
    else if (a == "--tls-cert") o.tls_cert = next();
    else if (a == "--tls-key") o.tls_key = next();
    else if (a == "--data") o.data_dir = next();
    else if (a == "--keepalive-ms") o.keepalive_ms = int(number());
    else if (a == "--tombstone-horizon-s") o.tombstone_horizon_s = number();
    else if (a == "--page-size") o.page_size = size_t(number());
    else if (a == "--max-body") o.max_body = size_t(number());
    else if (a == "--invite-code") o.invite_code = next();
    else if (a == "--parent-pid") o.parent_pid = int(number());
    else if (a == "--exit-on-stdin-eof") o.exit_on_stdin_eof = true;
    else if (a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  // A test peer must never be reachable from elsewhere.
  if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "127.0.0.2") {
    std::cerr << "refusing to bind " << o.host << ": only 127.0.0.1, ::1 and 127.0.0.2 are allowed\n";
    return 2;
  }
  if (o.keepalive_ms <= 0 || o.keepalive_ms > 30000) {
    std::cerr << "--keepalive-ms must be between 1 and 30000\n";
    return 2;
  }
  if (o.page_size == 0) {
    std::cerr << "--page-size must be positive\n";
    return 2;
  }
  SSL_CTX* tls = nullptr;
  // A negative port leaves TLS off; 0 turns it on with a port chosen by the kernel.
  if (o.tls_port >= 0) {
    tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(tls, o.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::cerr << "cannot load the TLS certificate or key\n";
      ERR_print_errors_fp(stderr);
      return 2;
    }
  }

  Server server(o);
  std::string error;
  if (!server.load(error)) {
    std::cerr << error << "\n";
    return 1;
  }
  Listener data, secure, control;
  std::string control_host = o.host == "::1" ? "::1" : "127.0.0.1";
  if (!listen_on(o.host, o.port, data, error) || (tls && !listen_on(o.host, o.tls_port, secure, error)) ||
      !listen_on(control_host, o.control_port, control, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  json ports{{"port", data.port}, {"control_port", control.port}, {"host", o.host}};
  if (tls) ports["tls_port"] = secure.port;
  // std::endl flushes, so a test reading through a pipe sees the ports at once. The sockets
  // already listen, so a client connecting now waits in the backlog until its accept loop starts.
  std::cout << ports.dump() << std::endl;

  std::thread(accept_loop, std::ref(server), data, nullptr, false).detach();
  if (tls) std::thread(accept_loop, std::ref(server), secure, tls, false).detach();
  std::thread(accept_loop, std::ref(server), control, nullptr, true).detach();
  if (o.exit_on_stdin_eof) {
    std::thread([] {
      char buf[256];
      // Input is discarded; only end of file or a read error ends the loop.
      while (read(0, buf, sizeof buf) > 0) {
      }
      _exit(0);
    }).detach();
  }
  pid_t parent = getppid();
  while (parent_alive(parent, o.parent_pid)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // _exit skips destructors, so server is not torn down under detached threads still using it.
  _exit(0);
}
