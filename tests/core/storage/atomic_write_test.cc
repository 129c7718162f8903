// Tests of the crash-safe file write.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "core/double_buffer.h"
#include "format/vault_io.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::get_file;
using test::names_in;
using test::put_file;
using test::TempDir;
using test::to_bytes;

// The last argument allows replacement. The listing must hold the target alone, so a temporary
// left beside it fails the test, as does a result with more than owner read and write permission.
TEST(StorageAtomicWrite, ReplacesAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "vault.prefs";
  put_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, to_bytes("new content"), true));
  EXPECT_EQ(get_file(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.prefs"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StorageAtomicWrite, NoReplaceRefusesExistingTargetBeforeWriting) {
  TempDir dir;
  auto target = dir / "note.md";
  put_file(target, "keep");
  // The leftover has the exact form of a temporary name, so the checks below also show that a
  // refused write neither reuses nor clears another writer's temporary.
  put_file(dir / "note.md.tmp.0123456789abcdef", "earlier leftover");
  auto r = write_file_atomic(target, to_bytes("other"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  // The coarse classification has no value for an existing target and answers Other; a caller who
  // must tell this case apart has to look at the error's kind.
  EXPECT_EQ(classify_io_error(r.error()), IoFailureKind::Other);
  EXPECT_EQ(get_file(target), "keep");
  EXPECT_EQ(get_file(dir / "note.md.tmp.0123456789abcdef"), "earlier leftover");
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

TEST(StorageAtomicWrite, NoReplaceCreatesMissingTarget) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "new.md", to_bytes("x"), false));
  EXPECT_EQ(get_file(dir / "new.md"), "x");
}

// Calls the rename step on its own with the target already in place, the state a writer meets when
// another file appears after its temporary was written. An earlier existence check cannot cover
// that moment, so the rename itself has to refuse.
TEST(StorageAtomicWrite, NoReplaceRenameNeverOverwritesARacingFile) {
  TempDir dir;
  auto tmp = dir / "a.tmp.0000000000000001";
  put_file(tmp, "mine");
  put_file(dir / "a", "theirs");
  auto r = rename_replace(tmp, dir / "a", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(get_file(dir / "a"), "theirs");
}

TEST(StorageAtomicWrite, MissingFolderFailsNotFoundAndLeavesNothing) {
  TempDir dir;
  auto r = write_file_atomic(dir / "missing" / "f", to_bytes("x"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_io_error(r.error()), IoFailureKind::NotFound);
  // An empty listing also shows that the write did not create the missing parent folder on its
  // way.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StorageAtomicWrite, FailedRenameRemovesTemporary) {
  TempDir dir;
  std::filesystem::create_directory(dir / "target");  // a folder cannot be replaced by a file
  put_file(dir / "target" / "x", "1");
  auto r = write_file_atomic(dir / "target", to_bytes("x"), true);
  ASSERT_FALSE(r);
  // The temporary would sit beside the folder, so a failure path that forgot to remove it would
  // show up here as a second entry.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(StorageAtomicWrite, TemporaryNamesAreUniqueAndRecognised) {
  auto a = tmp_sibling_path("/v/vault.chats");
  auto b = tmp_sibling_path("/v/vault.chats");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The temporary must share the target's folder: a rename is atomic only within one file system,
  // and across two it fails.
  EXPECT_EQ(a->parent_path(), std::filesystem::path("/v"));
  EXPECT_TRUE(a->filename().string().starts_with("vault.chats.tmp."));
  EXPECT_TRUE(is_atomic_tmp_name(a->filename().string()));
  // A name without a folder must give a temporary without one, so that both resolve against the
  // same working directory.
  auto bare = tmp_sibling_path("plain");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->parent_path().empty());
  EXPECT_TRUE(bare->filename().string().starts_with("plain.tmp."));
  // Near misses, in order: no suffix, no digits, 15 digits instead of 16, upper-case digits, a
  // letter outside hex, and no dot before the digits. Accepting one of these would make a cleanup
  // based on this check delete a user's file.
  for (auto name : {"vault.chats", "vault.chats.tmp", "x.tmp.0123456789abcde", "x.tmp.0123456789ABCDEF",
                    "x.tmp.0123456789abcdeg", "x.tmp0123456789abcdef"}) {
    EXPECT_FALSE(is_atomic_tmp_name(name)) << name;
  }
  // Nothing is required before the suffix; ".tmp." and 16 lower-case hex digits are enough.
  EXPECT_TRUE(is_atomic_tmp_name(".tmp.ffffffffffffffff"));
}

TEST(StorageAtomicWrite, ConcurrentWritersOfOneTargetNeverMix) {
  // Unique temporaries: writers of one path need no shared lock to stay whole.
  TempDir dir;
  auto target = dir / "shared";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Both the letter and the length identify the writer: thread 3 writes 20003 times 'd'. A mix
      // of two bodies therefore breaks one of the checks after the join.
      std::string body(20000 + t, static_cast<char>('a' + t));
      // A failed ASSERT inside the lambda ends this thread's loop only; the other writers go on
      // and the test is still marked as failed.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, to_bytes(body), true));
    });
  }
  for (auto& th : threads) th.join();
  std::string got = get_file(target);
  ASSERT_GE(got.size(), 20000u);
  // Which writer comes last is open, so the first letter tells whose body to expect: 'd'
  // throughout must come with 20003 bytes.
  EXPECT_EQ(got, std::string(got.size(), got[0]));
  EXPECT_EQ(got.size(), 20000u + static_cast<size_t>(got[0] - 'a'));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared"});
}

