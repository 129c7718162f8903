// Tests of singleton stores and their double-buffered copies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "core/double_buffer.h"
#include "core/singleton.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::put_file;
using test::run;
using test::TempDir;
using test::to_bytes;

// Exercises loading, updating and pruning of small single-value stores, on a real temporary
// directory and on an in-memory storage with scripted failures. A load asks the storage for
// candidate copies of a path and takes the first that decodes; otherwise it ends as absent,
// undecodable or failed I/O. An update loads, changes and writes under a lock. Double-buffered
// stores also have two slot files that start with a generation number, and pruning removes the
// older one. The integer decoder has two distinct errors, which lets a test tell whose error was
// kept.
enum class DecodeErr { Empty, NotNumber };

// Accepts decimal digits alone, without sign or spaces. "123" builds up as 1, 12, 123, while "x1"
// fails on its first byte.
Result<int, DecodeErr> decode_int(ByteView b) {
  if (b.empty()) return std::unexpected(DecodeErr::Empty);
  int v = 0;
  for (uint8_t c : b) {
    if (c < '0' || c > '9') return std::unexpected(DecodeErr::NotNumber);
    v = v * 10 + (c - '0');
  }
  return v;
}

// A storage whose files have any number of candidates and whose failures
// can be chosen per path; records removals.
class ScriptedIo : public VaultIo {
 public:
  // What candidates() returns, in order. It is separate from files, so a double-buffer test has to
  // put the main store here and the slots there.
  std::map<std::string, std::vector<Bytes>> copies;
  std::map<std::string, Bytes> files;
  // Consulted by read() and candidates(), and by read_prefix() through read(). Writes and removals
  // ignore it.
  std::map<std::string, IoFailureKind> failing;
  // Logs each removal request in call order, whether or not the file existed.
  std::vector<std::string> removed;

  asio::awaitable<IoResult<Bytes>> read(Path p) override {
    // Checked before the lookup, so a path that has both an entry and a scripted failure fails.
    if (auto f = failing.find(p.string()); f != failing.end()) co_return std::unexpected(f->second);
    auto it = files.find(p.string());
    if (it == files.end()) co_return std::unexpected(IoFailureKind::NotFound);
    co_return it->second;
  }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path p, size_t n) override {
    auto r = co_await read(p);
    // A file shorter than n comes back whole and without an error, so the caller has to check the
    // length itself.
    if (r && r->size() > n) r->resize(n);
    co_return r;
  }
  asio::awaitable<IoResult<std::vector<Bytes>>> candidates(Path p) override {
    if (auto f = failing.find(p.string()); f != failing.end()) co_return std::unexpected(f->second);
    auto it = copies.find(p.string());
    // An unknown path is a success with no candidates, not a NotFound error.
    co_return it == copies.end() ? std::vector<Bytes>{} : it->second;
  }
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions) override {
    // Goes to files and not to copies, so candidates() does not show what was written.
    files[p.string()] = std::move(b);
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> remove_file(Path p) override {
    removed.push_back(p.string());
    files.erase(p.string());
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> remove_dir_all(Path) override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> create_dir_all(Path) override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path) override { co_return std::vector<DirEntryInfo>{}; }
  asio::awaitable<IoResult<bool>> exists(Path) override { co_return true; }
  asio::awaitable<IoResult<bool>> is_dir(Path) override { co_return true; }
  asio::awaitable<IoResult<void>> rename(Path, Path) override { co_return IoResult<void>{}; }
};

// Builds a slot file: the generation as eight big-endian bytes, then the payload. slot(5, "old")
// is seven zero bytes, 05 and the three letters, 11 bytes in total.
Bytes slot(uint64_t gen, std::string_view payload) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(gen >> (56 - 8 * i));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(StorageSingletonLoad, OutcomesOnLocalStorage) {
  TempDir dir;
  auto& io = local_vault_io();
  auto absent = run(load_singleton(io, dir / "none", decode_int));
  EXPECT_TRUE(absent.is_absent());
  put_file(dir / "empty", "");
  auto empty = run(load_singleton(io, dir / "empty", decode_int));
  ASSERT_TRUE(empty.is_undecodable());  // an empty file is a candidate that does not decode
  EXPECT_EQ(std::get<decltype(empty)::Undecodable>(empty.outcome).error, DecodeErr::Empty);
  put_file(dir / "good", "123");
  auto good = run(load_singleton(io, dir / "good", decode_int));
  ASSERT_TRUE(good.is_decoded());
  EXPECT_EQ(*good.value(), 123);
  std::filesystem::create_directory(dir / "folder");
  // Something does exist at this path, so the load must report failed I/O; calling it absent would
  // invite a caller to create a new store over it.
  auto folder = run(load_singleton(io, dir / "folder", decode_int));
  ASSERT_TRUE(folder.is_io_failed());
  EXPECT_EQ(std::get<decltype(folder)::IoFailed>(folder.outcome).kind, IoFailureKind::Other);
}

