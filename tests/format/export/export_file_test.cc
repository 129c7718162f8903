/*
 * Exercises the file side of an export: writing through a temporary that is moved into place,
 * renaming without replacing, removing a folder tree, and reading a note's updated time to stamp
 * it on a file. The fixture gives each test a folder of its own. Counting that folder's children
 * after a write shows whether a temporary was left behind. The date and parser tests touch no file
 * and run without the fixture.
 */
#include "format/export_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace zuvo {
namespace {
namespace fs = std::filesystem;

class ExportFileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-exf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // Counts direct children only, folders included, so files inside a subfolder do not change the
  // number.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  // Borrows the string's bytes. A temporary made in the argument list lives until the full call
  // ends, so view("new") may be passed directly but must not be stored.
  static ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  fs::path dir_;
};

TEST_F(ExportFileWrite, RefusesOrReplacesAnExistingTargetAsAsked) {
  const fs::path t = dir_ / "note.md";
  put(t, "old");
  // The last argument says whether an existing target may be replaced.
  auto refused = write_export_file(t, view("new"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(t), "old");
  // A count of one means the refused write left no temporary beside the target.
  EXPECT_EQ(entries(), 1u);

  ASSERT_TRUE(write_export_file(t, view("new"), true));
  EXPECT_EQ(slurp(t), "new");
  EXPECT_EQ(entries(), 1u);

  const fs::path empty = dir_ / "empty.md";
  // Empty content still has to produce a file.
  ASSERT_TRUE(write_export_file(empty, view(""), false));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(ExportFileWrite, ANameAtTheLengthLimitStillGetsATemporary) {
  std::string name;
  for (int i = 0; i < 84; ++i) name += "\xe2\x82\xac";  // 252 bytes
  // 84 characters of 3 bytes and ".md" make 255 bytes, the usual limit for one file name. The
  // temporary's name is built from the target's with more text added, so it must be shortened or
  // the create would fail.
  const fs::path t = dir_ / (name + ".md");         // 255 bytes
  ASSERT_TRUE(write_export_file(t, view("x"), false));
  EXPECT_EQ(slurp(t), "x");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ExportFileWrite, GivesUpAfterSixteenTakenTemporaryNames) {
  const fs::path t = dir_ / "a.md";
  // The counter is process-wide and only a few writes of this process come
  // before this one: every name of a wide window ahead is taken (a folder
  // of that name makes the exclusive create fail as existing).
  const std::string pid = std::to_string(::getpid());
  // The names follow the pattern target, process id, counter. The window has to start at or before
  // the counter's current value and reach at least sixteen past it, so many more writes ahead of
  // this test would call for a wider one.
  for (uint64_t n = 0; n < 2048; ++n) fs::create_directory(dir_ / ("a.md." + pid + "-" + std::to_string(n) + ".tmp"));
  auto r = write_export_file(t, view("x"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  // The message tells this case from a target that exists, which has the same error kind.
  EXPECT_EQ(r.error().message, kExportTmpNamesExhausted);
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(ExportFileWrite, FailedMoveLeavesNoTemporary) {
  // The target is a non-empty folder: the rename fails after the temporary was written.
  const fs::path t = dir_ / "busy";
  fs::create_directory(t);
  put(t / "inside", "keep");
  // Replacing is allowed here, so the failure comes from the move and not from the check for an
  // existing target.
  auto r = write_export_file(t, view("bytes"), true);
  ASSERT_FALSE(r);
  // Only "busy" itself is left, so the temporary was removed after the failed move.
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(slurp(t / "inside"), "keep");
}

TEST_F(ExportFileWrite, NoReplaceMoveKeepsAnEmptyFolderAndMovesFolders) {
  const fs::path from = dir_ / "staging";
  fs::create_directory(from);
  put(from / "n.md", "text");
  const fs::path occupied = dir_ / "occupied";
  fs::create_directory(occupied);  // plain rename would replace this empty folder
  auto r = rename_no_replace(from, occupied);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  // A refused move must leave the source whole, so that the caller can try another name.
  EXPECT_TRUE(fs::exists(from / "n.md"));

  ASSERT_TRUE(rename_no_replace(from, dir_ / "done"));
  EXPECT_EQ(slurp(dir_ / "done" / "n.md"), "text");
  EXPECT_FALSE(fs::exists(from));

  remove_dir_tree_quiet(dir_ / "done");
  EXPECT_FALSE(fs::exists(dir_ / "done"));
  remove_dir_tree_quiet(dir_ / "never-was");  // ignored
}

TEST_F(ExportFileWrite, OwnedWriteTruncates) {
  const fs::path p = dir_ / "_FAILED.txt";
  put(p, "a much longer earlier text");
  // Without truncation the file would read "shorth longer earlier text".
  ASSERT_TRUE(write_file_owned(p, SecretBytes(std::string_view("short"))));
  EXPECT_EQ(slurp(p), "short");
}

TEST(ExportTimestamp, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // From 1970 to 2000 there are 30 years of 365 days and 7 leap days, 10957 in all. January and a
  // February of 29 days add 60, which gives 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
}

TEST(ExportTimestamp, UpdatedValues) {
  struct Case {
    std::string front;
    std::optional<ExportTimestamp> want;
  };
  // Day 19782 times 86400 is 1709164800, and twelve hours add 43200.
  const ExportTimestamp leap{1709208000, 0};  // 2024-02-29T12:00:00Z
  // The offset is subtracted: 00:30 at +01:00 is 23:30 of the day before. A result before 1970 is
  // refused, while exactly 0 is accepted. Fraction digits past the ninth are dropped, and ".5" is
  // padded to 500000000. The first "updated:" line decides, so a bad one is not made good by a
  // later one. A comment needs a space before its '#'.
  const std::vector<Case> cases = {
      {"updated: 2024-02-29T12:00:00Z", leap},
      {"updated: 2023-02-29T12:00:00Z", std::nullopt},
      {"updated: 2100-02-29T00:00:00Z", std::nullopt},
      {"updated: 2000-02-29T00:00:00Z", ExportTimestamp{951782400, 0}},
      {"updated: 2024-01-01T00:30:00+01:00", ExportTimestamp{1704065400, 0}},  // 2023-12-31T23:30Z
      {"updated: 2024-01-01T00:30:00-01:00", ExportTimestamp{1704072600, 0}},
      {"updated: 1970-01-01T00:30:00+01:00", std::nullopt},
      {"updated: 1970-01-01T00:00:00Z", ExportTimestamp{0, 0}},
      {"updated: 2024-01-01t10:00:00z", ExportTimestamp{1704103200, 0}},
      {"updated: 2024-01-01 10:00:00Z", std::nullopt},
      {"updated: 2024-01-01", std::nullopt},
      {"updated: 2024-01-01T10:00:00", std::nullopt},
      {"updated: 2024-01-01T10:00:00+0100", std::nullopt},
      {"updated: 2024-01-01T24:00:00Z", std::nullopt},
      {"updated: 2024-01-01T10:00:60Z", std::nullopt},
      {"updated: 2024-13-01T10:00:00Z", std::nullopt},
      {"updated: 2024-01-01T10:00:00Zx", std::nullopt},
      {"updated: 2024-01-01T10:00:00.1234567891Z", ExportTimestamp{1704103200, 123456789}},
      {"updated: 2024-01-01T10:00:00.5Z", ExportTimestamp{1704103200, 500000000}},
      {"updated: 2024-01-01T10:00:00.Z", std::nullopt},
      {"updated: \"2024-01-01T10:00:00Z\" # saved", ExportTimestamp{1704103200, 0}},
      {"updated: '2024-01-01T10:00:00Z'", ExportTimestamp{1704103200, 0}},
      {"updated: \"2024-01-01T10:00:00Z\" later", std::nullopt},
      {"updated: \"2024-01-01T10:00:00Z", std::nullopt},
      {"updated: 2024-01-01T10:00:00Z # saved", ExportTimestamp{1704103200, 0}},
      {"updated: 2024-01-01T10:00:00Z#saved", std::nullopt},
      {"updated: >\n  2024-01-01T10:00:00Z", std::nullopt},
      {"updated:", std::nullopt},
      {"  updated: 2024-01-01T10:00:00Z", std::nullopt},
      {"Updated: 2024-01-01T10:00:00Z", std::nullopt},
      {"title: x\nupdated: bad\nupdated: 2024-01-01T10:00:00Z", std::nullopt},
      {"title: x\nupdated: 2024-01-01T10:00:00Z\r", ExportTimestamp{1704103200, 0}},
      {"title: x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_updated_timestamp(c.front, "updated:"), c.want) << c.front;
}

TEST_F(ExportFileWrite, StampSetsOnlyTheModificationTime) {
  const fs::path p = dir_ / "n.md";
  put(p, "x");
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  ASSERT_TRUE(stamp_file_mtime(p, ExportTimestamp{1704103200, 123456789}));
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1704103200);
  EXPECT_EQ(after.st_mtim.tv_nsec, 123456789);
  // The access time has to stay as it was, so it is taken before the stamp and compared in whole
  // seconds.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  auto gone = stamp_file_mtime(dir_ / "vanished.md", ExportTimestamp{1, 0});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace zuvo