TEST(StorageIoFailureKind, CodesNamesAndClassification) {
  struct Case {
    int err;
    IoFailureKind kind;
  };
  // A full disk is NoSpace, but an exceeded quota (EDQUOT) is Other.
  for (auto c : {Case{EACCES, IoFailureKind::PermissionDenied}, Case{EPERM, IoFailureKind::PermissionDenied},
                 Case{ENOENT, IoFailureKind::NotFound}, Case{ENOSPC, IoFailureKind::NoSpace},
                 Case{EDQUOT, IoFailureKind::Other}, Case{EEXIST, IoFailureKind::Other},
                 Case{EIO, IoFailureKind::Other}, Case{ENOTDIR, IoFailureKind::Other}}) {
    EXPECT_EQ(classify_io_error(io_error_from_errno(c.err, "x")), c.kind) << c.err;
  }
  EXPECT_EQ(classify_io_error(io_error(IoErrorKind::WriteZero, "failed to write whole buffer")),
            IoFailureKind::NoSpace);
  const std::array<std::pair<IoFailureKind, std::string_view>, 4> names{{
      {IoFailureKind::PermissionDenied, "PermissionDenied"},
      {IoFailureKind::NotFound, "NotFound"},
      {IoFailureKind::NoSpace, "NoSpace"},
      {IoFailureKind::Other, "Other"},
  }};
  for (size_t i = 0; i < names.size(); ++i) {
    // Pins the numeric values 0 to 3 as well as the names, so reordering the enum fails here.
    EXPECT_EQ(static_cast<size_t>(names[i].first), i);
    EXPECT_EQ(io_failure_kind_name(names[i].first), names[i].second);
    EXPECT_EQ(parse_io_failure_kind(names[i].second), names[i].first);
  }
  EXPECT_FALSE(parse_io_failure_kind("other"));
}

// ---- Crash safety: a writer child is killed at random points. ----

// Content of version v of file f: a header and a body derived from both, so
// that a torn file (a mix of versions, or a cut) is recognised.
std::string version_content(int f, uint32_t v) {
  // The same f and v always give the same bytes, which lets version_of rebuild the expected
  // content instead of storing it. Two pairs may share a seed (file 1 version 0 and file 0 version
  // 7919), but their headers still differ.
  std::mt19937 gen(static_cast<uint32_t>(f) * 7919u + v);
  // Between 4096 and 204095 bytes; the length counts the body without the header.
  size_t len = 4096 + gen() % 200000;
  std::string s = "file " + std::to_string(f) + " version " + std::to_string(v) + " len " + std::to_string(len) + "\n";
  s.reserve(s.size() + len);
  for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + (gen() % 26)));
  return s;
}

