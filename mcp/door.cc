/*
 * Sends one request to the desktop program over a local socket and returns its parsed reply.
 * socket_door works out the path once and captures it, and each call of the transport then
 * connects afresh. Every failure in an exchange, from writing the JSON to parsing the reply,
 * becomes none, which door_call turns into door_unreachable.
 */
#include "mcp/door.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>

#include "desktop/ipc/frame.h"
#include "desktop/ipc/local_socket.h"

namespace zuvo::mcp {

namespace {

std::chrono::milliseconds door_timeout() {
#ifdef ZUVO_TEST_HOOKS
  // Test builds only: "ZUVO_TEST_DOOR_TIMEOUT_MS=N" waits N ms instead.
  if (const char* ms = std::getenv("ZUVO_TEST_DOOR_TIMEOUT_MS"); ms && *ms)
    if (const long n = std::strtol(ms, nullptr, 10); n > 0) return std::chrono::milliseconds(n);
#endif
  return kDoorTimeout;
}

bool set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // tv_usec must stay below one million, so whole seconds are split off: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::optional<Json> exchange(const std::string& path, const Json& request) {
  const auto payload = write_json(request);
  // Checked before connecting, so a request that cannot be sent never opens a socket.
  if (!payload || payload->size() > ipc::MAX_FRAME_BYTES) return std::nullopt;
  auto fd = ipc::connect_local(path);
  if (!fd || !set_timeouts(fd->get(), door_timeout())) return std::nullopt;
  if (!ipc::write_frame(fd->get(), *payload)) return std::nullopt;
  // A timed-out read fails like any other, so a silent desktop program ends
  // the call here.
  auto reply = ipc::read_frame(fd->get(), ipc::MAX_FRAME_BYTES);
  if (!reply || !*reply) return std::nullopt;
  return parse_json(**reply);
}

}  // namespace

DoorTransport socket_door(std::optional<std::string> app_dir) {
  // An empty function stands for having no transport; door_call tests for it before calling.
  if (!app_dir) return {};
  auto path = ipc::socket_path(ipc::socket_folder(*app_dir), ipc::cli_pipe_name(*app_dir));
  if (!path) return {};
  return [path = *path](const Json& request) { return exchange(path, request); };
}

}  // namespace zuvo::mcp
