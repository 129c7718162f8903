// The desktop end of the MCP door: the CLI socket "zuvo-cli-<16 hex>.sock",
// open while the unlocked active vault has `cli_enabled`. Only peers of this
// process's uid are served (SO_PEERCRED); each request frame (at most
// kDoorMaxFrameBytes) is one door request and gets exactly one reply frame,
// a tool result. One thread accepts, one serves each connection.
//
//   request: {"arguments":{...},"cmd":"mcp_call","connection":name,"tool":name}
//   reply:   {"content":[{"text":..,"type":"text"}],"structuredContent":{..}[,"isError":true]}
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/host/app.h"
#include "desktop/ipc/local_socket.h"

namespace zuvo::desktop {

inline constexpr uint32_t kDoorMaxFrameBytes = 4 * 1024 * 1024;

class McpDoor {
 public:
  explicit McpDoor(App& app) : app_(app) {}
  McpDoor(const McpDoor&) = delete;
  McpDoor& operator=(const McpDoor&) = delete;
  ~McpDoor() { stop(); }

  // Listens when the active vault is unlocked and has `cli_enabled`, else
  // closes the socket. Cheap when nothing changes.
  void reconcile();
  void stop();
  bool listening() const;

 private:
  struct Connection {
    ipc::Fd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  bool start();
  void accept_loop();
  void serve(Connection& c);
  void reap_finished();

  App& app_;
  mutable std::mutex mutex_;
  std::mutex reconcile_mutex_;
  ipc::Fd socket_;
  ipc::Fd wake_read_, wake_write_;
  std::string path_;
  std::thread acceptor_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_by_lock_{false};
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
