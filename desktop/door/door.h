// The desktop end of the MCP door: the CLI socket "zuvo-cli-<16 hex>.sock",
// open while the unlocked active vault has `cli_enabled`. Only peers of this
// process's uid are served (SO_PEERCRED); each request frame (at most
// kDoorMaxFrameBytes) is one door request and gets exactly one reply frame,
// a tool result.
//
//   request: {"arguments":{...},"cmd":"mcp_call","connection":name,"tool":name}
//   reply:   {"content":[{"text":..,"type":"text"}],"structuredContent":{..}}, or a refusal
//            {"_meta":{"reason":..},"content":[..],"isError":true}; a request
//            the door cannot take (a locked vault, an unknown tool) is refused
//            as zuvo_mcp itself would, with "structuredContent":{"reason":..}
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/host/app.h"
#include "desktop/services/frame_server.h"

namespace zuvo::desktop {

inline constexpr uint32_t kDoorMaxFrameBytes = 4 * 1024 * 1024;

// When the door last served a tool call; the shell's "cli-bridge" state
// command reads it.
struct CliAccessState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_access;
};

class McpDoor {
 public:
  explicit McpDoor(App& app);
  McpDoor(const McpDoor&) = delete;
  McpDoor& operator=(const McpDoor&) = delete;

  // Listens when the active vault is unlocked and has `cli_enabled`, else
  // closes the socket.
  void reconcile();
  void stop();
  bool listening() const;

 private:
  App& app_;
  std::mutex reconcile_mutex_;
  FrameServer server_;
};

// Whether the active vault is unlocked with the door switched on (reads its
// preferences).
bool door_wanted(App& app);
// After a command that may lock, unlock or switch the door.
void door_reconcile(App& app);

// The dispatcher, reconciling the door after a call that changed the
// active vault.
Dispatcher watch_active_vault(Dispatcher inner);

// One door request payload to one tool result (JSON text).
std::string handle_door_request(App& app, std::string_view payload);

}  // namespace zuvo::desktop
