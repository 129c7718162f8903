// Queue files: one lock per vault around every read-modify-write, and a
// queue that does not read is never rewritten from empty.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "core/plugins/sync/state/queue_files.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"

namespace zuvo::sync {
namespace {

using test_support::run;
using Lines = std::vector<std::string>;

// One id a line; a line of anything but lowercase letters does not read.
std::optional<Lines> decode(ByteView b) {
  // An id counts only once its newline arrives, so empty input gives an empty list, not a refusal.
  Lines out;
  std::string line;
  for (uint8_t c : b) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else if (c >= 'a' && c <= 'z') {
      line.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  // Text after the last newline is a cut-off id: "alpha\nbe" is refused whole instead of yielding
  // just "alpha".
  if (!line.empty()) return std::nullopt;
  return out;
}
// Ends each id with the newline decode insists on, so lists of lowercase ids survive the round
// trip; an empty list becomes zero bytes.
Bytes encode(const Lines& lines) {
  Bytes out;
  for (const auto& l : lines) {
    out.insert(out.end(), l.begin(), l.end());
    out.push_back('\n');
  }
  return out;
}

class QueueFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("queues-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The id is taken by value so the coroutine frame owns it: the test's loop variable is gone
  // before ctx.run() starts the work.
  asio::awaitable<Result<Lines, QueueError>> add(std::string id) {
    std::function<std::optional<Lines>(ByteView)> read = decode;
    std::function<bool(Lines&)> change = [id](Lines& q) {
      q.push_back(id);
      return true;
    };
    std::function<Bytes(const Lines&)> write = encode;
    auto updated = co_await update_queue_file<Lines>(io_, root_, root_ / "pending-tombstones", read, change, write);
    co_return updated;
  }
  Path root_;
  test_support::FaultyIo io_;
};

TEST_F(QueueFiles, ConcurrentWritersKeepEveryEntry) {
  asio::io_context ctx;
  // All four writers share one context and may interleave wherever they suspend. Without the lock,
  // two could read the same old list and the later write would lose the other's id.
  for (std::string id : {"alpha", "beta", "gamma", "delta"})
    asio::co_spawn(ctx, add(id), asio::detached);
  ctx.run();
  std::function<std::optional<Lines>(ByteView)> read = decode;
  auto q = run(read_queue_file<Lines>(io_, root_ / "pending-tombstones", read));
  ASSERT_TRUE(q);
  // Which writer gets the lock first is not part of the contract, so the order is removed before
  // comparing.
  std::sort(q->begin(), q->end());
  EXPECT_EQ(*q, (Lines{"alpha", "beta", "delta", "gamma"}));
  // Both spellings of the root must reach the same lock object, or writers using different ones
  // would not exclude each other.
  EXPECT_EQ(&vault_queue_lock(root_), &vault_queue_lock(root_ / ""));
}

TEST_F(QueueFiles, UnreadableQueueIsRefusedAndKept) {
  std::function<std::optional<Lines>(ByteView)> read = decode;
  // An absent file is an empty queue, unlike the file below, which exists but does not decode.
  EXPECT_EQ(*run(read_queue_file<Lines>(io_, root_ / "pending-tombstones", read)), Lines{});
  std::ofstream(root_ / "pending-tombstones") << "alpha\nBROKEN\n";
  auto added = run(add("beta"));
  ASSERT_FALSE(added);
  EXPECT_TRUE(std::holds_alternative<QueueUndecodable>(added.error()));
  std::ifstream f(root_ / "pending-tombstones");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "alpha\nBROKEN\n");
  // A failed read must surface as an error too; taken for an empty queue, it would let the write
  // replace the kept entries.
  io_.fail_read = [](const Path&) -> std::optional<IoFailureKind> { return IoFailureKind::PermissionDenied; };
  EXPECT_EQ(queue_error_name(run(add("beta")).error()), "Io(PermissionDenied)");
}

}  // namespace
}  // namespace zuvo::sync
