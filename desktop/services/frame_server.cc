// The accept loop and the one-reply-per-frame loop of a local socket.
#include "desktop/services/frame_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/ipc/frame.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {

// Runs a local socket server on two kinds of thread: one accepts peers, and one per connection
// answers its frames in turn. start() opens the socket and a wake pipe before launching the accept
// loop, which then polls both. mutex_ guards the descriptors and the connection list, while the
// atomic flags carry state between threads. Either stop() or an idle timeout ends the accept loop,
// but only stop() joins threads and clears socket_, so after an idle close start() listens again
// only once stop() has run.
bool FrameServer::start(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (socket_) return true;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto fd = ipc::listen_local(path, 16);
  if (!fd) {
    log_event(LogLevel::Warn, target_, "", {{"stage", "listen"}, {"outcome", "failed"}, {"errno", std::to_string(fd.error())}});
    return false;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return false;
  wake_read_ = ipc::Fd(wake[0]);
  wake_write_ = ipc::Fd(wake[1]);
  socket_ = std::move(*fd);
  path_ = path;
  stopping_ = false;
  closed_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  log_event(LogLevel::Debug, target_, "", {{"stage", "listen"}, {"outcome", "listening"}});
  return true;
}

// Needs both conditions, since an idle close sets closed_ but leaves socket_ held until stop().
bool FrameServer::listening() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(socket_) && !closed_;
}

void FrameServer::stop() {
  std::unique_lock lock(mutex_);
  if (!socket_) return;
  stopping_ = true;
  // The accept loop never reads this byte, so the pipe stays readable and a poll entered after the
  // write still returns at once.
  const char byte = 0;
  (void)!::write(wake_write_.get(), &byte, 1);
  // Moved out so the join can happen unlocked: the accept loop takes mutex_ to register peers and
  // to close when idle, and joining under the lock could deadlock.
  std::thread acceptor = std::move(acceptor_);
  lock.unlock();
  if (acceptor.joinable()) acceptor.join();
  lock.lock();
  // After an idle close the path is already unlinked, and a second unlink could remove a socket
  // created there since.
  if (!closed_) ::unlink(path_.c_str());
  socket_ = ipc::Fd();
  wake_read_ = ipc::Fd();
  wake_write_ = ipc::Fd();
  closed_ = false;
  // With the acceptor joined, nothing adds to the list any more, so this takes every remaining
  // connection.
  std::list<std::unique_ptr<Connection>> connections = std::move(connections_);
  lock.unlock();
  // Waiting requests end now: their peers see the connection close.
  for (auto& c : connections) ::shutdown(c->fd.get(), SHUT_RDWR);
  if (handlers_.closing) handlers_.closing();
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  log_event(LogLevel::Debug, target_, "", {{"stage", "listen"}, {"outcome", "closed"}});
}

void FrameServer::reap_finished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // The iterator advances before splice moves its node into the other list; otherwise the loop
      // would go on walking that list.
      if ((*it)->done) finished.splice(finished.end(), connections_, it++);
      else ++it;
    }
  }
  // Joined outside the lock; done is the last thing a connection thread sets, so the wait is
  // short.
  for (auto& c : finished) c->thread.join();
}

void FrameServer::accept_loop() {
  const uid_t me = geteuid();
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, handlers_.keep_open ? idle_ms_ : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopping_ || (fds[1].revents & POLLIN)) return;
    if (n == 0) {
      if (handlers_.keep_open && !handlers_.keep_open()) {
        std::lock_guard lock(mutex_);
        ::unlink(path_.c_str());
        closed_ = true;
        log_event(LogLevel::Debug, target_, "", {{"stage", "listen"}, {"outcome", "closed_idle"}});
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
      log_event(LogLevel::Warn, target_, "", {{"stage", "accept"}, {"outcome", "foreign_peer"}});
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = std::move(peer);
    // The raw pointer outlives the move into the list, because the heap object stays put and is
    // freed only after its thread is joined.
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

void FrameServer::serve(Connection& c) {
  for (;;) {
    auto length = ipc::read_frame_length(c.fd.get());
    if (!length || !*length) return;
    std::string answer;
    if (**length > max_frame_) {
      // Dropped unread (up to the frame limit, beyond which the stream
      // cannot be followed) and answered once.
      answer = handlers_.oversized();
      // Skipping the payload puts the stream at the next frame's start, so the connection can go
      // on after the reply.
      if (**length > ipc::MAX_FRAME_BYTES || !ipc::skip_frame_payload(c.fd.get(), **length)) {
        (void)ipc::write_frame(c.fd.get(), answer);
        return;
      }
    } else {
      auto payload = ipc::read_frame_payload(c.fd.get(), **length);
      if (!payload) return;
      answer = handlers_.answer(*payload);
    }
    if (stopping_ || !ipc::write_frame(c.fd.get(), answer)) return;
  }
}

}  // namespace zuvo::desktop
