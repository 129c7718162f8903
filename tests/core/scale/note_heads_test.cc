// Tests of the note-header scan that reuses what it read last time while a
// file's identity stays put.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/support/faulty_io.h"
#include "core/storage/storage_test_util.h"

namespace zuvo {
namespace {

using test::put_file;
using test::run;
using test::TempDir;
using test_support::FaultyIo;

constexpr const char* kIds[] = {
    "01900000-0000-7000-8000-000000000001", "01900000-0000-7000-8000-000000000002",
    "01900000-0000-7000-8000-000000000003", "01900000-0000-7000-8000-000000000004",
    "01900000-0000-7000-8000-000000000005"};

// A note record header (magic, nonce at 112) and a body; only the header is read.
std::string record(char nonce) {
  std::string r = "ZU01" + std::string(108, '\0') + std::string(24, nonce) + std::string(4, '\0');
  return r + std::string(300, 'b');
}

Path note(const TempDir& dir, const char* id) { return dir / (std::string(id) + ".zuv"); }

// id text -> the nonce byte the map holds for it.
std::map<std::string, char> scan(VaultIo& io, const TempDir& dir) {
  std::map<std::string, char> out;
  for (const auto& [id, nonce] : run(notes::collect_note_nonce_states(io, dir.path()))) out[id] = char(nonce[0]);
  return out;
}

// Writes the nonce into the file where it lies, keeping its size and inode.
void rewrite_in_place(const Path& p, char nonce) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n(24, nonce);
  ASSERT_EQ(::pwrite(fd, n.data(), n.size(), 112), ssize_t(n.size()));
  ::close(fd);
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

TEST(NoteHeadScan, SeesEveryChangeAnotherProgramMakesBetweenScans) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) put_file(note(dir, kIds[i]), record(char('a' + i)));
  settle();
  LocalVaultIo io;
  ASSERT_EQ(scan(io, dir), (std::map<std::string, char>{{kIds[0], 'a'}, {kIds[1], 'b'}, {kIds[2], 'c'}, {kIds[3], 'd'}}));

  // In the same second: one rewritten in place with its size and its mtime
  // put back, one replaced by a rename, one removed, one new.
  struct stat before {};
  ASSERT_EQ(::stat(note(dir, kIds[0]).c_str(), &before), 0);
  rewrite_in_place(note(dir, kIds[0]), 'p');
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, note(dir, kIds[0]).c_str(), times, 0), 0);
  put_file(dir / "incoming.tmp", record('q'));
  std::filesystem::rename(dir / "incoming.tmp", note(dir, kIds[1]));
  std::filesystem::remove(note(dir, kIds[2]));
  put_file(note(dir, kIds[4]), record('r'));
  const std::map<std::string, char> changed{{kIds[0], 'p'}, {kIds[1], 'q'}, {kIds[3], 'd'}, {kIds[4], 'r'}};
  EXPECT_EQ(scan(io, dir), changed);
  settle();
  EXPECT_EQ(scan(io, dir), changed);

  // After the second has turned: in place again, same size.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  rewrite_in_place(note(dir, kIds[3]), 's');
  rewrite_in_place(note(dir, kIds[0]), 't');
  EXPECT_EQ(scan(io, dir), (std::map<std::string, char>{{kIds[0], 't'}, {kIds[1], 'q'}, {kIds[3], 's'}, {kIds[4], 'r'}}));
}

TEST(NoteHeadScan, AHeadReadWithinTheTickOfItsChangeIsReadAgain) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t changed_at = 1'700'000'000 * kSecond + 123'456'789;
  struct Case {
    const char* what;
    int64_t seen_after_change;
    char second_scan;  // what a scan after an unseen rewrite answers
    int second_reads;
  };
  const Case cases[] = {
      {"identified in the tick of its change", 0, 'n', 1},
      {"identified a millisecond after its change", 1'000'000, 'n', 1},
      {"identified well after its change", kSecond, 'o', 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(note(dir, kIds[0]), record('o'));
    FaultyIo io;
    io.fixed_identity = FileIdentity{1, 42, 440, changed_at, changed_at, changed_at + c.seen_after_change};
    EXPECT_EQ(scan(io, dir), (std::map<std::string, char>{{kIds[0], 'o'}}));
    rewrite_in_place(note(dir, kIds[0]), 'n');
    io.header_reads = 0;
    EXPECT_EQ(scan(io, dir), (std::map<std::string, char>{{kIds[0], c.second_scan}}));
    EXPECT_EQ(io.header_reads.load(), c.second_reads);
  }
}

