// cancel_backup_and_wait: a free permit leaves the flag alone; a taken one
// sets it and the wait ends at the first poll that finds the permit free.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "desktop/plugins/backup/commands.h"

namespace {

using zuvo::desktop::backup::cancel_backup_and_wait;

TEST(BackupCancelWait, SetsTheFlagOnlyWhileThePermitIsTaken) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  zuvo::VaultRuntimeState state;
  auto flag = std::make_shared<std::atomic<bool>>(false);

  asio::co_spawn(io, cancel_backup_and_wait(flag, state), asio::use_future).get();
  EXPECT_FALSE(flag->load());

  auto permit = state.auth_permits.try_take();
  ASSERT_TRUE(permit);
  auto waiting = asio::co_spawn(io, cancel_backup_and_wait(flag, state), asio::use_future);
  while (!flag->load()) std::this_thread::yield();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  permit.reset();
  waiting.get();  // ends once the permit is free
  EXPECT_TRUE(flag->load());  // never reset here

  work.reset();
  loop.join();
}

}  // namespace
