// The host's loop for the core's tasks: one thread, entered from other
// threads through its doorbell, and run_to_end, which hands it a task and
// waits on a core/one_shot.h signal. At exit both programs call end_run
// (desktop/shell/run_events.h), which stops the loop before the App goes.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>

#include "core/loop_doorbell.h"
#include "core/one_shot.h"

namespace zuvo::desktop {

// The event loop that runs the core's tasks (one thread, started on first use).
asio::io_context& core_io();
// The door into that loop for work handed over from other threads.
LoopDoorbell& core_doorbell();

// For the program's exit only: the loop takes no further step, and this
// returns once the step it is running has returned (calling `pump` while it
// waits, for a step that waits on the caller's own loop). The background
// tasks' frames stay where they are, never resumed; a run_to_end after this
// would wait for ever.
void stop_core_loop(const std::function<void()>& pump = {});

// First thing in main: OpenSSL's global state lives until the process ends.
// By default OpenSSL frees it in an exit handler, and a blocking job still
// running as main returns (one begun after end_run's wait for the pools)
// would then crash inside the library.
void keep_crypto_through_exit();

// First thing in main too: a small block freed goes back to the heap at
// once instead of waiting in the allocator's fast lists. A sync cycle over
// a large vault frees tens of thousands of them as it ends; left waiting,
// they are all merged by the next large allocation, and the next command
// pays milliseconds for the last one's garbage.
void free_small_blocks_at_once();

// Runs a core task on that loop and waits for its answer (one futex wait
// and wake when the answer is not there at once, nothing more).
template <typename T>
T run_to_end(asio::awaitable<T> task) {
  SpawnOutcome<T> outcome;
  // Spawned from the loop thread itself: asking costs no lock shared with it.
  core_doorbell().post([t = std::move(task), h = outcome.handler()]() mutable {
    asio::co_spawn(core_io(), std::move(t), std::move(h));
  });
  outcome.done.wait();
  return outcome.take();
}

}  // namespace zuvo::desktop
