// Tests of the fair semaphore and the quiesce lock.
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/singleton_quiesce.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;

// Checks a semaphore that grants permits in arrival order, the quiesce lock built on it, and an
// asynchronous mutex. Shared users take one permit and an exclusive user takes the full count, so
// the two kinds cannot hold the lock together. Permits travel in guards and return through
// release() or when the guard is destroyed. This test works on the lock behind quiesce_lock() and
// must hand back what it takes; the later semaphore tests create their own.
TEST(StorageQuiesceLock, PermitCountAndSharedHolders) {
  EXPECT_EQ(kQuiescePermits, (1u << 29) - 1);
  EXPECT_EQ(quiesce_lock()->capacity(), kQuiescePermits);
  auto a = test::run(quiesce_shared());
  auto b = test::run(quiesce_shared());
  EXPECT_EQ(quiesce_lock()->available(), kQuiescePermits - 2);
  a.release();
  { QuiesceGuard moved = std::move(b); }
  // Both ways back are covered: an explicit release, and the end of the scope of a guard that was
  // moved. The moved-from guard must not return its permit twice.
  EXPECT_EQ(quiesce_lock()->available(), kQuiescePermits);
}

TEST(StorageQuiesceLock, ArrivalOrderHoldsBackLaterSharedRequests) {
  auto sem = FairSemaphore::create(kQuiescePermits);
  asio::io_context ctx;
  std::vector<std::string> order;
  auto held = sem->try_acquire(1);  // a long write
  std::optional<SemaphoreGuard> exclusive, late_shared;
  auto settle = [&] {
    // Once poll() runs out of work the context counts as stopped, and later polls would do nothing
    // without a restart.
    ctx.restart();
    ctx.poll();
  };
  sem->acquire(kQuiescePermits, asio::bind_executor(ctx, [&](SemaphoreGuard g) {
    order.push_back("exclusive");
    exclusive.emplace(std::move(g));
  }));
  sem->acquire(1, asio::bind_executor(ctx, [&](SemaphoreGuard g) {
    order.push_back("shared");
    late_shared.emplace(std::move(g));
  }));
  settle();
  EXPECT_TRUE(order.empty());  // the exclusive request waits for the held permit
  // kQuiescePermits - 1 permits are free here, so the refusal comes from the queue and not from a
  // shortage.
  EXPECT_FALSE(sem->try_acquire(1));  // and a newcomer cannot jump the queue
  held.release();
  settle();
  EXPECT_EQ(order, std::vector<std::string>{"exclusive"});
  // Destroying the guard returns the full count, which lets the waiting shared request through on
  // the next poll.
  exclusive.reset();
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"exclusive", "shared"}));
  late_shared.reset();
  EXPECT_EQ(sem->available(), kQuiescePermits);
}

TEST(StorageQuiesceLock, GuardDroppedOnAnotherThreadReleases) {
  auto sem = FairSemaphore::create(kQuiescePermits);
  auto g = sem->try_acquire(kQuiescePermits);
  ASSERT_TRUE(g);
  std::atomic<bool> got{false};
  asio::thread_pool waiters(1);
  sem->acquire(1, asio::bind_executor(waiters, [&](SemaphoreGuard) { got = true; }));
  // The guard is moved into the thread, so the release happens away from the thread that acquired
  // it.
  std::thread([g = std::move(g)]() mutable { g.release(); }).join();
  // Waits for the pool to finish its work, so the handler has run before got is read.
  waiters.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem->available(), kQuiescePermits);
}

// 40 of the 400 tasks ask for the full count and the rest for one permit.
TEST(StorageQuiesceLock, ManyThreadsSharedAndExclusiveNeverOverlap) {
  auto sem = FairSemaphore::create(kQuiescePermits);
  asio::thread_pool pool(8);
  std::atomic<int> shared_in{0}, exclusive_in{0}, violations{0}, done{0};
  std::vector<int> grants;
  std::mutex grants_mu;
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(pool, [&, i]() -> asio::awaitable<void> {
      const bool exclusive = i % 10 == 0;
      auto g = co_await sem->acquire(exclusive ? kQuiescePermits : 1);
      if (exclusive) {
        // Each side raises its own counter before reading the other one, so if two tasks overlap,
        // at least one of them notices.
        if (exclusive_in.fetch_add(1) != 0 || shared_in.load() != 0) ++violations;
      } else {
        shared_in.fetch_add(1);
        if (exclusive_in.load() != 0) ++violations;
      }
      {
        std::lock_guard lock(grants_mu);
        grants.push_back(i);
      }
      // Keeps the permit across a suspension, which gives the other tasks time to overlap if the
      // lock let them.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      // The counters go down while g is still held. Doing it after the release would let the next
      // holder see a stale count.
      if (exclusive) {
        exclusive_in.fetch_sub(1);
      } else {
        shared_in.fetch_sub(1);
      }
      ++done;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(sem->available(), kQuiescePermits);
  EXPECT_EQ(sem->waiting(), 0u);
}

TEST(StorageQuiesceLock, FifoUnderContention) {
  // Requests queued behind an exclusive holder are granted in arrival order.
  auto sem = FairSemaphore::create(4);
  // Takes the four permits first so that the seven requests below have to queue.
  auto all = sem->try_acquire(4);
  asio::io_context ctx;
  std::vector<int> order;
  std::vector<SemaphoreGuard> keep;
  const uint32_t sizes[] = {1, 4, 2, 2, 1, 3, 1};
  for (int i = 0; i < 7; ++i) {
    sem->acquire(sizes[i], asio::bind_executor(ctx, [&, i](SemaphoreGuard g) {
      order.push_back(i);
      keep.push_back(std::move(g));
    }));
  }
  // Destroys the kept guards first, then polls, so the handlers woken by that release put their
  // new guards into an empty vector.
  auto release_kept_and_settle = [&] {
    { auto k = std::move(keep); }
    keep.clear();
    ctx.restart();
    ctx.poll();
  };
  all.release();  // 0 fits, 1 (4 permits) does not: FIFO stops there
  ctx.poll();
  // Three permits are free, enough for request 2, but it has to wait behind request 1.
  EXPECT_EQ(order, std::vector<int>{0});
  release_kept_and_settle();  // releases 0 -> 1 gets all four
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  release_kept_and_settle();  // releases 1 -> 2, 3 (2+2)
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  release_kept_and_settle();  // -> 4, 5 (1+3); 6 waits
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  release_kept_and_settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  keep.clear();
  EXPECT_EQ(sem->available(), 4u);
}

TEST(StorageAsyncMutex, SerialisesCriticalSections) {
  AsyncMutex mu;
  asio::thread_pool pool(8);
  // A plain int on purpose: 1000 increments from eight threads add up only if the mutex both
  // excludes and makes earlier writes visible.
  int counter = 0;  // guarded only by mu
  std::atomic<int> inside{0}, overlaps{0};
  for (int i = 0; i < 1000; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto g = co_await mu.lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++counter;
      inside.fetch_sub(1);
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(counter, 1000);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace zuvo
