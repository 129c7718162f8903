// Tests of the blocking-task runner.
#include <gtest/gtest.h>
#include <sched.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/task.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;

std::mutex g_panics_mu;
std::vector<std::string> g_panics;
void capture_panic(std::string_view m) {
  std::lock_guard lock(g_panics_mu);
  g_panics.emplace_back(m);
}

class StorageBlockingRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_panics_mu);
    g_panics.clear();
    set_panic_hook(capture_panic);
  }
  void TearDown() override { set_panic_hook(nullptr); }
};

TEST_F(StorageBlockingRunner, JobValueAndJobErrorPassThrough) {
  auto ok = test::run(run_blocking([] { return 41 + 1; }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // An error value returned by the job is not a join failure.
  auto err = test::run(run_blocking([]() -> Result<int, std::string> { return std::unexpected("disk"); }));
  ASSERT_TRUE(err);
  ASSERT_FALSE(*err);
  EXPECT_EQ(err->error(), "disk");
}

TEST_F(StorageBlockingRunner, ThrowingJobIsJoinFailureAndLeavesCrashRecord) {
  auto r = test::run(run_blocking([]() -> int { throw std::runtime_error("boom in job"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JoinFailure{});
  std::lock_guard lock(g_panics_mu);
  ASSERT_EQ(g_panics.size(), 1u);
  EXPECT_NE(g_panics[0].find("boom in job"), std::string::npos);
}

TEST_F(StorageBlockingRunner, JobsRunOffTheCallingThreadAndMoveOnlyInputs) {
  auto caller = std::this_thread::get_id();
  auto owned = std::make_unique<int>(7);
  auto r = test::run(run_blocking([p = std::move(owned), caller] {
    return std::make_pair(*p, std::this_thread::get_id() != caller);
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 7);
  EXPECT_TRUE(r->second);
}

TEST_F(StorageBlockingRunner, ManyConcurrentJobsFromManyTasks) {
  asio::io_context ctx;
  std::atomic<int> sum{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      auto job = [i] {
        std::this_thread::sleep_for(1ms);
        return i;
      };
      auto r = co_await run_blocking(std::move(job));
      if (r) sum += *r;
    }, asio::detached);
  }
  ctx.run();
  EXPECT_EQ(sum.load(), 199 * 200 / 2);
}

TEST_F(StorageBlockingRunner, StartedJobCompletesWhenNobodyWaits) {
  test::TempDir dir;
  auto target = dir / "landed";
  std::atomic<bool> started{false}, resumed{false};
  asio::io_context ctx;  // outlives the pool below, as the runtime must
  BlockingPool pool(2);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto job = [&, target] {
      started = true;
      std::this_thread::sleep_for(50ms);
      test::put_file(target, "written");
      return 0;
    };
    (void)co_await run_blocking_on(pool, std::move(job));
    resumed = true;
  }, asio::detached);
  ctx.run_for(10ms);
  while (!started) std::this_thread::yield();
  ctx.stop();  // the awaiting task will never run again
  pool.shutdown();  // waits for the started job
  EXPECT_EQ(test::get_file(target), "written");
  EXPECT_FALSE(resumed);
}

TEST_F(StorageBlockingRunner, ShutdownFailsJobsThatDidNotStart) {
  BlockingPool pool(1);
  asio::io_context ctx;
  std::atomic<bool> release{false}, started{false};
  std::vector<std::optional<Joined<int>>> outcomes(5);
  for (int i = 0; i < 5; ++i) {
    run_blocking_on(pool, [&, i] {
      if (i == 0) {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
      }
      return i;
    }, asio::bind_executor(ctx, [&, i](Joined<int> r) { outcomes[i] = r; }));
  }
  while (!started) std::this_thread::yield();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  pool.shutdown();  // waits for the running job; cancels the queued ones
  stopper.join();
  // Submitting after shutdown fails at once.
  run_blocking_on(pool, [] { return 9; }, asio::bind_executor(ctx, [&](Joined<int> r) { outcomes.push_back(r); }));
  ctx.run();
  ASSERT_TRUE(outcomes[0] && *outcomes[0]);
  EXPECT_EQ(**outcomes[0], 0);
  for (size_t i = 1; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i]) << i;
    EXPECT_FALSE(*outcomes[i]) << i;
  }
}

TEST_F(StorageBlockingRunner, FutureRunsOnPoolThreadAndAwaitsNestedJobs) {
  auto caller = std::this_thread::get_id();
  auto r = test::run(run_future_blocking<int>([caller]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
    auto inner = co_await run_blocking([] { return 20; });
    co_return (inner ? *inner : 0) + (std::this_thread::get_id() != caller ? 1 : 0);
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 21);
  auto failed = test::run(run_future_blocking<int>([]() -> asio::awaitable<int> {
    throw std::runtime_error("future failed");
    co_return 0;
  }));
  EXPECT_FALSE(failed);
}

// A job counts as under way from its submission until it has ended, and the
// work it hands on (held back until it ends, or queued as it runs) counts
// before it ends: a pool that answers none has nothing of it left to run.
TEST_F(StorageBlockingRunner, AJobCountsUntilItAndWhatItHandsOnHaveEnded) {
  struct Step final : PoolJob {
    BlockingPool& pool;
    std::atomic<bool>& release;
    std::atomic<int>& ended;
    int hands_on;  // further steps it queues, one held back and one at once
    Step(BlockingPool& p, std::atomic<bool>& r, std::atomic<int>& e, int n)
        : pool(p), release(r), ended(e), hands_on(n) {}
    void run() noexcept override {
      while (!release) std::this_thread::sleep_for(1ms);
      if (hands_on > 0) {
        submit_after_this_job(pool, std::make_unique<Step>(pool, release, ended, hands_on - 1));
        pool.submit(std::make_unique<Step>(pool, release, ended, 0));
      }
    }
    void cancel() noexcept override {}
    ~Step() override {
      // The end of a job is its destruction too: a slow one still counts.
      std::this_thread::sleep_for(20ms);
      ++ended;
    }
  };
  BlockingPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  EXPECT_EQ(pool.jobs_under_way(), 0u);
  pool.submit(std::make_unique<Step>(pool, release, ended, 2));
  pool.submit(std::make_unique<Step>(pool, release, ended, 0));  // queued behind it: one thread
  EXPECT_EQ(pool.jobs_under_way(), 2u);
  EXPECT_EQ(pool.jobs_taken(), 2u);
  release = true;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  int ended_at_none = -1;
  while (std::chrono::steady_clock::now() < give_up) {
    if (pool.jobs_under_way() == 0) {
      ended_at_none = ended.load();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Two steps, the first handing on two, the first of those two more: all
  // had ended once none was under way.
  EXPECT_EQ(ended_at_none, 6);
  EXPECT_EQ(pool.jobs_taken(), 6u);

  // Jobs cancelled by the shutdown count no more.
  release = false;
  pool.submit(std::make_unique<Step>(pool, release, ended, 0));
  pool.submit(std::make_unique<Step>(pool, release, ended, 0));
  std::thread stopper([&] {
    while (pool.jobs_under_way() < 2) std::this_thread::sleep_for(1ms);
    release = true;
  });
  pool.shutdown();
  stopper.join();
  EXPECT_EQ(pool.jobs_under_way(), 0u);
}

// The process pools answer none only once a job of one that handed work to
// the other has ended and that work too.
TEST_F(StorageBlockingRunner, TheProcessPoolsCountWorkHandedFromOneToTheOther) {
  struct Handed final : PoolJob {
    std::atomic<bool>& release;
    std::atomic<bool>& done;
    Handed(std::atomic<bool>& r, std::atomic<bool>& d) : release(r), done(d) {}
    void run() noexcept override {
      while (!release) std::this_thread::sleep_for(1ms);
      done = true;
    }
    void cancel() noexcept override {}
  };
  struct Hands final : PoolJob {
    std::atomic<bool>& release;
    std::atomic<bool>& done;
    Hands(std::atomic<bool>& r, std::atomic<bool>& d) : release(r), done(d) {}
    void run() noexcept override { blocking_pool().submit(std::make_unique<Handed>(release, done)); }
    void cancel() noexcept override {}
  };
  std::atomic<bool> release{false}, done{false};
  background_pool().submit(std::make_unique<Hands>(release, done));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // The background job ends at once; what it handed on holds the count.
  while (background_pool().jobs_under_way() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(process_pool_jobs_under_way(), 0u);
  release = true;
  while (process_pool_jobs_under_way() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(process_pool_jobs_under_way(), 0u);
  EXPECT_TRUE(done);
}

// A background worker runs its job as batch work, so that waking it never
// holds up the thread that woke it.
TEST_F(StorageBlockingRunner, BackgroundWorkersRunAsBatchWork) {
  struct Probe final : PoolJob {
    std::promise<std::pair<std::thread::id, int>>* ran;
    explicit Probe(std::promise<std::pair<std::thread::id, int>>* r) : ran(r) {}
    void run() noexcept override { ran->set_value({std::this_thread::get_id(), ::sched_getscheduler(0)}); }
    void cancel() noexcept override {}
  };
  std::promise<std::pair<std::thread::id, int>> ran;
  auto got = ran.get_future();
  background_pool().submit(std::make_unique<Probe>(&ran));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto [thread, policy] = got.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(policy, SCHED_BATCH);
}

}  // namespace
}  // namespace zuvo
