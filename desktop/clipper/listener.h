// The desktop side of the clipper socket, open while the install switch is
// on. Only peers of this process's uid are served (SO_PEERCRED); each
// request frame (at most kListenerMaxFrameBytes) gets exactly one reply
// frame of at most 1 MiB.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop/clipper/dispatch.h"
#include "desktop/host/app.h"
#include "desktop/services/frame_server.h"

namespace zuvo::desktop {

inline constexpr uint32_t kListenerMaxFrameBytes = 8 * 1024 * 1024;

class ClipperListener {
 public:
  // Stop it before the application goes (the exit run events do).
  ClipperListener(App& app, std::shared_ptr<ClipDispatchRegistry> clips,
                  std::shared_ptr<PairingDispatchRegistry> pairings);
  ClipperListener(const ClipperListener&) = delete;
  ClipperListener& operator=(const ClipperListener&) = delete;

  // Opens the socket and starts accepting; answers whether it listens.
  bool start();
  // Closes the socket, ends every connection and every pending dispatch.
  void stop();
  bool listening() const;

 private:
  App& app_;
  std::shared_ptr<ClipDispatchRegistry> clips_;
  std::shared_ptr<PairingDispatchRegistry> pairings_;
  FrameServer server_;
};

}  // namespace zuvo::desktop