// Trusts the header only to learn which version to rebuild, then compares every byte. A cut file,
// a mixed one or one belonging to another file gives no version.
std::optional<uint32_t> version_of(int f, const std::string& content) {
  unsigned ff = 0, v = 0;
  size_t len = 0;
  if (std::sscanf(content.c_str(), "file %u version %u len %zu", &ff, &v, &len) != 3) return std::nullopt;
  if (static_cast<int>(ff) != f) return std::nullopt;
  if (content != version_content(f, v)) return std::nullopt;
  return v;
}

constexpr int kFiles = 3;

// Writes files round-robin, reporting each completed write on `ack_fd`.
[[noreturn]] void writer_child(const std::filesystem::path& dir, int ack_fd, uint32_t start_version, bool slots) {
  // Version v goes to all files before v + 1 starts, so no file is ever more than one version
  // ahead of another within a run. The loop ends only by the kill or an _exit.
  for (uint32_t v = start_version;; ++v) {
    for (int f = 0; f < kFiles; ++f) {
      std::string body = version_content(f, v);
      std::filesystem::path target = dir / ("store" + std::to_string(f));
      if (slots) {
        // Slot copies alternate a/b with the version as generation.
        std::string framed(8, '\0');
        // Writes the version as 8 bytes, most significant first: 258 becomes six zero bytes, then
        // 1 and 2.
        for (int i = 0; i < 8; ++i) framed[i] = static_cast<char>((uint64_t{v} >> (56 - 8 * i)) & 0xFF);
        framed += body;
        body = std::move(framed);
        // Even versions go to slot 0 and odd ones to slot 1, so writing v leaves the copy of v - 1
        // untouched.
        target = double_buffer_slot_name(target.string(), static_cast<int>(v % 2));
      }
      // _exit skips the exit handlers and stream buffers inherited from the parent. The codes 3
      // and 4 tell a failed file write from a failed acknowledgement.
      if (!write_file_atomic(target, to_bytes(body), true)) ::_exit(3);
      uint32_t msg[2] = {static_cast<uint32_t>(f), v};
      // Sent only after the write has returned, so an acknowledged version must be on disk. A kill
      // between the two leaves the file one version ahead of its acknowledgement. A pipe write
      // this small is atomic, so the parent never reads half a record.
      if (::write(ack_fd, msg, sizeof msg) != sizeof msg) ::_exit(4);
    }
  }
}

// Kills the writer after a random delay and answers the last acknowledged
// version of every file (start_version - 1 when none).
std::array<int64_t, kFiles> run_and_kill(const std::filesystem::path& dir, uint32_t start_version, bool slots,
                                         std::mt19937& rng) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer_child(dir, fds[1], start_version, slots);
  }
  ::close(fds[1]);
  // Up to 24999 microseconds; a short delay may kill the child before its first write.
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An _exit with 3 or 4 is not a signal, so a writer that failed by itself is reported here.
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
  std::array<int64_t, kFiles> acked;
  acked.fill(static_cast<int64_t>(start_version) - 1);
  // Records sent before the kill stay in the pipe. The read ends because the parent has closed its
  // own write end and the child's went with the child; later records overwrite earlier ones of the
  // same file.
  uint32_t msg[2];
  while (::read(fds[0], msg, sizeof msg) == sizeof msg) acked[msg[0]] = msg[1];
  ::close(fds[0]);
  return acked;
}

