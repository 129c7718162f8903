// The readers/writer lock of the session tables, and the stop for a broken
// internal invariant. A task takes the write lock with lock_async(), which
// never blocks its thread, so readers' tasks on the same loop can finish.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <mutex>

namespace zuvo {

// A broken internal invariant: stops the running task with a fixed message.
[[noreturn]] void invariant_failure(const char* message);

// Readers/writer lock that any thread may release (a guard can move between
// tasks). A task may keep a read guard across a suspension; a writer never
// suspends while it holds the lock. Readers wait only while a writer holds
// it, not for a writer that waits: a reader on the event-loop thread must
// not stall behind a writer that itself waits for a guard of a task
// suspended on that thread.
class RwLock {
 public:
  void lock_shared();
  void unlock_shared();
  // Blocks the calling thread: only on a thread that runs no tasks (a
  // blocking job, start-up code, tests).
  void lock();
  bool try_lock();
  void unlock();
  // The write lock for a task: while it is held, the task sleeps on a timer
  // and tries again, so its thread stays free to run the holders to their
  // release. A task abandoned while it waits takes nothing.
  asio::awaitable<void> lock_async();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
};

}  // namespace zuvo
