// The native-messaging relay between the browser and the clipper socket.
#include "desktop/ipc/relay.h"

#include <csignal>

namespace zuvo::ipc {

// Passes frames between the browser's pipes and the clipper socket, strictly one request and then
// one reply. run_native_host finds and connects the socket, then hands it to run_relay with
// descriptors 0 and 1; it returns quietly if either step fails.
Result<Fd, int> connect_app_pipe(const std::string& path) { return connect_local(path, 5); }

RelayEnd run_relay(int browser_in, int browser_out, int app_pipe) {
  auto fail = [](const char* stage, FrameError e) { return RelayEnd{stage, e}; };
  for (;;) {
    auto request = read_frame(browser_in, MAX_FRAME_BYTES);
    if (!request) return fail("clip_relay_host_in", request.error());
    if (!*request) return {};
    if (!write_frame(app_pipe, **request)) return fail("clip_relay_host_out", FrameError::Io);
    // Frees the request, which may reach 64 MiB, before the wait for the reply.
    request->reset();
    auto reply = read_frame(app_pipe, MAX_FRAME_BYTES);
    if (!reply) return fail("clip_relay_app_in", reply.error());
    if (!*reply) return {};
    // The read above admits more than the browser limit, so such a reply is reported as
    // ReplyOversized, not Oversized.
    if ((*reply)->size() > MAX_BROWSER_FRAME_BYTES) return fail("clip_relay_reply_out", FrameError::ReplyOversized);
    if (!write_frame(browser_out, **reply)) return fail("clip_relay_reply_out", FrameError::Io);
  }
}

void run_native_host() {
  // write_all falls back to plain write on a pipe, where MSG_NOSIGNAL cannot help; ignoring the
  // signal turns a closed browser pipe into an Io end.
  std::signal(SIGPIPE, SIG_IGN);
  auto path = clipper_socket_path_from_environment();
  if (!path) return;
  auto pipe = connect_app_pipe(*path);
  if (!pipe) return;
  (void)run_relay(0, 1, pipe->get());
}

}  // namespace zuvo::ipc
