// The native-messaging relay: frames from the browser (standard input) go
// to the desktop program's clipper socket one at a time, and each reply
// comes back to the browser (standard output), unchanged. The clipper host
// program and the desktop program's relay mode both run run_native_host.
#pragma once

#include <optional>
#include <string>

#include "desktop/ipc/frame.h"
#include "desktop/ipc/local_socket.h"

namespace zuvo::ipc {

// How a relay run ended: no stage for a clean end of either stream.
struct RelayEnd {
  std::optional<std::string> stage;  // "clip_relay_host_in", "..._host_out", "..._app_in", "..._reply_out"
  std::optional<FrameError> error;
};

// Opens the clipper socket: see connect_local (5 attempts while busy).
Result<Fd, int> connect_app_pipe(const std::string& path);

// Relays until either side ends or a frame fails.
RelayEnd run_relay(int browser_in, int browser_out, int app_pipe);

// Finds the clipper socket from the environment, opens it, relays on
// standard input and output and closes it. Every failure ends it quietly;
// SIGPIPE is ignored, so a closed browser pipe is an ordinary end.
void run_native_host();

}  // namespace zuvo::ipc
