// A listening local socket that answers every request frame with exactly one
// reply frame: the clipper socket and the MCP door. Only peers of this
// process's uid are served (SO_PEERCRED); a request over the cap is dropped
// unread and answered once. One thread accepts, one serves each connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/ipc/local_socket.h"

namespace zuvo::desktop {

class FrameServer {
 public:
  struct Handlers {
    std::function<std::string(std::string_view payload)> answer;
    std::function<std::string()> oversized;  // the reply to a request over the cap
    // Asked every `idle_ms` while no peer arrives; false closes the socket.
    std::function<bool()> keep_open;
    // After the connections are shut, before their threads are joined: ends
    // whatever a request waits on.
    std::function<void()> closing;
  };
  FrameServer(std::string log_target, uint32_t max_frame, Handlers handlers, int idle_ms = -1)
      : target_(std::move(log_target)), max_frame_(max_frame), handlers_(std::move(handlers)), idle_ms_(idle_ms) {}
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;
  ~FrameServer() { stop(); }

  // Creates the socket's folder and listens at `path` (mode 0600).
  bool start(const std::string& path);
  // Closes the socket, ends every connection and waits for their threads.
  void stop();
  // False once stopped, or once `keep_open` closed the socket.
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

  std::string target_;
  uint32_t max_frame_;
  Handlers handlers_;
  int idle_ms_;
  mutable std::mutex mutex_;
  ipc::Fd socket_;
  ipc::Fd wake_read_, wake_write_;
  std::string path_;
  std::thread acceptor_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace zuvo::desktop
