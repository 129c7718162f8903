// The local sockets beside the desktop program: names, paths and byte I/O.
#include "desktop/ipc/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop/ipc/utf8_check.h"
#include "protocol/app_folder.h"

namespace zuvo::ipc {

// Derives socket names from the application folder, then opens, checks and transfers bytes over
// Unix sockets. The folder's text goes through fnv1a64 into cli_pipe_name, whose result
// clipper_pipe_name rewrites and socket_path joins to a directory. connect_local and listen_local
// share address_of and connect_once, and hold descriptors in Fd so that early returns close them.
// Failures travel as errno values.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<std::string> app_folder_from_environment() {
  auto folder = roaming_app_folder();
  if (!folder) return std::nullopt;
  return folder->string();
}

std::string cli_pipe_name(std::string_view app_folder) {
  char digits[17];
  // Sixteen digits and the terminator fill the buffer exactly; zero padding keeps the length
  // fixed, so a hash of 0x2a prints as 000000000000002a.
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(fnv1a64(lossy_utf8(app_folder))));
  return "zuvo-cli-" + std::string(digits) + ".sock";
}

std::string clipper_pipe_name(std::string_view app_folder) {
  std::string name = cli_pipe_name(app_folder);
  constexpr std::string_view kCli = "zuvo-cli-";
  // cli_pipe_name starts with this prefix, so find answers 0 and never npos; both sockets of one
  // folder carry the same digits.
  name.replace(name.find(kCli), kCli.size(), "zuvo-clipper-");
  return name;
}

std::string socket_folder(std::string_view app_folder) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run) return run;
  return std::string(app_folder);
}

Result<std::string, int> socket_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  // `>=` keeps a byte for the terminating NUL: with Linux's 108-byte sun_path, 107 characters pass
  // and 108 are refused.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected(ENAMETOOLONG);
  return path;
}

Result<std::string, int> clipper_socket_path_from_environment() {
  auto folder = app_folder_from_environment();
  if (!folder) return std::unexpected(ENOENT);
  // The name is hashed from the application folder even when the socket lives in the runtime
  // directory, which keeps different folders apart there.
  return socket_path(socket_folder(*folder), clipper_pipe_name(*folder));
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

namespace {

Result<sockaddr_un, int> address_of(const std::string& path) {
  // Zeroing the structure supplies the NUL after the path, which the memcpy below does not copy.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// One attempt; the socket is non-blocking while it connects, so a full
// backlog answers EAGAIN instead of waiting.
Result<Fd, int> connect_once(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  // Back to blocking mode, because read_some and write_all report EAGAIN as an error instead of
  // waiting.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

Result<Fd, int> connect_local(const std::string& path, int attempts) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  const uid_t me = geteuid();
  // The answer when `attempts` is zero or less and the loop never runs.
  int last = EAGAIN;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Only a socket of our own uid is ever used.
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at `path` fails the socket test. The check
    // repeats on each attempt, since the file may change during the sleep.
    if (lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != me) return std::unexpected(EPERM);
    auto fd = connect_once(*addr);
    if (fd) {
      // The file's owner does not tell who is listening, so the connected peer's credentials are
      // checked too.
      auto uid = peer_uid(fd->get());
      if (!uid || *uid != me) return std::unexpected(EPERM);
      return fd;
    }
    last = fd.error();
    if (last != EAGAIN) return std::unexpected(last);
    // No sleep follows the last attempt: five attempts wait at most four times, 2 seconds in all.
    if (attempt < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return std::unexpected(last);
}

Result<Fd, int> listen_local(const std::string& path, int backlog) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(EEXIST);
    // EAGAIN counts as live because a full backlog still has a listener behind it. A probe that
    // connects is closed on return.
    if (auto live = connect_once(*addr); live || live.error() == EAGAIN) return std::unexpected(EADDRINUSE);
    ::unlink(path.c_str());
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  // The umask is the process's and other threads create files, so the mode
  // is set after bind; a peer of another uid that slips in before is
  // refused by its credentials.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return std::unexpected(errno);
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), backlog) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  return fd;
}

Result<size_t, int> read_some(int fd, void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<void, int> write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  bool socket = true;
  while (len > 0) {
    // send is tried first for MSG_NOSIGNAL. ENOTSOCK means that nothing was written, so the same
    // bytes go out again through write, which then serves the rest of the call.
    ssize_t n = socket ? ::send(fd, p, len, MSG_NOSIGNAL) : ::write(fd, p, len);
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(EIO);
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace zuvo::ipc
