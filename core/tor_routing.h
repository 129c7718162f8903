// The machine-wide Tor routing setting, "tor-routing.json" in the account
// folder, and its restore at start-up. A stored setting that cannot be read
// or decoded switches routing on (fail closed); no file, a file that says
// false, or a folder that is missing or cannot be prepared leave it off.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "core/paths.h"
#include "core/vault_io.h"

namespace zuvo {

inline constexpr std::string_view kTorRoutingFileName = "tor-routing.json";

struct TorRoutingConfig {
  bool enabled = false;
  bool operator==(const TorRoutingConfig&) const = default;
};

enum class TorRoutingDecodeError { Malformed, NotAnObject, WrongType, DuplicateMember };

// The whole file: one JSON object; "enabled" a boolean at most once
// (missing = false); other members ignored; only whitespace after it.
Result<TorRoutingConfig, TorRoutingDecodeError> decode_tor_routing(ByteView bytes);
// Answer form: {"enabled":true} / {"enabled":false}.
std::string encode_tor_routing(const TorRoutingConfig& config);
// File form: "{\n  \"enabled\": true\n}" (no final newline).
std::string encode_tor_routing_file(const TorRoutingConfig& config);

// The routing flag and the Tor client supervisor (owned by the sync
// transport); restore only switches on and asks for a start.
class TorRoutingSwitch {
 public:
  virtual ~TorRoutingSwitch() = default;
  virtual void set_routing_on() = 0;
  virtual void start_supervisor() = 0;  // outcome not looked at
};

// Answers whether routing was switched on (the flag first, then the start).
asio::awaitable<bool> restore_tor_routing(const VaultPathProvider& provider, VaultIo& storage,
                                          TorRoutingSwitch& routing);

}  // namespace zuvo