TEST(StorageSingletonLoad, FirstDecodableCandidateWinsAndFirstErrorIsKept) {
  ScriptedIo io;
  // "x1" does not decode, so 42 is taken. The value 7 would decode as well but comes later.
  io.copies["/s"] = {to_bytes("x1"), to_bytes("42"), to_bytes("7")};
  auto r = run(load_singleton(io, "/s", decode_int));
  ASSERT_TRUE(r.is_decoded());
  EXPECT_EQ(*r.value(), 42);
  // Both candidates fail for different reasons, and the error of the first, NotNumber, is the one
  // reported.
  io.copies["/bad"] = {to_bytes("x"), Bytes{}};
  auto bad = run(load_singleton(io, "/bad", decode_int));
  ASSERT_TRUE(bad.is_undecodable());
  EXPECT_EQ(std::get<decltype(bad)::Undecodable>(bad.outcome).error, DecodeErr::NotNumber);
  io.failing["/denied"] = IoFailureKind::PermissionDenied;
  auto denied = run(load_singleton(io, "/denied", decode_int));
  ASSERT_TRUE(denied.is_io_failed());
  EXPECT_EQ(std::get<decltype(denied)::IoFailed>(denied.outcome).kind, IoFailureKind::PermissionDenied);
}

TEST(StorageSingletonLoad, DoubleBufferedPrunesOnlyAfterFirstCandidate) {
  ScriptedIo io;
  io.files["/v/vault.chats.a"] = slot(5, "old");
  io.files["/v/vault.chats.b"] = slot(7, "new");
  // Two candidates are needed to set off pruning; the last part of this test shows that one is not
  // enough.
  io.copies["/v/vault.chats"] = {to_bytes("1"), to_bytes("2")};
  auto r = run(load_double_buffered_singleton(io, "/v/vault.chats", decode_int));
  ASSERT_TRUE(r.is_decoded());
  EXPECT_EQ(*r.value(), 1);
  // Slot a has generation 5 and slot b has 7, so a is the older one and goes.
  EXPECT_EQ(io.removed, std::vector<std::string>{"/v/vault.chats.a"});

  io.removed.clear();
  // The first load removed this slot from the map, so it is put back to give the second load
  // something it could prune.
  io.files["/v/vault.chats.a"] = slot(5, "old");
  io.copies["/v/vault.chats"] = {to_bytes("damaged"), to_bytes("2")};
  auto second = run(load_double_buffered_singleton(io, "/v/vault.chats", decode_int));
  ASSERT_TRUE(second.is_decoded());
  // The value came from the second candidate. The main copy is damaged in that case, so both slots
  // are left alone.
  EXPECT_EQ(*second.value(), 2);
  EXPECT_TRUE(io.removed.empty());  // first copy damaged: nothing removed

  io.copies["/v/vault.chats"] = {to_bytes("3")};  // one candidate: no pruning
  EXPECT_EQ(*run(load_double_buffered_singleton(io, "/v/vault.chats", decode_int)).value(), 3);
  EXPECT_TRUE(io.removed.empty());
}

// An update must not treat an undecodable store as an empty one, or it would replace data that
// might still be recovered.
TEST(StorageSingletonWriteBack, RefusesUndecodableStoreAndKeepsItsBytes) {
  TempDir dir;
  auto& io = local_vault_io();
  AsyncMutex lock;
  put_file(dir / "store", "not a number");
  auto encode = [](int v) { return to_bytes(std::to_string(v)); };
  // An absent store arrives as nullopt and counts as 0, so the first update gives 1.
  auto bump = [](std::optional<int> cur) { return cur.value_or(0) + 1; };
  auto r = run(singleton_write_back(io, dir / "store", lock, decode_int, bump, encode));
  ASSERT_FALSE(r);
  // The error is a variant, and index 1 holds the error of the decoder.
  ASSERT_EQ(r.error().index(), 1u);
  EXPECT_EQ(std::get<1>(r.error()), DecodeErr::NotNumber);
  EXPECT_EQ(test::get_file(dir / "store"), "not a number");

  auto created = run(singleton_write_back(io, dir / "fresh", lock, decode_int, bump, encode));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, 1);
  EXPECT_EQ(test::get_file(dir / "fresh"), "1");
}

TEST(StorageSingletonWriteBack, ManyThreadsLoseNoUpdateAndReadersSeeWholeFiles) {
  TempDir dir;
  auto& io = local_vault_io();
  // Shared by the writers. With a lock apiece, two of them could both read 7 and both write 8,
  // losing one update.
  AsyncMutex lock;
  const auto path = dir / "counter";
  asio::thread_pool pool(8);
  constexpr int kWriters = 64, kPerWriter = 5;
  std::atomic<int> failures{0}, torn{0}, done{0};
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerWriter; ++i) {
        auto bump = [](std::optional<int> cur) { return cur.value_or(0) + 1; };
        auto encode = [](int v) { return to_bytes(std::to_string(v)); };
        auto r = co_await singleton_write_back(io, path, lock, decode_int, bump, encode);
        if (!r) ++failures;
        // Loads take no lock and must never see a torn or missing file.
        auto seen = co_await load_singleton(io, path, decode_int);
        if (!seen.is_decoded()) ++torn;
      }
      ++done;
    }, asio::detached);
  }
  // An exclusive holder in the middle holds every writer back meanwhile.
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    auto all = co_await quiesce_exclusive();
    std::string before = test::get_file(path);
    // Blocks one of the eight pool threads and leaves the others running, so a writer that ignored
    // the exclusive holder would have time to change the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (test::get_file(path) != before) ++failures;
  }, asio::detached);
  pool.join();
  EXPECT_EQ(done.load(), kWriters);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // 64 writers with 5 updates each give 320; a lower number means that an update was lost.
  EXPECT_EQ(test::get_file(path), std::to_string(kWriters * kPerWriter));
  // The writers and the exclusive holder must have returned their permits, or later users of this
  // lock would wait forever.
  EXPECT_EQ(quiesce_lock()->available(), kQuiescePermits);
}