TEST(NoteHeadScan, AnIdentityVouchesForItsContentOnlyPastTheTimestampTick) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    int64_t ctime_ns;
    int64_t seen_at_ns;
    bool settled;
  };
  const Case cases[] = {
      {100 * kSecond + 5, 100 * kSecond + 5, false},
      {100 * kSecond + 5, 100 * kSecond + 1'000'005, false},  // within two of the kernel's ticks
      {100 * kSecond + 5, 101 * kSecond + 5, true},
      {100 * kSecond + 5, 99 * kSecond, false},  // a clock behind the file's
      // Times kept in units of 10 ms, and in whole seconds.
      {100 * kSecond + 30'000'000, 100 * kSecond + 45'000'000, false},
      {100 * kSecond + 30'000'000, 101 * kSecond, true},
      {100 * kSecond, 101 * kSecond + 900'000'000, false},
      {100 * kSecond, 102 * kSecond, true},
  };
  for (const auto& c : cases) {
    FileIdentity id{1, 2, 3, c.ctime_ns, c.ctime_ns, c.seen_at_ns};
    EXPECT_EQ(id.settled(), c.settled) << c.ctime_ns << " seen at " << c.seen_at_ns;
  }

  // A file's own identity: taken on the clock its times come from, so a
  // file just written reads as unsettled and settles as time goes on. A
  // loaded machine may take past the tick before the first look, so the
  // first look is judged by the times it holds.
  TempDir dir;
  put_file(dir / "f", "four");
  LocalVaultIo io;
  auto file = run(io.identify(dir / "f"));
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->size, 4u);
  EXPECT_GE((*file)->seen_at_ns, (*file)->ctime_ns - kSecond / 10);
  if ((*file)->seen_at_ns - (*file)->ctime_ns < 1'000'000) {
    EXPECT_FALSE((*file)->settled());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    auto again = run(io.identify(dir / "f"));
    settled = again && *again && (*again)->settled();
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(settled) << "the file's identity never settled";
  auto folder = run(io.identify(dir.path()));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  auto missing = run(io.identify(dir / "gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoFailureKind::NotFound);
}

// The identities of a folder's files taken in one go, name by name in the
// open folder, agree with each one taken by its path.
TEST(NoteHeadScan, IdentitiesTakenTogetherMatchThoseTakenOneByOne) {
  TempDir dir;
  put_file(dir / "a", "one");
  put_file(dir / "b", "second");
  std::filesystem::create_directory(dir / "sub");
  put_file(dir / "sub" / "c", "below");
  std::filesystem::create_symlink(dir / "b", dir / "link");
  LocalVaultIo io;
  const std::vector<std::string> names{"b", "gone", "sub", "sub/c", "", "a", "link", ".."};
  auto together = run(io.identify_all(dir.path(), names));
  ASSERT_TRUE(together);
  ASSERT_EQ(together->size(), names.size());
  auto one = [&](const char* name) {
    auto r = run(io.identify(dir / name));
    EXPECT_TRUE(r && *r) << name;
    return r && *r ? **r : FileIdentity{};
  };
  auto same = [](const std::optional<FileIdentity>& got, const FileIdentity& want) {
    return got && got->same_state(want);
  };
  EXPECT_TRUE(same((*together)[0], one("b")));
  EXPECT_FALSE((*together)[1]);  // missing
  EXPECT_FALSE((*together)[2]);  // a folder
  EXPECT_FALSE((*together)[3]);  // a name that leaves the folder is none of its files
  EXPECT_FALSE((*together)[4]);
  EXPECT_TRUE(same((*together)[5], one("a")));
  EXPECT_TRUE(same((*together)[6], one("b")));  // a link is followed, as by path
  EXPECT_FALSE((*together)[7]);
  EXPECT_EQ((*together)[5]->size, 3u);

  // Through the interface's default (one identity at a time), the same.
  FaultyIo faulty;
  faulty.fixed_identity = FileIdentity{1, 42, 3, 5, 5, 6};
  auto by_default = run(faulty.identify_all(dir.path(), {"a", "b"}));
  ASSERT_TRUE(by_default);
  ASSERT_EQ(by_default->size(), 2u);
  EXPECT_TRUE((*by_default)[0] && (*by_default)[0]->inode == 42u);

  // A folder that cannot be opened fails as a whole.
  auto no_folder = run(io.identify_all(dir / "gone", {"a"}));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), IoFailureKind::NotFound);
}

// The checked scan fails where a note could not be seen, so that a caller
// never takes such a note for one that is gone; a header that does not parse
// is a file that is not a note, and is left out by both scans.
TEST(NoteHeadScan, TheCheckedScanFailsWhereANoteCannotBeSeen) {
  TempDir dir;
  put_file(note(dir, kIds[0]), record('a'));
  put_file(note(dir, kIds[1]), "not a record");
  FaultyIo io;
  auto both = [&] {
    return std::make_pair(run(notes::collect_note_nonce_states_or_fail(io, dir.path())), scan(io, dir));
  };
  auto [checked, lenient] = both();
  ASSERT_TRUE(checked) << io_failure_kind_name(checked.error());
  EXPECT_EQ(checked->size(), 1u);
  EXPECT_EQ(lenient, (std::map<std::string, char>{{kIds[0], 'a'}}));

  io.fail_list = [](const Path&) { return std::optional(IoFailureKind::PermissionDenied); };
  std::tie(checked, lenient) = both();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), IoFailureKind::PermissionDenied);
  EXPECT_TRUE(lenient.empty());
  io.fail_list = nullptr;

  // Listed, but it does not read.
  std::filesystem::create_directory(note(dir, kIds[2]));
  std::tie(checked, lenient) = both();
  EXPECT_FALSE(checked);
  EXPECT_EQ(lenient, (std::map<std::string, char>{{kIds[0], 'a'}}));
}

}  // namespace
}  // namespace zuvo
