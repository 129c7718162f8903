// The snapshot store: names, the folder, writing, listing and removal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/snapshot_store.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;

// Exercises the snapshot store directly on a temporary folder: file names are built and parsed,
// the folder is resolved, files are written, listed and removed. The name carries everything the
// listing needs besides the size, since the note id, the snapshot id and, inside the latter, the
// capture time are all read from it. Most files are therefore placed by name with filler content,
// and only the write test goes through write_snapshot_file.
constexpr std::string_view kNote = "0190a000-0000-7000-8000-000000000001";
constexpr std::string_view kOther = "0190a000-0000-7000-8000-000000000002";
// Version 7 ids at the given Unix milliseconds (48-bit time field).
std::string snap_id(uint64_t ms, char tail = '1') {
  // The upper 32 bits of the time fill the first group and the lower 16 the second:
  // 1'700'000'000'000 is 0x18bcfe56800 and gives 018bcfe5-6800-7000-8000-000000000001. The tail
  // sets apart ids from the same millisecond.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-7000-8000-00000000000%c", (unsigned long long)(ms >> 16),
                (unsigned long long)(ms & 0xffff), tail);
  return buf;
}

class SnapshotStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart; removing the folder
    // first clears what an earlier run under the same name left. The snapshots folder is not made
    // here, as some tests need it missing.
    root_ = fs::temp_directory_path() / ("snapshot-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path dir() const { return root_ / "snapshots"; }
  void put(const std::string& name, size_t size = 3) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << std::string(size, 'x');
  }
  fs::path root_;
};

TEST(SnapshotNames, ParseAcceptsBothPiecesAsVersionSevenUuidsAndKeepsTheirText) {
  const std::string s = snap_id(1'700'000'000'000);
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {std::string(kNote) + "__" + s + ".zuv", true},
      {std::string(kNote) + "__" + s + ".ZUV", false},              // the suffix's case must match
      {std::string(kNote) + "_" + s + ".zuv", false},               // one underscore
      {std::string(kNote) + "__" + s + ".zuv.tmp", false},          // a write in flight
      {std::string(kNote) + "__" + s + ".zuv.tmp.0123456789abcdef", false},
      {std::string(kNote) + "__0190a000-0000-4000-8000-000000000001.zuv", false},  // version 4
      {"not-a-uuid__" + s + ".zuv", false},
      {std::string(kNote) + "__" + s + "__" + s + ".zuv", false},   // split at the first "__"
      {std::string(kNote) + "__20240101T000000Z.zuv", false},
      {std::string(kNote) + ".zuv", false},
      // Forms no writer produces but the parser takes, text kept as written.
      {std::string(kNote) + "__0190A000-0000-7000-8000-00000000000A.zuv", true},
      {std::string(kNote) + "__0190a000000070008000000000000001.zuv", true},
      {std::string(kNote) + "__{0190a000-0000-7000-8000-000000000001}.zuv", true},
      {std::string(kNote) + "__urn:uuid:0190a000-0000-7000-8000-000000000001.zuv", true},
      {std::string(kNote) + "__{0190a000-0000-7000-8000-000000000001.zuv", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_snapshot_file_name(c.name);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->note_id, kNote);
      // Joining the pieces again must give the very same name, so the parser may not normalise
      // case, hyphens, braces or the urn prefix.
      EXPECT_EQ(snapshot_file_name(parsed->note_id, parsed->snapshot_id), c.name);
    }
  }
  // 36 for each id, 2 for the underscores and 4 for the suffix.
  EXPECT_EQ(snapshot_file_name(kNote, s).size(), 78u);
  EXPECT_TRUE(is_uuid_v7("urn:uuid:" + s));
  // Without its first digit the id has 35 characters and no longer parses, even behind the prefix.
  EXPECT_FALSE(is_uuid_v7("urn:uuid:" + s.substr(1)));
  EXPECT_EQ(uuid_v7_time_ms(*parse_uuid_text(s)), 1'700'000'000'000u);
}