TEST(StorageDoubleBuffer, NamesHeadersAndOrder) {
  EXPECT_EQ(double_buffer_slot_name("/v/vault.chats", 0), "/v/vault.chats.a");
  EXPECT_EQ(double_buffer_slot_name("/v/vault.chats", 1), "/v/vault.chats.b");
  // Five bytes are too few for the eight-byte header.
  EXPECT_FALSE(split_generation_header(Bytes{0, 0, 0, 0, 0}));
  // Generation 0 is refused although the length is right, so a zero-filled slot does not count as
  // valid.
  EXPECT_FALSE(split_generation_header(Bytes(8, 0)));
  auto h = split_generation_header(Bytes{0, 0, 0, 0, 0, 0, 1, 0});
  ASSERT_TRUE(h);
  // The last two bytes are 01 00, which is 256 in big-endian order. Eight bytes with no payload
  // after them are still valid.
  EXPECT_EQ(h->first, 256u);
  EXPECT_TRUE(h->second.empty());
  EXPECT_EQ(split_generation_header(Bytes{0, 0, 0, 0, 0, 0, 0, 0xFF, 'x'})->first, 255u);
  // The full number decides. Comparing the last bytes, 0 and 255, would put the wrong slot first.
  EXPECT_EQ(order_double_buffer_candidates(256, 255), (std::vector<int>{0, 1}));
  EXPECT_EQ(order_double_buffer_candidates(5, 7), (std::vector<int>{1, 0}));
  // On equal generations slot a goes first, so the order does not depend on chance.
  EXPECT_EQ(order_double_buffer_candidates(7, 7), (std::vector<int>{0, 1}));
  // A slot without a valid generation is left out of the list, not put last.
  EXPECT_EQ(order_double_buffer_candidates(std::nullopt, 1), (std::vector<int>{1}));
  EXPECT_TRUE(order_double_buffer_candidates(std::nullopt, std::nullopt).empty());
}

TEST(StorageDoubleBuffer, PruningOnTheFileSystem) {
  // An unset slot means that the file is not created at all, which differs from a slot with a
  // short or zero header.
  struct Case {
    const char* name;
    std::optional<Bytes> a, b;
    std::vector<std::string> left;
  };
  // Removal needs two valid generations to compare. In "a zero" and "a short" slot b is valid, yet
  // both files stay, because the bad slot has no age. The main file s stays in each case.
  const std::vector<Case> cases = {
      {"only a", slot(5, "x"), std::nullopt, {"s", "s.a"}},
      {"b newer", slot(5, "x"), slot(7, "y"), {"s", "s.b"}},
      {"tie keeps a", slot(7, "x"), slot(7, "y"), {"s", "s.a"}},
      {"a zero", slot(0, "x"), slot(1, "y"), {"s", "s.a", "s.b"}},
      {"a short", Bytes{1, 2, 3, 4, 5}, slot(1, "y"), {"s", "s.a", "s.b"}},
      {"256 beats 255", slot(256, ""), slot(255, ""), {"s", "s.a"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_file(dir / "s", "main");
    if (c.a) put_file(dir / "s.a", test::to_string(*c.a));
    if (c.b) put_file(dir / "s.b", test::to_string(*c.b));
    ASSERT_TRUE(run(prune_double_buffer(local_vault_io(), dir / "s"))) << c.name;
    // Compares the complete directory listing, so a wrongly removed main file or a leftover extra
    // file would show as well.
    EXPECT_EQ(test::names_in(dir.path()), c.left) << c.name;
  }
}

TEST(StorageDoubleBuffer, HeaderReadFailureStopsBeforeRemoving) {
  ScriptedIo io;
  io.files["/s.a"] = slot(5, "x");
  io.files["/s.b"] = slot(9, "y");
  // Slot a, with generation 5 against 9, would be the one to remove if pruning went ahead. Since
  // the header of b cannot be read, its age is unknown and a has to stay.
  io.failing["/s.b"] = IoFailureKind::PermissionDenied;
  auto r = run(prune_double_buffer(io, "/s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoFailureKind::PermissionDenied);
  EXPECT_TRUE(io.removed.empty());
}

}  // namespace
}  // namespace zuvo
