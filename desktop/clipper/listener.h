// The desktop side of the clipper socket, open while the install switch is
// on. Only peers of this process's uid are served (SO_PEERCRED); each
// request frame (at most kListenerMaxFrameBytes) gets exactly one reply
// frame of at most 1 MiB. One thread accepts, one serves each connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/clipper/dispatch.h"
#include "desktop/host/app.h"
#include "desktop/ipc/local_socket.h"

namespace zuvo::desktop {

inline constexpr uint32_t kListenerMaxFrameBytes = 8 * 1024 * 1024;

class ClipperListener {
 public:
  // Stop it before the application goes (the exit run events do).
  ClipperListener(App& app, std::shared_ptr<ClipDispatchRegistry> clips,
                  std::shared_ptr<PairingDispatchRegistry> pairings)
      : app_(app), clips_(std::move(clips)), pairings_(std::move(pairings)) {}
  ClipperListener(const ClipperListener&) = delete;
  ClipperListener& operator=(const ClipperListener&) = delete;
  ~ClipperListener() { stop(); }

  // Opens the socket and starts accepting; answers whether it listens.
  bool start();
  // Closes the socket, ends every connection and every pending dispatch.
  void stop();
  bool listening() const;

 private:
  struct Connection {
    ipc::Fd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void serve(Connection& c);
  void reap_finished();

  App& app_;
  std::shared_ptr<ClipDispatchRegistry> clips_;
  std::shared_ptr<PairingDispatchRegistry> pairings_;
  mutable std::mutex mutex_;
  ipc::Fd socket_;
  ipc::Fd wake_read_, wake_write_;
  std::string path_;
  std::thread acceptor_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zuvo::desktop