TEST_F(SnapshotStore, ResolvingTheFolderCreatesItUnderAnExistingRootOnly) {
  auto made = resolve_snapshots_dir(root_);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(sibling_notes_dir(*made), root_ / "notes");
  for (const fs::path& bad : {root_ / "missing", root_ / "file"}) {
    // Written on each pass, so the plain file is there when its turn comes. A file in place of the
    // root gets the same answer as a missing root.
    std::ofstream(root_ / "file") << "x";
    auto r = resolve_snapshots_dir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "vault root does not exist");
  }
  // A second root is needed, since the first already has its snapshots folder.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "snapshots") << "x";
  auto r = resolve_snapshots_dir(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
}

TEST_F(SnapshotStore, AWriteNeverReplacesAnExistingSnapshot) {
  ASSERT_TRUE(resolve_snapshots_dir(root_));
  const std::string s = snap_id(1'700'000'000'000);
  const Bytes first{1, 2, 3}, second{9};
  auto p = write_snapshot_file(dir(), kNote, s, first);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir() / snapshot_file_name(kNote, s));
  // The same id with other bytes: the write is refused and the first content must stay, as a
  // snapshot is not to change once written.
  auto again = write_snapshot_file(dir(), kNote, s, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(*fs_sync::read_file(*p), first);
  // Counts every entry whatever its name, so a temporary file left by either write would show.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(SnapshotStore, ListingIsOneNotesSnapshotsNewestFirst) {
  // c1 and c2 share a millisecond and differ in the last digit alone; in such a tie the higher id
  // is listed first.
  const std::string a = snap_id(1000, '1'), b = snap_id(3000, '1'), c1 = snap_id(2000, '1'), c2 = snap_id(2000, '2');
  put(snapshot_file_name(kNote, a), 10);
  put(snapshot_file_name(kNote, b), 20);
  put(snapshot_file_name(kNote, c1), 30);
  put(snapshot_file_name(kNote, c2), 40);
  put(snapshot_file_name(kOther, snap_id(5000)), 1);
  // This and the next name hold the latest times for kNote, so either would head the list if it
  // were let in.
  put(snapshot_file_name(kNote, snap_id(9000)) + ".tmp.0123456789abcdef", 1);
  // The note piece is compared as text, so upper case counts as another note although the UUID is
  // the same.
  put("0190A000-0000-7000-8000-000000000001__" + snap_id(9000) + ".zuv", 1);  // note piece in upper case
  put("stray.zuv", 1);
  auto listed = read_snapshot_dir(dir(), kNote);
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& e : *listed) {
    got.emplace_back(e.snapshot_uuid, e.size_bytes);
    EXPECT_EQ(e.path, dir() / snapshot_file_name(kNote, e.snapshot_uuid));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{b, 20}, {c2, 40}, {c1, 30}, {a, 10}}));
  // The time comes from the id: the files were written just now, yet this one reports 2000.
  EXPECT_EQ((*listed)[1].captured_at_ms, 2000u);
}

TEST_F(SnapshotStore, AMissingFolderListsEmptyAndRemovesNothing) {
  auto listed = read_snapshot_dir(dir(), kNote);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(delete_note_snapshot_files(dir(), kNote).value(), 0u);
  EXPECT_EQ(prune_snapshots(dir(), kNote, 5000, DEFAULT_SNAPSHOT_RETENTION).value(), 0u);
  // Takes the vault root and finds the folder itself, unlike the two calls above, which are given
  // the folder.
  EXPECT_EQ(purge_snapshots_in(root_, kNote).value(), 0u);
  std::ofstream(root_ / "plain") << "x";
  EXPECT_FALSE(read_snapshot_dir(root_ / "plain", kNote));  // not a folder: an error, not empty
}

TEST_F(SnapshotStore, RemovalTakesOneNoteOnly) {
  for (uint64_t t : {1000, 2000, 3000}) put(snapshot_file_name(kNote, snap_id(t)));
  put(snapshot_file_name(kOther, snap_id(1000)));
  // The return value is the number of files removed, here the three of kNote; the other note's
  // file must survive.
  EXPECT_EQ(purge_snapshots_in(root_, kNote).value(), 3u);
  EXPECT_TRUE(read_snapshot_dir(dir(), kNote)->empty());
  EXPECT_EQ(read_snapshot_dir(dir(), kOther)->size(), 1u);
}

}  // namespace
}  // namespace zuvo
