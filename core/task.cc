// Runs blocking work on a thread pool and lets a coroutine await it.
#include "core/task.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/one_shot.h"
#include "core/thread_stack.h"

namespace zuvo {

namespace {

std::atomic<PanicHook> g_panic_hook{nullptr};

void default_panic_hook(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
}

constexpr auto kIdleTimeout = std::chrono::seconds(10);

}  // namespace

void set_panic_hook(PanicHook hook) noexcept { g_panic_hook.store(hook); }

void report_panic(std::string_view message) noexcept {
  PanicHook hook = g_panic_hook.load();
  (hook ? hook : default_panic_hook)(message);
}

// An idle worker waits on a signal of its own, and a job goes straight to
// it: the hand-off costs one futex wait and one wake, and the worker starts
// the job without taking the pool's lock again.
struct IdleWorker {
  OneShotSignal signal;
  std::unique_ptr<PoolJob> job;  // set before the signal; none means stop
};

struct BlockingPool::State {
  std::mutex mu;
  BlockingPool::Workers workers = BlockingPool::Workers::Normal;
  std::condition_variable done_cv;
  std::deque<std::unique_ptr<PoolJob>> queue;  // only while no worker is idle
  std::vector<IdleWorker*> idle;               // the last to go idle first
  size_t max_threads = 0;
  size_t threads = 0;
  size_t under_way = 0;  // jobs queued, handed to a worker, or running
  uint64_t taken = 0;
  // Raised by discard_worker_stacks; a worker that has not seen the latest
  // value drops its stack before it next waits.
  uint64_t stack_epoch = 0;
  bool stopping = false;
};

namespace {

struct HeldJob {
  BlockingPool* pool;
  std::unique_ptr<PoolJob> job;
};
// The jobs held back by the job a pool worker runs; none off the pool.
thread_local std::vector<HeldJob>* t_held = nullptr;
// Set when the job this thread runs rang a loop's doorbell.
thread_local bool t_rang_a_loop = false;

void submit_held(std::vector<HeldJob>& held) {
  // Taken out first: a submission may run a job here that holds more.
  std::vector<HeldJob> now;
  now.swap(held);
  for (auto& h : now) h.pool->submit(std::move(h.job));
}

void run_job(PoolJob& job, std::vector<HeldJob>& held) {
  t_rang_a_loop = false;
  job.run();
  // The loop this job's answer woke is most often put on this thread's CPU,
  // behind it: it runs first, and the held jobs' wake-ups and this thread's
  // way back to idle no longer delay the answer.
  if (std::exchange(t_rang_a_loop, false)) std::this_thread::yield();
  submit_held(held);
}

void worker_loop(std::shared_ptr<BlockingPool::State> st) {
  if (st->workers == BlockingPool::Workers::Background) {
    // Best effort: a kernel that refuses leaves a normal worker.
    const sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
  }
  std::vector<HeldJob> held;
  t_held = &held;
  std::unique_lock lock(st->mu);
  uint64_t discarded = st->stack_epoch;
  for (;;) {
    if (!st->queue.empty()) {
      auto job = std::move(st->queue.front());
      st->queue.pop_front();
      lock.unlock();
      run_job(*job, held);
      job.reset();
      lock.lock();
      --st->under_way;
      continue;
    }
    if (st->stopping) break;
    if (discarded != st->stack_epoch) {
      discarded = st->stack_epoch;
      lock.unlock();
      discard_stack_below_caller();
      lock.lock();
      continue;
    }
    IdleWorker me;
    st->idle.push_back(&me);
    lock.unlock();
    if (!me.signal.wait_for(kIdleTimeout)) {
      lock.lock();
      auto it = std::find(st->idle.begin(), st->idle.end(), &me);
      if (it != st->idle.end()) {
        st->idle.erase(it);
        break;  // idle too long: the thread leaves
      }
      // Taken off the idle list just now: the signal is on its way.
      lock.unlock();
      me.signal.wait();
    }
    const bool ran = me.job != nullptr;
    if (ran) {
      run_job(*me.job, held);
      me.job.reset();
    }
    lock.lock();
    if (ran) --st->under_way;
  }
  t_held = nullptr;
  // The crypto library's state for this thread (its error queue) goes now,
  // while the thread still counts: left to the thread's exit, it can still be
  // on its way out when the program ends.
  lock.unlock();
  OPENSSL_thread_stop();
  // The C library keeps an ended thread's stack for the next thread, with
  // whatever the jobs left in it.
  discard_stack_below_caller();
  lock.lock();
  --st->threads;
  st->done_cv.notify_all();
}

}  // namespace

namespace task_detail {
void loop_rung_by_this_thread() noexcept { t_rang_a_loop = true; }
}  // namespace task_detail

BlockingPool::BlockingPool(size_t max_threads, Workers workers) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->workers = workers;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<PoolJob> job) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) {
    lock.unlock();
    job->cancel();
    return;
  }
  ++state_->under_way;
  ++state_->taken;
  if (!state_->idle.empty()) {
    IdleWorker* worker = state_->idle.back();
    state_->idle.pop_back();
    worker->job = std::move(job);
    // Woken after the lock is let go, so that the worker does not wake only
    // to wait for it.
    lock.unlock();
    worker->signal.post();
    return;
  }
  state_->queue.push_back(std::move(job));
  if (state_->threads >= state_->max_threads) return;  // a busy worker takes it next
  ++state_->threads;
  std::thread(worker_loop, state_).detach();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<PoolJob>> pending;
  std::vector<IdleWorker*> idle;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    pending.swap(state_->queue);
    idle.swap(state_->idle);
  }
  for (IdleWorker* worker : idle) worker->signal.post();  // no job: stop
  for (auto& job : pending) job->cancel();
  const size_t cancelled = pending.size();
  pending.clear();
  std::unique_lock lock(state_->mu);
  state_->under_way -= cancelled;
  state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::discard_worker_stacks() {
  std::vector<IdleWorker*> idle;
  {
    std::lock_guard lock(state_->mu);
    ++state_->stack_epoch;
    idle.swap(state_->idle);
  }
  for (IdleWorker* worker : idle) worker->signal.post();  // no job: it looks at the epoch again
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t BlockingPool::jobs_under_way() const {
  std::lock_guard lock(state_->mu);
  return state_->under_way;
}

uint64_t BlockingPool::jobs_taken() const {
  std::lock_guard lock(state_->mu);
  return state_->taken;
}

namespace {

std::atomic<BlockingPool*> g_pool{nullptr};
std::atomic<BlockingPool*> g_background_pool{nullptr};

void reset_pool_in_child() {
  // The parent's workers do not exist in the child; its state (and a mutex
  // possibly held at fork time) is abandoned.
  g_pool.store(nullptr);
  g_background_pool.store(nullptr);
}

BlockingPool& process_pool(std::atomic<BlockingPool*>& slot, size_t max_threads, BlockingPool::Workers workers) {
  static std::once_flag atfork_once;
  std::call_once(atfork_once, [] { ::pthread_atfork(nullptr, nullptr, reset_pool_in_child); });
  BlockingPool* pool = slot.load();
  if (pool) return *pool;
  static std::mutex create_mu;
  std::lock_guard lock(create_mu);
  pool = slot.load();
  if (!pool) {
    // Lives until the process ends: jobs may still run during exit.
    pool = new BlockingPool(max_threads, workers);
    slot.store(pool);
  }
  return *pool;
}

}  // namespace

void submit_after_this_job(BlockingPool& pool, std::unique_ptr<PoolJob> job) {
  if (t_held) {
    t_held->push_back({&pool, std::move(job)});
    return;
  }
  pool.submit(std::move(job));
}

void submit_held_jobs() {
  if (t_held) submit_held(*t_held);
}

BlockingPool& blocking_pool() { return process_pool(g_pool, 512, BlockingPool::Workers::Normal); }

BlockingPool& background_pool() {
  static const size_t threads = std::max(2u, std::thread::hardware_concurrency());
  return process_pool(g_background_pool, threads, BlockingPool::Workers::Background);
}

size_t process_pool_jobs_under_way() {
  BlockingPool& blocking = blocking_pool();
  BlockingPool& background = background_pool();
  const uint64_t blocking_taken = blocking.jobs_taken(), background_taken = background.jobs_taken();
  const size_t under_way = blocking.jobs_under_way() + background.jobs_under_way();
  if (under_way > 0) return under_way;
  // Empty at both looks, and nothing came in since the first: no job of
  // one pool handed work to the other between them.
  return blocking.jobs_taken() - blocking_taken + background.jobs_taken() - background_taken;
}

void discard_process_pool_stacks() {
  for (auto* slot : {&g_pool, &g_background_pool})
    if (BlockingPool* pool = slot->load()) pool->discard_worker_stacks();
}

}  // namespace zuvo
