// The host's loop for the core's tasks.
#include "desktop/runtime/core_loop.h"

#include <asio/executor_work_guard.hpp>
#include <malloc.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zuvo::desktop {

namespace {

// One event-loop thread for the core's tasks; blocking work goes to the
// core's own pool. Lives until the process ends; its loop may stop earlier.
// Once stopped from outside, the thread is joined: a thread still ending
// while the process exits would race the libraries' exit clean-up of its
// thread-local state.
struct CoreRuntime {
  asio::io_context io{1};  // run by the one thread below
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  LoopDoorbell doorbell{io};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::thread thread{[this] {
    io.run();
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }};
};

CoreRuntime& core_runtime() {
  static auto* rt = new CoreRuntime;
  return *rt;
}

}  // namespace

asio::io_context& core_io() { return core_runtime().io; }
LoopDoorbell& core_doorbell() { return core_runtime().doorbell; }

void stop_core_loop(const std::function<void()>& pump) {
  CoreRuntime& rt = core_runtime();
  rt.io.stop();
  // From a task of the loop itself: the loop ends once that step returns.
  if (rt.io.get_executor().running_in_this_thread()) return;
  std::unique_lock lock(rt.mutex);
  while (!rt.ended) {
    if (pump) {
      lock.unlock();
      pump();
      lock.lock();
    }
    rt.ended_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return rt.ended; });
  }
  // The thread sets `ended` as its last step under the lock, so this join
  // is short; a second caller finds it joined.
  if (rt.thread.joinable()) rt.thread.join();
}

void keep_crypto_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

void free_small_blocks_at_once() { ::mallopt(M_MXFAST, 0); }

}  // namespace zuvo::desktop
