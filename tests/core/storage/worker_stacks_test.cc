// What a pool job leaves on its worker's stack: there while the worker
// waits, gone once the pool is told to drop its workers' stacks, and gone
// when a worker leaves (the C library keeps an ended thread's stack for the
// next thread).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/task.h"

namespace zuvo {
namespace {

constexpr char kMarker[] = "qzvkxwrkrstck";

struct StackRange {
  uintptr_t low = 0, high = 0;
};

// A frame deep below the job's, filled with the marker.
[[gnu::noinline]] void leave_on_stack() {
  char frame[8 * 1024];
  for (size_t i = 0; i < sizeof frame; ++i) frame[i] = kMarker[i % (sizeof kMarker - 1)];
  asm volatile("" : : "r"(frame) : "memory");
}

class MarkingJob final : public PoolJob {
 public:
  explicit MarkingJob(std::promise<StackRange> where) : where_(std::move(where)) {}
  void run() noexcept override {
    leave_on_stack();
    StackRange range;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (::pthread_attr_getstack(&attr, &addr, &size) == 0) {
        range.low = reinterpret_cast<uintptr_t>(addr);
        range.high = range.low + size;
      }
      ::pthread_attr_destroy(&attr);
    }
    where_.set_value(range);
  }
  void cancel() noexcept override {}

 private:
  std::promise<StackRange> where_;
};

// Whether the stack holds the marker, read through the process's memory
// file (a stack no longer mapped holds nothing).
bool stack_holds_marker(const StackRange& range) {
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::vector<char> bytes(range.high - range.low);
  const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(range.low));
  ::close(mem);
  return got > 0 && memmem(bytes.data(), static_cast<size_t>(got), kMarker, sizeof kMarker - 1) != nullptr;
}

// The stack of the one worker of `pool` after it ran a marking job.
StackRange marked_worker(BlockingPool& pool) {
  std::promise<StackRange> where;
  auto found = where.get_future();
  pool.submit(std::make_unique<MarkingJob>(std::move(where)));
  return found.get();
}

TEST(StorageWorkerStacks, WhatAJobLeftOnItsWorkersStackGoesWhenAskedAndWhenTheWorkerLeaves) {
  const struct {
    const char* name;
    void (*drop)(BlockingPool&);
  } cases[] = {
      {"asked", [](BlockingPool& pool) { pool.discard_worker_stacks(); }},
      {"the worker leaves", [](BlockingPool& pool) { pool.shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingPool pool(1);
    const StackRange range = marked_worker(pool);
    ASSERT_LT(range.low, range.high);
    // The job has answered; the worker waits for the next one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.jobs_under_way() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stack_holds_marker(range)) << "the job left nothing to drop";
    c.drop(pool);
    bool held = true;
    while ((held = stack_holds_marker(range)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(held);
  }
}

// A worker told while busy drops its stack once its job has ended.
TEST(StorageWorkerStacks, AWorkerToldWhileBusyDropsItsStackAfterItsJob) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<StackRange> where;
  auto found = where.get_future();
  struct Held final : PoolJob {
    std::shared_future<void> go;
    std::unique_ptr<MarkingJob> mark;
    void run() noexcept override {
      mark->run();
      go.wait();
    }
    void cancel() noexcept override {}
  };
  auto job = std::make_unique<Held>();
  job->go = go;
  job->mark = std::make_unique<MarkingJob>(std::move(where));
  pool.submit(std::move(job));
  const StackRange range = found.get();
  ASSERT_TRUE(stack_holds_marker(range));
  pool.discard_worker_stacks();
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool held = true;
  while ((held = stack_holds_marker(range)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace zuvo
