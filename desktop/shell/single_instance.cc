// One running instance per user, with argument hand-over.
#include "desktop/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop/json/json.h"
#include "desktop/context/context.h"
#include "desktop/runtime/files.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {

// Decides by a file lock whether this process is the first instance, and passes a later start's
// arguments to the first over a Unix socket. SingleInstanceGuard::acquire plays both sides: the
// loser of the lock writes one JSON object and closes, the winner binds the socket and starts a
// thread running listen_loop. That thread calls the handler itself, so the handler must cope with
// running off the thread that called acquire. The destructor wakes the thread through a pipe and
// joins it before closing what it uses.
constexpr std::size_t kMaxHandOver = 1u << 20;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  // The path must fit with its terminating zero. On Linux sun_path has 108 bytes, so 107
  // characters is the longest path accepted.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

// Relative or empty variables are passed over. Starts that resolve to different folders take
// different locks and do not see each other.
std::optional<fs::path> single_instance_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
    return fs::path(run) / std::string(kAppIdentifier);
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return fs::path(data) / std::string(kAppIdentifier);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return fs::path(home) / ".local" / "share" / std::string(kAppIdentifier);
  return std::nullopt;
}

// The guard returned is never null. An early return leaves the role at Unavailable unless it was
// set before, so callers must look at role().
std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(const fs::path& folder,
                                                                  const std::vector<std::string>& args,
                                                                  SecondStartHandler handler) {
  std::unique_ptr<SingleInstanceGuard> g(new SingleInstanceGuard);
  g->handler_ = std::move(handler);
  std::error_code ec;
  (void)create_private_folders(folder);
  ::chmod(folder.c_str(), 0700);
  fs::path lock = folder / "instance.lock";
  fs::path sock = folder / "instance.sock";
  sockaddr_un addr{};
  if (!fill_address(sock, addr)) return g;
  // O_CLOEXEC keeps the lock out of programs this process executes; an inherited descriptor would
  // hold it after this process ended.
  g->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g->lock_fd_ < 0) return g;
  // The kernel drops a flock lock when its last descriptor closes, so a crash leaves no stale lock
  // behind. LOCK_NB answers at once instead of waiting.
  if (::flock(g->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: hand over and end.
    g->role_ = Role::Secondary;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::error_code cwd_ec;
      Json msg = Json::object();
      msg["args"] = args;
      msg["cwd"] = fs::current_path(cwd_ec).string();
      std::string text = json_text(msg);
      const char* p = text.data();
      std::size_t left = text.size();
      // A write may take only part of the text. If one fails the rest is given up, and the role is
      // still Secondary.
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // Closing marks the end of the message; there is no length or separator, and the listener
    // reads until end of stream.
    if (fd >= 0) ::close(fd);
    return g;
  }
  ::unlink(sock.c_str());
  // bind fails on an existing path, hence the unlink before it. Holding the lock means that socket
  // file belongs to no running primary.
  g->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mask gives the socket file mode 0600 from its creation (0777 without 0177). It applies to
  // the whole process, so other threads should not be creating files now.
  mode_t old = ::umask(0177);
  bool bound = g->listen_fd_ >= 0 &&
               ::bind(g->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(g->listen_fd_, 8) == 0;
  ::umask(old);
  if (!bound) return g;
  ::chmod(sock.c_str(), 0600);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return g;
  g->wake_read_ = wake[0];
  g->wake_write_ = wake[1];
  g->role_ = Role::Primary;
  g->socket_path_ = sock;
  // Started last, when the fields the thread reads are set. The raw pointer stays valid because
  // the destructor joins the thread.
  g->listener_ = std::thread([raw = g.get()] { raw->listen_loop(); });
  return g;
}

// Waits until fd is readable; false once the guard is being destroyed.
bool SingleInstanceGuard::wait_readable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested first, so a stop wins over waiting data.
    if (fds[1].revents != 0) return false;
    // Hang-ups and errors count as readable too; the accept or read that follows reports them.
    if (fds[0].revents != 0) return true;
  }
}

// Serves one connection at a time; others wait in the socket's backlog.
void SingleInstanceGuard::listen_loop() {
  for (;;) {
    if (!wait_readable(listen_fd_)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    bool stopping = false;
    // A message of exactly 1048576 bytes is still accepted; one byte more ends the reading and it
    // is dropped below.
    while (text.size() <= kMaxHandOver) {
      if (!wait_readable(fd)) {
        stopping = true;
        break;
      }
      n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (stopping) return;
    if (text.size() > kMaxHandOver) continue;
    // With exceptions off, bad text gives a discarded value, which is not an object. A message cut
    // short lacks its closing brace and is dropped the same way.
    Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) continue;
    std::vector<std::string> args;
    for (const auto& a : msg["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
    std::string cwd = msg.contains("cwd") && msg["cwd"].is_string() ? msg["cwd"].get<std::string>() : "";
    if (handler_) handler_(args, cwd);
  }
}

// Must not run on the listener thread, for instance from the handler, since a thread cannot join
// itself.
SingleInstanceGuard::~SingleInstanceGuard() {
  // Stop the listener before the members it reads go away.
  if (listener_.joinable()) {
    // The byte is never read, so the pipe stays readable and whichever wait the thread enters next
    // also ends.
    char b = 1;
    while (::write(wake_write_, &b, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // The socket goes while the lock is still held, so it is never a later
  // primary's. The lock file stays: only the lock on it tells who runs.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zuvo::desktop
