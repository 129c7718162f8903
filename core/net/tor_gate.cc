// The gate in force (the platform's) and the SOCKS5 exchange.
#include "core/net/tor_gate.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "core/http/stream.h"
#include "core/net/socket.h"
#include "core/platform.h"

namespace zuvo::net {
namespace {

// Bounds only the TCP connect to the local proxy. Once that stands, the SOCKS5 exchange runs under
// the longer kSocketTimeout, since the proxy answers the CONNECT request only after it has tried
// the remote host.
constexpr std::chrono::milliseconds kProxyConnectTimeout{5000};

// The reply of a CONNECT request, bound address and port consumed.
Result<void, Socks5Error> read_socks5_reply(http::ByteStream& s) {
  // A read may return fewer bytes than asked, so this loops until n have arrived. An interrupted
  // read is retried; end of stream (0) or another error fails.
  auto read_exact = [&](uint8_t* out, size_t n) -> bool {
    while (n > 0) {
      auto r = s.read(out, n);
      if (!r) {
        if (r.error() == std::errc::interrupted) continue;
        return false;
      }
      if (*r == 0) return false;
      out += *r;
      n -= *r;
    }
    return true;
  };
  uint8_t head[4];
  if (!read_exact(head, 4) || head[0] != 0x05) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  // Any non-zero reply code is a refusal and is kept for the caller: 05 05 00 01 gives
  // ConnectRefused with reply_code 5. The address after it stays unread, because the caller closes
  // the socket on this path.
  if (head[1] != 0x00) return std::unexpected(Socks5Error{Socks5ErrorKind::ConnectRefused, head[1]});
  size_t addr = 0;
  if (head[3] == 0x01) addr = 4;
  else if (head[3] == 0x04) addr = 16;
  else if (head[3] == 0x03) {
    // A domain address carries its own length byte: length 9 means 9 name bytes and 2 port bytes,
    // so 11 more are read below.
    uint8_t len;
    if (!read_exact(&len, 1)) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
    addr = len;
  } else {
    return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  }
  // The bound address is not used, but it has to be read off the socket: left there, it would be
  // taken for the first bytes from the remote host.
  std::vector<uint8_t> rest(addr + 2);
  if (!read_exact(rest.data(), rest.size())) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  return {};
}

}  // namespace

std::string_view tor_sidecar_state_name(TorSidecarState s) {
  switch (s) {
    case TorSidecarState::Starting: return "Starting";
    case TorSidecarState::Ready: return "Ready";
    case TorSidecarState::Failed: return "Failed";
    case TorSidecarState::Stopped: return "Stopped";
  }
  return "Stopped";
}

std::string_view socks5_error_name(Socks5ErrorKind k) {
  switch (k) {
    case Socks5ErrorKind::ProxyUnreachable: return "ProxyUnreachable";
    case Socks5ErrorKind::ProxyIo: return "ProxyIo";
    case Socks5ErrorKind::NoAcceptableMethod: return "NoAcceptableMethod";
    case Socks5ErrorKind::ConnectRefused: return "ConnectRefused";
    case Socks5ErrorKind::InvalidHost: return "InvalidHost";
  }
  return "ProxyIo";
}

std::shared_ptr<TorGate> new_tor_gate() { return std::make_shared<TorGate>(); }

// Without a platform gate each call makes a separate gate, so a flag set on one result is not seen
// through another. Callers that need to share state must keep the pointer.
std::shared_ptr<TorGate> global_tor_gate() {
  if (auto gate = platform_tor_gate()) return gate;
  return new_tor_gate();
}

std::shared_ptr<TorGate> installed_tor_gate() { return platform_tor_gate(); }

bool is_loopback_name(std::string_view host) { return host == "::1" || host == "127.0.0.1" || host == "localhost"; }

std::shared_ptr<TorGate> route_for_host(std::string_view host) {
  if (is_loopback_name(host)) return new_tor_gate();
  return global_tor_gate();
}

bool gate_enabled(const TorGate& gate) {
  std::shared_lock lock(gate.mutex);
  return gate.enabled;
}

// Copies the three fields under one lock, so a port is never paired with a state from another
// publish. The answer is a snapshot and may be outdated once the lock is released.
TorRoute gate_route(const TorGate& gate) {
  std::shared_lock lock(gate.mutex);
  return TorRoute{gate.enabled, gate.state, gate.port};
}

void set_tor_routing_flag(TorGate& gate, bool enabled) {
  std::unique_lock lock(gate.mutex);
  gate.enabled = enabled;
}

// State and port change under one exclusive lock, so gate_route cannot see Ready with the previous
// port.
void publish_tor_sidecar_state(TorGate& gate, TorSidecarState state, uint16_t port) {
  std::unique_lock lock(gate.mutex);
  gate.state = state;
  gate.port = port;
}

// The request holds the host length in one byte, hence the limit of 255. The range 0x21 to 0x7E
// leaves out spaces, control characters, NUL and non-ASCII bytes, so an international name must
// come in its ASCII form.
bool socks5_host_valid(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

Result<int, Socks5Error> socks5_connect(uint16_t socks_port, std::string_view host, uint16_t port) {
  if (!socks5_host_valid(host)) return std::unexpected(Socks5Error{Socks5ErrorKind::InvalidHost});
  std::vector<uint8_t> connect_req{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())};
  connect_req.insert(connect_req.end(), host.begin(), host.end());
  // The port goes high byte first: 443 becomes 01 BB. The host travels as a name, so no DNS lookup
  // for it happens here.
  connect_req.push_back(static_cast<uint8_t>(port >> 8));
  connect_req.push_back(static_cast<uint8_t>(port & 0xFF));
  auto fd = connect_tcp("127.0.0.1", socks_port, kProxyConnectTimeout);
  if (!fd) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyUnreachable});
  set_socket_timeouts(*fd, kSocketTimeout);
  // The stream closes the socket on every failure; release() hands it over.
  SocketStream s(*fd);
  static constexpr uint8_t kGreeting[3] = {0x05, 0x01, 0x00};
  if (!http::write_all(s, kGreeting, 3)) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  uint8_t method[2];
  size_t got = 0;
  // The two bytes of the method answer may arrive in separate reads.
  while (got < 2) {
    auto r = s.read(method + got, 2 - got);
    if (!r && r.error() == std::errc::interrupted) continue;
    if (!r || *r == 0) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
    got += *r;
  }
  if (method[0] != 0x05) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  if (method[1] == 0xFF) return std::unexpected(Socks5Error{Socks5ErrorKind::NoAcceptableMethod});
  // Only method 00 was offered, so any other choice breaks the protocol.
  if (method[1] != 0x00) return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  if (!http::write_all(s, connect_req.data(), connect_req.size()))
    return std::unexpected(Socks5Error{Socks5ErrorKind::ProxyIo});
  TRY_VOID(read_socks5_reply(s));
  return s.release();
}

}  // namespace zuvo::net
