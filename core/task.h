// Blocking-task runner: hands synchronous work to a pool of threads of its
// own and lets an Asio coroutine await the result without blocking.
//
//   auto job = [path] { return read_file(path); };
//   auto r = co_await run_blocking(std::move(job));
//   if (!r) ... JoinFailure: the job threw, or the pool shut down first.
//
// A job owns its inputs (they are moved in) and its value is moved back.
// GCC 12 destroys a capturing lambda written inside a co_await expression
// twice: name the job first (auto job = [..] {..}; co_await run_blocking(
// std::move(job))).
// A started job always runs to its end, also when nobody awaits it any more.
// An exception escaping a job is reported to the panic hook (the crash
// record) and comes back as JoinFailure; the exception itself is dropped.
// The event loop that awaits a job must outlive it: at exit, shut the pool
// down (it waits for running jobs) before destroying the loop.
//
// Two pools. blocking_pool() runs run_blocking and its forms:
// run_blocking_inline runs a whole task on one pool thread with its blocking
// steps (local file operations included) run right there, one hand-off in
// all; run_blocking_all runs jobs at once (with inline_job and
// split_into_shares, a scan over many notes on several threads).
// background_pool() is for work nobody waits on as it runs; its workers run
// as batch work (SCHED_BATCH), so waking one never takes the CPU from the
// thread that woke it. A job hands such work on with submit_after_this_job:
// it is queued once the job has ended and its answer is out, since waking a
// worker costs its waker several microseconds (submit_held_jobs lets it go
// earlier).
//
// Answers go back to the awaiting loop through its doorbell (post_back,
// core/loop_doorbell.h). An idle worker waits on a one-shot signal of its own
// and is handed its next job directly. A worker whose answer rang a sleeping
// loop awake yields its CPU before it goes on (run_job in task.cc): the
// scheduler mostly wakes the loop on that same CPU.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/one_shot.h"
#include "protocol/result.h"

namespace zuvo {

// The job ended without a value. Callers map it into their own error.
struct JoinFailure {
  bool operator==(const JoinFailure&) const = default;
};

template <typename T>
using Joined = Result<T, JoinFailure>;

// Receives the message of an exception that escaped a job (or a future run
// by run_future_blocking). The shell installs one that writes the crash
// record; the default writes to standard error. Nullptr restores it.
using PanicHook = void (*)(std::string_view message);
void set_panic_hook(PanicHook hook) noexcept;
void report_panic(std::string_view message) noexcept;

// One queued job. run() is called once on a pool thread, or cancel() once
// when the pool shuts down before the job started.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() noexcept = 0;
  virtual void cancel() noexcept = 0;
};

