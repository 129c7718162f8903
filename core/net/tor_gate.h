// The process-wide Tor routing gate and the SOCKS5 connector.
//
// Fail-closed rule for a new connection to a remote host: routing off goes
// direct; routing on with the proxy Ready goes through socks5_connect on
// 127.0.0.1:<port>; routing on in any other state is refused with no network
// I/O at all. Loopback hosts get a private gate that is never enabled.
//
// SOCKS5 (RFC 1928, no authentication, CONNECT by domain name):
//   greeting 05 01 00 -> 05 00
//   request  05 01 00 03 len host port(be16) -> 05 rep 00 atyp addr port
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "protocol/result.h"

namespace zuvo::net {

enum class TorSidecarState : uint16_t { Starting = 0, Ready = 1, Failed = 2, Stopped = 3 };
std::string_view tor_sidecar_state_name(TorSidecarState s);

struct TorGate {
  mutable std::shared_mutex mutex;
  bool enabled = false;
  TorSidecarState state = TorSidecarState::Stopped;
  uint16_t port = 0;
};

struct TorRoute {
  bool enabled = false;
  TorSidecarState state = TorSidecarState::Stopped;
  uint16_t port = 0;
};

std::shared_ptr<TorGate> new_tor_gate();
// The platform's gate (core/platform.h; given once, kept for the process),
// or a fresh private one (disabled, Stopped).
std::shared_ptr<TorGate> global_tor_gate();
// The platform's gate, or none.
std::shared_ptr<TorGate> installed_tor_gate();
// "::1", "127.0.0.1" and "localhost" byte for byte.
bool is_loopback_name(std::string_view host);
std::shared_ptr<TorGate> route_for_host(std::string_view host);

bool gate_enabled(const TorGate& gate);
TorRoute gate_route(const TorGate& gate);
void set_tor_routing_flag(TorGate& gate, bool enabled);
void publish_tor_sidecar_state(TorGate& gate, TorSidecarState state, uint16_t port);

enum class Socks5ErrorKind : uint8_t { ProxyUnreachable = 0, ProxyIo = 1, NoAcceptableMethod = 2, ConnectRefused = 3, InvalidHost = 4 };
struct Socks5Error {
  Socks5ErrorKind kind;
  uint8_t reply_code = 0;  // ConnectRefused only
  bool operator==(const Socks5Error&) const = default;
};
std::string_view socks5_error_name(Socks5ErrorKind k);

bool socks5_host_valid(std::string_view host);
// Answers the connected socket (read and write time-outs of 180 s set).
Result<int, Socks5Error> socks5_connect(uint16_t socks_port, std::string_view host, uint16_t port);

}  // namespace zuvo::net
