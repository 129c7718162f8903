// The door transport: each door request travels on a connection of its own
// to the desktop program's CLI socket ("zuvo-cli-<16 hex>.sock", named from
// the application folder), as one frame (u32 little-endian length, then the
// compact JSON), and the answer comes back as one frame on it.
//
// Only a socket of our own uid with a listener of our own uid is used
// (connect_local). No answer within kDoorTimeout, a closed socket or a frame
// over MAX_FRAME_BYTES count as no answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "mcp/dispatch.h"

namespace zuvo::mcp {

inline constexpr std::chrono::milliseconds kDoorTimeout{30'000};

// The transport for the application folder; without one every door call
// answers door_unreachable.
DoorTransport socket_door(std::optional<std::string> app_dir);

}  // namespace zuvo::mcp