// A growing pool of threads for blocking work: a job goes to an idle thread
// or, when none is idle and the pool is below its limit, to a new one. Idle
// threads leave after a while.
class BlockingPool {
 public:
  // Background workers run as batch work: woken for a job, they never cut
  // into the thread that woke them, which goes on until it waits (the
  // kernel shares the CPU by its tick as before).
  enum class Workers : uint8_t { Normal, Background };
  explicit BlockingPool(size_t max_threads = 512, Workers workers = Workers::Normal);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; after shutdown it is cancelled at once.
  void submit(std::unique_ptr<PoolJob> job);
  // Cancels every queued job, waits for running ones, refuses new ones.
  void shutdown();
  // Has every worker drop what its jobs left on its stack
  // (discard_stack_below_caller, core/thread_stack.h): an idle one at once, a
  // busy one once its job has ended, before it waits again. A worker that
  // leaves drops it on its way out in any case.
  void discard_worker_stacks();
  size_t thread_count() const;
  // The jobs queued or running. A job counts until it has ended and is
  // destroyed, and what it queued meanwhile (held jobs included) counts
  // before it ends, so none means that nothing of it is left to run.
  size_t jobs_under_way() const;
  // Every job this pool has taken, for telling whether work came in
  // between two looks.
  uint64_t jobs_taken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Queues `job` on `pool` once the job this pool thread is running has ended,
// its answer on its way; at once on any other thread. For work that a
// blocking job starts but that its caller does not wait for: waking an idle
// worker takes its waker several microseconds, which the answer then does
// not wait behind.
void submit_after_this_job(BlockingPool& pool, std::unique_ptr<PoolJob> job);
// Queues now whatever this thread's job has held back so far.
void submit_held_jobs();

// The process-wide pool used by run_blocking. In a child made by fork() it
// starts empty (the parent's threads do not exist there).
BlockingPool& blocking_pool();
// The process-wide pool of background workers, for work that nobody waits
// on as it runs (reset in a fork child the same way).
BlockingPool& background_pool();
// The jobs under way in the two process-wide pools; none only when neither
// held any at one look and no job came into either meanwhile (a job of one
// may hand work to the other). For the program's exit, which lets them end
// before what they use is destroyed.
size_t process_pool_jobs_under_way();
// discard_worker_stacks on both process-wide pools that exist (none is made
// for it). For a lock: what the jobs read of the vault leaves their stacks.
void discard_process_pool_stacks();

namespace task_detail {

// Hands `work` to the doorbell of the loop `context` (core/loop_doorbell.h)
// and answers true; false, leaving `work` as it was, when that loop has none.
bool post_through_doorbell(asio::execution_context& context, std::move_only_function<void()>& work);

// Called by a thread whose post rang a sleeping loop awake.
void loop_rung_by_this_thread() noexcept;

// Posts `fn` from a pool thread to `ex`: through the loop's doorbell when it
// has one (no lock shared with the loop), else with asio::post.
template <typename Executor, typename F>
void post_back(const Executor& ex, F fn) {
  std::move_only_function<void()> work = [ex, fn = std::move(fn)]() mutable { asio::dispatch(ex, std::move(fn)); };
  if constexpr (requires { asio::query(ex, asio::execution::context); }) {
    if (post_through_doorbell(asio::query(ex, asio::execution::context), work)) return;
  }
  asio::post(ex, std::move(work));
}

// Runs a job's function; an exception escaping it goes to the panic hook
// and leaves no value.
template <typename T, typename F>
std::optional<T> run_reporting(F& fn) noexcept {
  try {
    return std::optional<T>(fn());
  } catch (const std::exception& e) {
    report_panic(std::string("blocking job panicked: ") + e.what());
  } catch (...) {
    report_panic("blocking job panicked: unknown exception");
  }
  return std::nullopt;
}

template <typename T, typename Handler>
class CompletionJob final : public PoolJob {
 public:
  template <typename F>
  CompletionJob(F&& fn, Handler&& handler)
      : fn_(std::forward<F>(fn)),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void run() noexcept override {
    std::optional<T> value = run_reporting<T>(fn_);
    fn_ = nullptr;
    if (value) {
      complete(Joined<T>(std::move(*value)));
    } else {
      complete(std::unexpected(JoinFailure{}));
    }
  }
  void cancel() noexcept override {
    fn_ = nullptr;
    complete(std::unexpected(JoinFailure{}));
  }

 private:
  void complete(Joined<T> outcome) {
    // The guard goes with the answer and ends on the loop: released here,
    // after the post, it could reach a loop that has already finished.
    auto ex = work_.get_executor();
    post_back(ex, [h = std::move(handler_), o = std::move(outcome), w = std::move(work_)]() mutable {
      h(std::move(o));
      w.reset();
    });
  }

  std::move_only_function<T()> fn_;
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

template <typename T>
T run_awaitable_here(std::move_only_function<asio::awaitable<T>()> make);

// Set on a pool thread while it drives an inline_job.
inline thread_local bool t_jobs_inline = false;

// The shared end of run_blocking_all: the outcomes by index, and the
// handler that the last job to end completes.
template <typename T, typename Handler>
struct AllJobs {
  AllJobs(size_t n, Handler&& h)
      : out(n), left(n), handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void finish(size_t i, Joined<T> outcome) {
    out[i].emplace(std::move(outcome));
    if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<Joined<T>> all;
    all.reserve(out.size());
    for (auto& o : out) all.push_back(std::move(*o));
    auto ex = work.get_executor();
    post_back(ex, [h = std::move(handler), a = std::move(all), w = std::move(work)]() mutable {
      h(std::move(a));
      w.reset();
    });
  }
  std::vector<std::optional<Joined<T>>> out;
  std::atomic<size_t> left;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <typename T, typename Handler>
class AllJob final : public PoolJob {
 public:
  AllJob(std::shared_ptr<AllJobs<T, Handler>> all, size_t index, std::move_only_function<T()> fn)
      : all_(std::move(all)), index_(index), fn_(std::move(fn)) {}
  void run() noexcept override {
    std::optional<T> value = run_reporting<T>(fn_);
    fn_ = nullptr;
    if (value)
      all_->finish(index_, Joined<T>(std::move(*value)));
    else
      all_->finish(index_, std::unexpected(JoinFailure{}));
  }
  void cancel() noexcept override {
    fn_ = nullptr;
    all_->finish(index_, std::unexpected(JoinFailure{}));
  }

