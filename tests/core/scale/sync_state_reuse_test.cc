// Tests of the sync-state load that answers the copy it decoded last while
// the file's identity stays put.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/plugins/sync/state/sync_state.h"
#include "core/support/faulty_io.h"
#include "core/storage/storage_test_util.h"

namespace zuvo {
namespace {

using test_support::FaultyIo;
using test::get_file;
using test::put_file;
using test::run;
using test::TempDir;

// The file's text for a cursor of three digits, with one blob known.
std::string state_text(int cursor) {
  sync::SyncState s;
  s.cursor = uint64_t(cursor);
  s.blobs["00112233445566778899aabbccddeeff"] = sync::BlobSyncState{std::string(48, 'a'), {}, 3};
  return sync::encode_sync_state(s);
}

uint64_t cursor_of(VaultIo& io, const TempDir& dir) {
  auto s = run(sync::load_sync_state(io, dir.path()));
  EXPECT_TRUE(s);
  return s ? s->cursor : ~uint64_t(0);
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

TEST(SyncStateReuse, ALoadSeesEveryChangeOfTheFile) {
  TempDir dir;
  const Path file = dir / "sync-state.json";
  put_file(file, state_text(100));
  settle();
  LocalVaultIo io;
  EXPECT_EQ(cursor_of(io, dir), 100u);
  EXPECT_EQ(cursor_of(io, dir), 100u);

  // Rewritten in place, same size, its mtime put back.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::string text = get_file(file);
    const auto at = text.find("100");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 3, "200");
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    ::close(fd);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(cursor_of(io, dir), 200u);

  // Written by this process, then replaced by another program's rename.
  settle();
  sync::SyncState mine;
  mine.cursor = 300;
  ASSERT_TRUE(run(sync::write_sync_state(io, dir.path(), mine)));
  EXPECT_EQ(cursor_of(io, dir), 300u);
  put_file(dir / "incoming", state_text(400));
  std::filesystem::rename(dir / "incoming", file);
  EXPECT_EQ(cursor_of(io, dir), 400u);
  settle();
  EXPECT_EQ(cursor_of(io, dir), 400u);
  std::filesystem::remove(file);
  EXPECT_EQ(cursor_of(io, dir), 0u);
}

// The file this process wrote last, under the identity the write left,
// loads without being read, in the tick of the write too; any other write
// of the file (another program's rename) is read at once.
TEST(SyncStateReuse, WhatThisProcessWroteLoadsUnreadUntilTheFileChanges) {
  TempDir dir;
  FaultyIo io;
  io.real_identities = true;
  sync::SyncState mine;
  mine.cursor = 700;
  ASSERT_TRUE(run(sync::write_sync_state(io, dir.path(), mine)));
  io.reads = 0;
  EXPECT_EQ(cursor_of(io, dir), 700u);
  EXPECT_EQ(io.reads.load(), 0);
  put_file(dir / "incoming", state_text(800));
  std::filesystem::rename(dir / "incoming", dir / "sync-state.json");
  EXPECT_EQ(cursor_of(io, dir), 800u);
  EXPECT_EQ(io.reads.load(), 1);
}

TEST(SyncStateReuse, OnlyAnIdentityTakenPastTheTickOfItsChangeIsTrusted) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t changed_at = 1'700'000'000 * kSecond + 5;
  struct Case {
    const char* what;
    int64_t seen_after_change;
    uint64_t second_load;  // after a rewrite the identity does not show
    int second_reads;
  };
  const Case cases[] = {
      {"identified in the tick of its change", 0, 600, 1},
      {"identified well after its change", kSecond, 500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir / "sync-state.json", state_text(500));
    FaultyIo io;
    io.fixed_identity = FileIdentity{1, 42, 100, changed_at, changed_at, changed_at + c.seen_after_change};
    EXPECT_EQ(cursor_of(io, dir), 500u);
    put_file(dir / "sync-state.json", state_text(600));
    io.reads = 0;
    EXPECT_EQ(cursor_of(io, dir), c.second_load);
    EXPECT_EQ(io.reads.load(), c.second_reads);
  }
}

}  // namespace
}  // namespace zuvo
