// The CLI socket's listener and its one-reply-per-frame loop.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/plugins/prefs/load.h"
#include "desktop/door/door.h"
#include "desktop/door/tools.h"
#include "desktop/ipc/frame.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/logging.h"

namespace zuvo::desktop {

namespace {
constexpr std::string_view kTarget = "zuvo_desktop_lib::mcp_door";
// How often the acceptor looks whether the vault was locked meanwhile.
constexpr int kLockPollMs = 250;

bool vault_unlocked(App& app) {
  auto handles = app.state<UnlockHandles>();
  return handles && handles->state->slots.focused_kind() == SlotKind::Unlocked;
}
}  // namespace

bool door_wanted(App& app) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !vault_unlocked(app)) return false;
  auto prefs = run_to_end(prefs::read_active_prefs(*handles->paths, *handles->state, local_vault_io()));
  return prefs && prefs->cli_enabled;
}

void door_reconcile(App& app) {
  if (auto door = app.state<McpDoor>()) door->reconcile();
}

Dispatcher watch_active_vault(Dispatcher inner) {
  return [inner = std::move(inner)](CommandCall& call) -> std::optional<CommandResult> {
    auto handles = call.app.state<UnlockHandles>();
    const auto before = handles ? handles->state->slots.active_id() : std::nullopt;
    auto answer = inner(call);
    if (answer && handles && handles->state->slots.active_id() != before) door_reconcile(call.app);
    return answer;
  };
}

void McpDoor::reconcile() {
  std::lock_guard guard(reconcile_mutex_);
  const bool want = door_wanted(app_);
  if (want && (!listening() || closed_by_lock_)) {
    stop();
    start();
  } else if (!want && listening()) {
    stop();
  }
}

bool McpDoor::start() {
  std::lock_guard lock(mutex_);
  if (socket_) return true;
  auto folder = app_.folders().app_data;
  if (!folder) return false;
  const std::string app_folder = folder->string();
  auto path = ipc::socket_path(ipc::socket_folder(app_folder), ipc::cli_pipe_name(app_folder));
  if (!path) {
    log_event(LogLevel::Warn, kTarget, "", {{"stage", "listen"}, {"outcome", "path_too_long"}});
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  auto fd = ipc::listen_local(*path, 16);
  if (!fd) {
    log_event(LogLevel::Warn, kTarget, "",
              {{"stage", "listen"}, {"outcome", "failed"}, {"errno", std::to_string(fd.error())}});
    return false;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return false;
  wake_read_ = ipc::Fd(wake[0]);
  wake_write_ = ipc::Fd(wake[1]);
  socket_ = std::move(*fd);
  path_ = *path;
  stopping_ = false;
  closed_by_lock_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "listen"}, {"outcome", "listening"}});
  return true;
}

bool McpDoor::listening() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(socket_) && !closed_by_lock_;
}

void McpDoor::stop() {
  std::unique_lock lock(mutex_);
  if (!socket_) return;
  stopping_ = true;
  const char byte = 0;
  (void)!::write(wake_write_.get(), &byte, 1);
  std::thread acceptor = std::move(acceptor_);
  lock.unlock();
  if (acceptor.joinable()) acceptor.join();
  lock.lock();
  if (!closed_by_lock_) ::unlink(path_.c_str());
  socket_ = ipc::Fd();
  wake_read_ = ipc::Fd();
  wake_write_ = ipc::Fd();
  closed_by_lock_ = false;
  std::list<std::unique_ptr<Connection>> connections = std::move(connections_);
  lock.unlock();
  for (auto& c : connections) ::shutdown(c->fd.get(), SHUT_RDWR);
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "listen"}, {"outcome", "closed"}});
}

void McpDoor::reap_finished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) finished.splice(finished.end(), connections_, it++);
      else ++it;
    }
  }
  for (auto& c : finished) c->thread.join();
}

void McpDoor::accept_loop() {
  const uid_t me = geteuid();
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, kLockPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopping_ || (fds[1].revents & POLLIN)) return;
    if (n == 0) {
      // A lock from anywhere (the auto-lock, another window) closes the
      // socket; the next reconcile after an unlock opens it again.
      if (!vault_unlocked(app_)) {
        std::lock_guard lock(mutex_);
        ::unlink(path_.c_str());
        ::shutdown(socket_.get(), SHUT_RDWR);
        closed_by_lock_ = true;
        log_event(LogLevel::Debug, kTarget, "", {{"stage", "listen"}, {"outcome", "vault_locked"}});
        return;
      }
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    ipc::Fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    reap_finished();
    // Another uid is closed without a word.
    auto uid = ipc::peer_uid(peer.get());
    if (!uid || *uid != me) {
      log_event(LogLevel::Warn, kTarget, "", {{"stage", "accept"}, {"outcome", "foreign_peer"}});
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = std::move(peer);
    Connection* raw = c.get();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    connections_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      raw->done = true;
    });
  }
}

void McpDoor::serve(Connection& c) {
  for (;;) {
    auto length = ipc::read_frame_length(c.fd.get());
    if (!length || !*length) return;
    std::string answer;
    if (**length > kDoorMaxFrameBytes) {
      // Dropped unread and answered once; beyond the frame limit the stream
      // cannot be followed.
      answer = door_refusal("request_too_large", "The request was larger than Zuvo accepts. Nothing was changed.");
      if (**length > ipc::MAX_FRAME_BYTES || !ipc::skip_frame_payload(c.fd.get(), **length)) {
        (void)ipc::write_frame(c.fd.get(), answer);
        return;
      }
    } else {
      auto payload = ipc::read_frame_payload(c.fd.get(), **length);
      if (!payload) return;
      answer = handle_door_request(app_, *payload);
    }
    if (stopping_ || !ipc::write_frame(c.fd.get(), answer)) return;
  }
}

}  // namespace zuvo::desktop
