// The outcome of a task spawned on another thread's loop comes back through
// the one-shot signal: the value, the exception, nothing for a void task,
// and a broken promise when the loop drops the task unrun; a timed wait
// that gave up.
#include "core/one_shot.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>

#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>

namespace zuvo {
namespace {

asio::awaitable<std::string> answer(int n) { co_return "answer " + std::to_string(n); }
asio::awaitable<int> throws() {
  throw std::runtime_error("from the task");
  co_return 0;
}
asio::awaitable<void> nothing(int* ran) {
  ++*ran;
  co_return;
}

TEST(OneShotOutcome, ValuesExceptionsAndDroppedTasksCrossThreads) {
  asio::io_context loop;
  auto guard = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  for (int i = 0; i < 200; ++i) {
    SpawnOutcome<std::string> out;
    asio::co_spawn(loop, answer(i), out.handler());
    out.done.wait();
    ASSERT_EQ(out.take(), "answer " + std::to_string(i));
  }
  SpawnOutcome<int> failed;
  asio::co_spawn(loop, throws(), failed.handler());
  failed.done.wait();
  EXPECT_THROW(failed.take(), std::runtime_error);
  int ran = 0;
  SpawnOutcome<void> done;
  asio::co_spawn(loop, nothing(&ran), done.handler());
  done.done.wait();
  done.take();
  EXPECT_EQ(ran, 1);
  guard.reset();
  runner.join();

  // A loop destroyed before the task ran drops its handler.
  SpawnOutcome<std::string> dropped;
  {
    asio::io_context never_run;
    asio::co_spawn(never_run, answer(1), dropped.handler());
  }
  dropped.done.wait();
  EXPECT_THROW(dropped.take(), std::future_error);
}

TEST(OneShotSignal, TimedWaitGivesUpAndALaterPostIsStillSeen) {
  using namespace std::chrono_literals;
  OneShotSignal posted_first;
  posted_first.post();
  EXPECT_TRUE(posted_first.wait_for(0ns));

  OneShotSignal late;
  EXPECT_FALSE(late.wait_for(20ms));
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    late.post();
  });
  late.wait();  // sleeps again after the timed wait gave up
  poster.join();
  EXPECT_TRUE(late.wait_for(0ns));

  OneShotSignal in_time;
  std::thread soon([&] { in_time.post(); });
  EXPECT_TRUE(in_time.wait_for(10s));
  soon.join();
}

}  // namespace
}  // namespace zuvo
