// A door into one event loop for work handed over from other threads.
//
// asio::post from another thread wakes the loop while it still holds the
// loop's lock, so the woken loop thread sleeps again on that lock (three
// futex calls a hand-off). Work rung in here waits in a lock-free list, and
// an eventfd the loop watches wakes the loop: the sender takes no lock at
// all. The blocking pool's answers and the host's requests to the core loop
// come in this way.
//
//   LoopDoorbell bell(io);            // before io.run() starts
//   bell.post([] { ... });            // from any thread; runs on the loop
//
// Work rung in by one thread runs in the order it was rung. A doorbell is
// destroyed only once its loop no longer runs; work still waiting then is
// dropped unrun.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <functional>

namespace zuvo {

class LoopDoorbell {
 public:
  // Starts watching; the process's blocking pool answers jobs awaited on
  // `io` through this doorbell from then on.
  explicit LoopDoorbell(asio::io_context& io);
  ~LoopDoorbell();
  LoopDoorbell(const LoopDoorbell&) = delete;
  LoopDoorbell& operator=(const LoopDoorbell&) = delete;

  // True when this post rang: the loop had nothing waiting and may be
  // asleep.
  bool post(std::move_only_function<void()> work);
  asio::io_context& context() const { return io_; }

 private:
  struct Node {
    std::move_only_function<void()> work;
    Node* next = nullptr;
  };
  void arm();
  void drain();

  asio::io_context& io_;
  int fd_ = -1;
  asio::posix::stream_descriptor bell_;
  std::atomic<Node*> head_{nullptr};
};

}  // namespace zuvo
