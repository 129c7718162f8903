// The slot table on one event-loop thread, as the desktop host runs the
// core's tasks: a task that keeps a slot read guard across a blocking job
// must not stop a writer, nor a later reader, that runs on the same thread.
// A stuck loop is detected with a generous deadline; the test then fails
// and leaves the stuck thread behind instead of hanging.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/lifecycle.h"
#include "core/plugins/vault_unlock/auto_lock.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/task.h"
#include "core/unlock/unlock_fixtures.h"
#include "core/unlock/unlock_harness.h"

namespace zuvo::unlock_test {
namespace {

using namespace std::chrono_literals;

// Far beyond any real wait here: only a stuck loop reaches it.
constexpr auto kHangDeadline = 10s;

// Opens once; the reader's blocking job waits on it.
class Gate {
 public:
  void open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  void wait() const { future_.wait(); }

 private:
  std::atomic<bool> opened_{false};
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Everything the loop's tasks touch. When they hang, the scene is leaked with
// its thread so that the failing test can end.
struct Scene {
  VaultRuntimeState state;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  Gate gate;
  std::promise<void> guard_taken;
  std::atomic<bool> reader_resumed{false};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  // Finishes a scene whose tasks all ended.
  void close() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
  ~Scene() { close(); }
};

// Takes the active slot's read guard and keeps it across a blocking job that
// waits for the gate.
asio::awaitable<void> hold_guard_across_job(Scene& s) {
  SlotReadGuard guard = s.state.slots.read_active();
  s.guard_taken.set_value();
  Gate* gate = &s.gate;
  auto job = [gate] {
    gate->wait();
    return true;
  };
  (void)co_await run_blocking(std::move(job));
  s.reader_resumed = true;
}

// Runs the reader and then `writer` on the scene's loop; true when both ended
// before the deadline. On a hang the scene is leaked and its thread detached.
bool run_reader_then_writer(std::unique_ptr<Scene>& scene, std::function<asio::awaitable<void>(Scene&)> writer,
                            std::thread* worker = nullptr) {
  Scene& s = *scene;
  auto reader = asio::co_spawn(s.io, hold_guard_across_job(s), asio::use_future);
  s.guard_taken.get_future().wait();
  auto wrote = asio::co_spawn(s.io, writer(s), asio::use_future);
  bool ended = wrote.wait_for(kHangDeadline) == std::future_status::ready &&
               reader.wait_for(kHangDeadline) == std::future_status::ready;
  if (!ended) {
    s.thread.detach();
    if (worker) worker->detach();
    (void)scene.release();
    return false;
  }
  if (worker) worker->join();
  wrote.get();
  reader.get();
  s.close();
  return true;
}

std::unique_ptr<Scene> scene_with_unlocked_vault() {
  auto s = std::make_unique<Scene>();
  block_on(s->state.install_unlocked_slot(vid(1), make_unlocked(1)));
  s->state.labels.cache_label(vid(1), "Work");
  return s;
}

AutoLockEnv idle_env() {
  AutoLockEnv e;
  e.monotonic_ms = [] { return uint64_t{1'000'000}; };
  e.system_idle_ms = [] { return std::optional<uint64_t>(uint64_t{1'000'000}); };
  e.emit_lock_imminent = [] {};
  e.sleep = [](uint64_t) -> asio::awaitable<void> { co_return; };
  e.hide_windows = [] {};
  return e;
}

// Each writer opens the gate just before its first write of the slot table,
// so the reader's resumption is queued behind that write on the loop.
struct WriterCase {
  const char* name;
  std::function<asio::awaitable<void>(Scene&)> run;
};

std::vector<WriterCase> writer_cases() {
  return {
      {"lock command",
       [](Scene& s) -> asio::awaitable<void> {
         s.hooks->on_persist = [&s](VaultRuntimeState&) { s.gate.open(); };
         co_await vault_lock(s.state, s.hooks, LockCause::Asked);
       }},
      {"idle auto-lock",
       [](Scene& s) -> asio::awaitable<void> {
         s.state.activity.store_auto_lock_seconds(30);
         s.hooks->on_persist = [&s](VaultRuntimeState&) { s.gate.open(); };
         AutoLockEnv env = idle_env();
         auto r = co_await auto_lock_pass(s.state, s.hooks, nullptr, env);
         EXPECT_EQ(r, AutoLockPassResult::Locked);
       }},
      {"lock of every vault",
       [](Scene& s) -> asio::awaitable<void> {
         s.gate.open();
         co_await lifecycle::lock_all_vaults(s.state, *s.hooks, LockCause::VaultDeleted);
       }},
      {"unlock of another vault",
       [](Scene& s) -> asio::awaitable<void> {
         s.gate.open();
         Slot displaced = co_await s.state.install_unlocked_slot(vid(2), make_unlocked(2));
         EXPECT_EQ(slot_kind_of(displaced), SlotKind::Unlocked);
         Slot removed = co_await s.state.slots.remove(vid(2));
         EXPECT_EQ(slot_kind_of(removed), SlotKind::Unlocked);
         s.state.labels.forget_label(vid(1));
       }},
      {"check-and-change of the table",
       [](Scene& s) -> asio::awaitable<void> {
         s.gate.open();
         auto clear = [](std::map<VaultId, Slot>& slots) { return std::exchange(slots, {}).size(); };
         size_t cleared = co_await s.state.slots.update(clear);
         EXPECT_EQ(cleared, 1u);
         s.state.labels.forget_label(vid(1));
       }},
  };
}

TEST(UnlockSlotLockOnOneLoop, WriterWaitsForAReaderSuspendedOnTheSameThread) {
  for (const auto& c : writer_cases()) {
    SCOPED_TRACE(c.name);
    auto scene = scene_with_unlocked_vault();
    if (!run_reader_then_writer(scene, c.run)) {
      ADD_FAILURE() << "the event loop hung";
      continue;
    }
    EXPECT_TRUE(scene->reader_resumed);
    EXPECT_TRUE(scene->state.slots.kinds().empty());
    EXPECT_FALSE(scene->state.labels.label(vid(1)));
  }
}

TEST(UnlockSlotLockOnOneLoop, ReaderIsNotHeldBackByAWriterWaitingOnAWorker) {
  // A worker (as the password change's write step) waits for the write lock
  // while a task on the loop keeps its guard; another task on the loop reads.
  auto scene = scene_with_unlocked_vault();
  Scene& s = *scene;
  std::atomic<bool> entering{false};
  std::thread worker;
  auto writer = [&](Scene& sc) -> asio::awaitable<void> {
    worker = std::thread([&sc, &entering] {
      entering = true;
      sc.state.slots.with_write([](std::map<VaultId, Slot>& slots) { slots.clear(); });
    });
    while (!entering) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // lets the worker reach its wait; ordering only
    sc.gate.open();
    EXPECT_EQ(sc.state.slots.active_id(), vid(1));
    co_return;
  };
  ASSERT_TRUE(run_reader_then_writer(scene, writer, &worker)) << "the event loop hung";
  EXPECT_TRUE(s.reader_resumed);
  EXPECT_TRUE(s.state.slots.kinds().empty());
}

TEST(UnlockSlotLockOnOneLoop, WriterAbandonedWhileWaitingTakesNothing) {
  VaultRuntimeState state;
  {
    SlotReadGuard guard = state.slots.read_active();
    asio::io_context io;
    asio::co_spawn(io, state.install_unlocked_slot(vid(1), make_unlocked(1)), asio::detached);
    io.run_for(30ms);  // the writer waits for the guard meanwhile
    // Readers are not held back by the waiting writer.
    EXPECT_EQ(state.slots.kind(vid(1)), SlotKind::Empty);
  }  // the loop goes first, abandoning the writer, then the guard
  EXPECT_TRUE(state.slots.kinds().empty());
  // The lock is free again: a blocking writer gets it at once.
  EXPECT_EQ(state.slots.with_write([](std::map<VaultId, Slot>& slots) { return slots.size(); }), 0u);
}

}  // namespace
}  // namespace zuvo::unlock_test
