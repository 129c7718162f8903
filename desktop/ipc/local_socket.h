// The local sockets between the desktop program and the programs beside it
// (the clipper relay, zuvo_mcp): their names, their paths, and the blocking
// byte I/O on them.
//
// The names come from the application folder: FNV-1a 64 over its UTF-8 text
// (invalid bytes become U+FFFD), as 16 lowercase hex digits:
//
//   "zuvo-cli-<16 hex>.sock"       the CLI socket (the base name)
//   "zuvo-clipper-<16 hex>.sock"   the clipper socket
//
// Both live in $XDG_RUNTIME_DIR, else in the application folder. A path that
// does not fit sun_path is refused, never cut.
//
// This folder is the library zuvo_ipc (sockets, frames, relay, utf8_check.h):
// it links nothing of the vault, so the programs beside the desktop program
// take it alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace zuvo::ipc {

uint64_t fnv1a64(std::string_view bytes);

// The text of the roaming application folder (protocol/app_folder.h), the
// same the desktop names its sockets after; none when it is unresolved.
std::optional<std::string> app_folder_from_environment();

std::string cli_pipe_name(std::string_view app_folder);
std::string clipper_pipe_name(std::string_view app_folder);

// "$XDG_RUNTIME_DIR" (when set and not empty), else the application folder.
std::string socket_folder(std::string_view app_folder);
// folder + "/" + name, or ENAMETOOLONG when it does not fit sun_path.
Result<std::string, int> socket_path(std::string_view folder, std::string_view name);
// The clipper socket's path for the environment's application folder.
Result<std::string, int> clipper_socket_path_from_environment();

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The uid of the process at the other end (SO_PEERCRED).
std::optional<uid_t> peer_uid(int fd);

// Connects to the listening socket at `path`, if it is a socket owned by this
// process's uid and its listener runs under this uid. Errors are errno
// values: ENOENT and ECONNREFUSED (nobody listens) give up at once; EAGAIN
// (the backlog is full) waits 500 ms, at most `attempts` attempts in all;
// EPERM: wrong owner or peer.
Result<Fd, int> connect_local(const std::string& path, int attempts = 5);

// Creates a listening socket at `path`, mode 0600. A stale socket file there
// is replaced only when nobody answers on it; a live one answers EADDRINUSE.
Result<Fd, int> listen_local(const std::string& path, int backlog);

// Blocking I/O that repeats on EINTR. read_some answers 0 at the end of the
// stream; write_all never raises SIGPIPE on a socket.
Result<size_t, int> read_some(int fd, void* buf, size_t len);
Result<void, int> write_all(int fd, const void* buf, size_t len);

}  // namespace zuvo::ipc
