// Work handed to an event loop from other threads through its doorbell, and
// the blocking pool's hand-offs: everything runs once, on the loop thread,
// in each sender's order, also when the loop sleeps between rings; pool
// answers resume their task on its loop; idle workers are reused and let go.
#include "core/loop_doorbell.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/one_shot.h"
#include "core/task.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;

// A loop of its own thread with a doorbell.
struct RungLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  LoopDoorbell bell{io};
  std::thread thread{[this] { io.run(); }};
  ~RungLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  // Waits until everything rung in before has run.
  void settle() {
    OneShotSignal done;
    bell.post([&] { done.post(); });
    done.wait();
  }
};

TEST(LoopDoorbell, WorkFromManyThreadsRunsOnceOnTheLoopInEachSendersOrder) {
  RungLoop loop;
  constexpr int kSenders = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kSenders);  // touched by the loop thread only
  int off_loop = 0;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i)
        loop.bell.post([&, s, i] {
          if (std::this_thread::get_id() != loop.thread.get_id()) ++off_loop;
          seen[s].push_back(i);
        });
    });
  for (auto& t : senders) t.join();
  loop.settle();
  EXPECT_EQ(off_loop, 0);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(seen[s].size(), size_t{kEach}) << s;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[s][i], i) << "sender " << s;
  }
}

TEST(LoopDoorbell, EachRingWakesASleepingLoop) {
  // One piece of work at a time, the loop asleep in between (a ring lost
  // between two waits would hang here).
  RungLoop loop;
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 0) std::this_thread::sleep_for(5ms);
    loop.settle();
  }
  // Work that rings again from the loop itself also runs.
  OneShotSignal done;
  loop.bell.post([&] { loop.bell.post([&] { done.post(); }); });
  done.wait();
}

TEST(LoopDoorbell, OnlyAPostIntoAnEmptyListRings) {
  RungLoop loop;
  OneShotSignal started, release;
  EXPECT_TRUE(loop.bell.post([&] {
    started.post();
    release.wait();
  }));
  started.wait();  // the loop has taken the list and is busy
  std::vector<int> ran;
  EXPECT_TRUE(loop.bell.post([&] { ran.push_back(1); }));
  EXPECT_FALSE(loop.bell.post([&] { ran.push_back(2); }));  // waits behind the first: no ring
  release.post();
  loop.settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

asio::awaitable<int> awaits_the_pool(std::thread::id loop_thread, int* off_loop) {
  int sum = 0;
  for (int i = 0; i < 100; ++i) {
    auto job = [i] { return i; };
    auto r = co_await run_blocking(std::move(job));
    if (std::this_thread::get_id() != loop_thread) ++*off_loop;
    sum += r ? *r : -1000;
  }
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back([i] { return 1000 * i; });
  auto all = co_await run_blocking_all(std::move(jobs));
  if (std::this_thread::get_id() != loop_thread) ++*off_loop;
  for (auto& r : all) sum += r ? *r : -1000;
  co_return sum;
}

TEST(LoopDoorbell, PoolAnswersResumeTheirTaskOnItsLoop) {
  RungLoop loop;
  int off_loop = 0;
  SpawnOutcome<int> out;
  loop.bell.post([&] { asio::co_spawn(loop.io, awaits_the_pool(loop.thread.get_id(), &off_loop), out.handler()); });
  out.done.wait();
  EXPECT_EQ(out.take(), 4950 + 28000);
  EXPECT_EQ(off_loop, 0);
}

TEST(BlockingPoolHandOff, IdleWorkersTakeTheNextJobAndStopAtShutdown) {
  BlockingPool pool(8);
  // One job after another, each handed to a worker that went idle.
  for (int i = 0; i < 50; ++i) {
    OneShotSignal ran;
    int value = 0;
    pool.submit(std::make_unique<task_detail::CompletionJob<int, std::function<void(Joined<int>)>>>(
        [i] { return i; }, std::function<void(Joined<int>)>([&](Joined<int> r) {
          value = r ? *r : -1;
          ran.post();
        })));
    ran.wait();
    EXPECT_EQ(value, i);
  }
  // Three jobs at once need three workers, idle afterwards; shutdown stops
  // every idle worker.
  std::atomic<int> running{0};
  std::vector<OneShotSignal> ended(3);
  for (auto& e : ended)
    pool.submit(std::make_unique<task_detail::CompletionJob<int, std::function<void(Joined<int>)>>>(
        [&] {
          ++running;
          while (running < 3) std::this_thread::yield();
          return 0;
        },
        std::function<void(Joined<int>)>([&e](Joined<int>) { e.post(); })));
  for (auto& e : ended) e.wait();
  EXPECT_GE(pool.thread_count(), 3u);
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Work a blocking job hands on with submit_after_this_job starts only once
// the job has answered (waking a worker is then not on the answer's way);
// submit_held_jobs lets it go earlier, and off the pool it is queued at once.
TEST(BlockingPoolHandOff, WorkAJobHandsOnStartsOnceTheJobHasAnswered) {
  struct Flag final : PoolJob {
    OneShotSignal* ran;
    explicit Flag(OneShotSignal* r) : ran(r) {}
    void run() noexcept override { ran->post(); }
    void cancel() noexcept override {}
  };
  using Job = task_detail::CompletionJob<int, std::function<void(Joined<int>)>>;
  BlockingPool pool(2), later(2);
  OneShotSignal held, answered;
  bool ran_during_job = true;
  pool.submit(std::make_unique<Job>(
      [&] {
        submit_after_this_job(later, std::make_unique<Flag>(&held));
        ran_during_job = held.wait_for(300ms);
        return 0;
      },
      std::function<void(Joined<int>)>([&](Joined<int>) { answered.post(); })));
  answered.wait();
  EXPECT_FALSE(ran_during_job);
  EXPECT_TRUE(held.wait_for(10s));

  OneShotSignal early, early_answered;
  bool released = false;
  pool.submit(std::make_unique<Job>(
      [&] {
        submit_after_this_job(later, std::make_unique<Flag>(&early));
        submit_held_jobs();
        released = early.wait_for(10s);
        return 0;
      },
      std::function<void(Joined<int>)>([&](Joined<int>) { early_answered.post(); })));
  early_answered.wait();
  EXPECT_TRUE(released);

  OneShotSignal now;
  submit_after_this_job(later, std::make_unique<Flag>(&now));
  EXPECT_TRUE(now.wait_for(10s));
}

}  // namespace
}  // namespace zuvo