 private:
  std::shared_ptr<AllJobs<T, Handler>> all_;
  size_t index_;
  std::move_only_function<T()> fn_;
};

}  // namespace task_detail

// Runs `job` (no arguments, returns a value) on `pool` and completes with the
// value or JoinFailure. The token is any Asio completion token; the default
// makes an awaitable.
template <typename F, typename Token = const asio::use_awaitable_t<>&>
auto run_blocking_on(BlockingPool& pool, F job, Token&& token = asio::use_awaitable) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a blocking job returns a value");
  return asio::async_initiate<Token, void(Joined<T>)>(
      [&pool](auto handler, F j) {
        using H = std::decay_t<decltype(handler)>;
        auto job = std::make_unique<task_detail::CompletionJob<T, H>>(std::move(j), std::move(handler));
        if (task_detail::t_jobs_inline && &pool == &blocking_pool()) {
          job->run();  // already on a pool thread: no hand-off
          return;
        }
        pool.submit(std::move(job));
      },
      token, std::move(job));
}

template <typename F, typename Token = const asio::use_awaitable_t<>&>
auto run_blocking(F job, Token&& token = asio::use_awaitable) {
  return run_blocking_on(blocking_pool(), std::move(job), std::forward<Token>(token));
}

// Runs a whole asynchronous job on a pool thread: the thread drives its own
// event loop until the future completes. Timers, locks and run_blocking calls
// awaited inside it are served there.
template <typename T, typename Token = const asio::use_awaitable_t<>&>
auto run_future_blocking(std::move_only_function<asio::awaitable<T>()> make, Token&& token = asio::use_awaitable) {
  return run_blocking([make = std::move(make)]() mutable { return task_detail::run_awaitable_here<T>(std::move(make)); },
                      std::forward<Token>(token));
}

// A blocking job that drives the awaitable `make` gives on its pool thread's
// own event loop, where every run_blocking job the awaitable starts (the
// local storage's file operations among them) runs on that same thread, so
// a sequence of file steps costs no further hand-off. Such jobs run one
// after another: the awaitable must not start two that wait for each other.
template <typename T>
std::move_only_function<T()> inline_job(std::move_only_function<asio::awaitable<T>()> make) {
  return [make = std::move(make)]() mutable {
    struct Scope {
      bool outer = std::exchange(task_detail::t_jobs_inline, true);
      ~Scope() { task_detail::t_jobs_inline = outer; }
    } scope;
    return task_detail::run_awaitable_here<T>(std::move(make));
  };
}

// Runs an inline_job: the whole awaitable on one pool thread, one hand-off.
template <typename T, typename Token = const asio::use_awaitable_t<>&>
auto run_blocking_inline(std::move_only_function<asio::awaitable<T>()> make, Token&& token = asio::use_awaitable) {
  return run_blocking(inline_job<T>(std::move(make)), std::forward<Token>(token));
}

// Runs every job at once, each on a pool thread of its own, and completes
// when the last has ended, with the outcomes in the jobs' order.
template <typename F, typename Token = const asio::use_awaitable_t<>&>
auto run_blocking_all(std::vector<F> jobs, Token&& token = asio::use_awaitable) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a blocking job returns a value");
  return asio::async_initiate<Token, void(std::vector<Joined<T>>)>(
      [](auto handler, std::vector<F> js) {
        using H = std::decay_t<decltype(handler)>;
        if (js.empty()) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable { h(std::vector<Joined<T>>{}); });
          return;
        }
        auto all = std::make_shared<task_detail::AllJobs<T, H>>(js.size(), std::move(handler));
        for (size_t i = 0; i < js.size(); ++i)
          blocking_pool().submit(std::make_unique<task_detail::AllJob<T, H>>(all, i, std::move(js[i])));
      },
      token, std::move(jobs));
}

// `items` in order, cut into about one share a core for run_blocking_all,
// none smaller than `min_share` (a share must outweigh starting its job).
template <typename T>
std::vector<std::vector<T>> split_into_shares(std::vector<T> items, size_t min_share) {
  const size_t cores = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 16));
  const size_t per = std::max<size_t>({min_share, 1, (items.size() + cores - 1) / cores});
  std::vector<std::vector<T>> shares;
  for (size_t start = 0; start < items.size(); start += per) {
    const size_t end = std::min(items.size(), start + per);
    shares.emplace_back(std::make_move_iterator(items.begin() + static_cast<long>(start)),
                        std::make_move_iterator(items.begin() + static_cast<long>(end)));
  }
  return shares;
}

// Drives `aw` to completion on a private event loop of the calling thread.
// For start-up code and tests only, never on a thread that drives tasks.
// An exception from the awaitable propagates.
// The outcome is handed over on this same thread, so nothing waits on a
// futex (as std::future's would).
template <typename T>
T block_on(asio::awaitable<T> aw) {
  SpawnOutcome<T> outcome;
  asio::io_context ctx(1);
  asio::co_spawn(ctx, std::move(aw), outcome.handler());
  ctx.run();
  outcome.done.wait();  // at once: run() returned because the task ended
  return outcome.take();
}

namespace task_detail {
template <typename T>
T run_awaitable_here(std::move_only_function<asio::awaitable<T>()> make) {
  // Exceptions propagate to the enclosing job, which reports JoinFailure.
  return block_on(make());
}
}  // namespace task_detail

}  // namespace zuvo
