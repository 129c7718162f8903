// The progress callback of the agent's capability probe: each attempt is
// sent to the interface as {"attempt": n, "of": m} on the command's channel;
// a channel that has gone away is not the probe's concern.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/result.h"

namespace zuvo {

// The interface side of a running command's channel.
class ProbeChannel {
 public:
  virtual ~ProbeChannel() = default;
  virtual Result<void, std::string> send(std::string body) = 0;
};

// The probe-attempt record's JSON body.
std::string serialize_probe_attempt(uint8_t attempt, uint8_t of);

// The callable the probe calls once an attempt; every failure is dropped.
std::function<void(uint8_t attempt, uint8_t of)> send_probe_attempt(std::shared_ptr<ProbeChannel> channel);

}  // namespace zuvo