TEST(StorageCrashSafety, KilledWriterLeavesOldOrNewContent) {
  if (test::kForkUnsupported) GTEST_SKIP() << "fork() of a threaded process is not supported under ThreadSanitizer";
  TempDir dir;
  for (int f = 0; f < kFiles; ++f) {
    ASSERT_TRUE(write_file_atomic(dir / ("store" + std::to_string(f)), to_bytes(version_content(f, 0)), true));
  }
  // The fixed seed repeats the delays, not the exact point at which each kill lands.
  std::mt19937 rng(12345);
  uint32_t next = 1;
  std::array<int64_t, kFiles> committed{0, 0, 0};
  int leftovers = 0;
  for (int round = 0; round < 40; ++round) {
    auto acked = run_and_kill(dir.path(), next, false, rng);
    for (int f = 0; f < kFiles; ++f) {
      auto path = dir / ("store" + std::to_string(f));
      ASSERT_TRUE(std::filesystem::exists(path)) << "round " << round << " file " << f << " missing";
      auto v = version_of(f, get_file(path));
      ASSERT_TRUE(v) << "round " << round << " file " << f << " is torn";
      // Old: the last acknowledged version (or the one before this round);
      // new: the write that was in flight.
      const bool any = acked[f] >= static_cast<int64_t>(next);
      const int64_t old_v = any ? acked[f] : committed[f];
      const int64_t new_v = any ? acked[f] + 1 : next;
      EXPECT_TRUE(*v == old_v || *v == new_v)
          << "round " << round << " file " << f << " has version " << *v << ", old " << old_v << ", new " << new_v;
      // Takes what was found rather than what was acknowledged, since an unacknowledged write may
      // have landed and is then the old content of the next round.
      committed[f] = *v;
    }
    for (auto& name : names_in(dir.path())) {
      if (!name.starts_with("store") || name.size() != 6) {
        EXPECT_TRUE(is_atomic_tmp_name(name)) << name;
        std::filesystem::remove(dir / name);
        ++leftovers;
      }
    }
    int64_t top = *std::max_element(acked.begin(), acked.end());
    // The files may hold one version more than the highest acknowledged. Adding 2 skips it: with 6
    // acknowledged and 7 possibly on disk, the next round starts at 8, so its versions cannot be
    // confused with leftovers.
    next = static_cast<uint32_t>(std::max<int64_t>(top, next) + 2);
  }
  RecordProperty("temporary_leftovers", leftovers);
}

TEST(StorageCrashSafety, KilledSlotWriterLeavesAWholeNewestCopy) {
  if (test::kForkUnsupported) GTEST_SKIP() << "fork() of a threaded process is not supported under ThreadSanitizer";
  TempDir dir;
  std::mt19937 rng(777);
  uint32_t next = 1;
  for (int round = 0; round < 30; ++round) {
    auto acked = run_and_kill(dir.path(), next, true, rng);
    for (int f = 0; f < kFiles; ++f) {
      auto base = (dir / ("store" + std::to_string(f))).string();
      std::array<std::optional<uint64_t>, 2> gens;
      for (int slot = 0; slot < 2; ++slot) {
        auto p = double_buffer_slot_name(base, slot);
        // No version is written beforehand, so a slot may not exist yet; its generation then stays
        // empty.
        if (!std::filesystem::exists(p)) continue;
        std::string c = get_file(p);
        Bytes b(c.begin(), c.end());
        auto split = split_generation_header(b);
        ASSERT_TRUE(split) << p << " lost its header";
        std::string payload(split->second.begin(), split->second.end());
        auto v = version_of(f, payload);
        ASSERT_TRUE(v) << p << " is torn";
        // The header's generation and the version inside the payload were written together, so a
        // difference means that parts of two writes were joined.
        ASSERT_EQ(*v, split->first);
        gens[slot] = split->first;
      }
      // Without an acknowledgement in this round there is no version that the slots must have
      // reached.
      if (acked[f] >= static_cast<int64_t>(next)) {
        auto order = order_double_buffer_candidates(gens[0], gens[1]);
        ASSERT_FALSE(order.empty());
        // The order lists slot indexes, best first. The chosen copy may be newer than the
        // acknowledged one, never older.
        EXPECT_GE(static_cast<int64_t>(*gens[order[0]]), acked[f]);
      }
    }
    for (auto& name : names_in(dir.path())) {
      if (is_atomic_tmp_name(name)) std::filesystem::remove(dir / name);
    }
    int64_t top = *std::max_element(acked.begin(), acked.end());
    next = static_cast<uint32_t>(std::max<int64_t>(top, next) + 2);
  }
}

}  // namespace
}  // namespace zuvo
