// Tests of the durable write of a page of files with one flush for the lot.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/storage_test_util.h"
#include "core/vault_io_batch.h"

namespace zuvo {
namespace {

using test::get_file;
using test::names_in;
using test::put_file;
using test::run;
using test::TempDir;
using test::to_bytes;

TEST(WriteTogether, APageLandsWholeInTwoFoldersWithNoTemporaryLeft) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  put_file(dir / "a" / "n3", "old three");
  std::vector<std::pair<Path, Bytes>> files;
  std::vector<std::string> in_a, in_b;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "n" + std::to_string(i);
    const bool a = i % 3 != 0;
    files.emplace_back(dir / (a ? "a" : "b") / name, to_bytes("note " + std::to_string(i) + std::string(i * 50, 'x')));
    (a ? in_a : in_b).push_back(name);
  }
  in_a.push_back("n3");  // already there, and replaced (3 goes to b)
  LocalVaultIo io;
  ASSERT_TRUE(run(write_files_together(io, files)));
  std::sort(in_a.begin(), in_a.end());
  std::sort(in_b.begin(), in_b.end());
  EXPECT_EQ(names_in(dir / "a"), in_a);
  EXPECT_EQ(names_in(dir / "b"), in_b);
  EXPECT_EQ(get_file(dir / "a" / "n3"), "old three");
  for (int i = 0; i < 60; ++i) {
    const auto& [path, bytes] = files[i];
    EXPECT_EQ(get_file(path), std::string(bytes.begin(), bytes.end())) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// Files that replace others, and a page larger than the open files it may
// hold at once (the rest go through named temporaries): all land whole,
// with no temporary left.
TEST(WriteTogether, ReplacedFilesAndALargePageLandWhole) {
  struct Case {
    const char* name;
    rlim_t open_limit;  // 0: the process's own
  };
  for (const auto& c : std::vector<Case>{{"own limit", 0}, {"low limit", 300}}) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a");
    std::vector<std::pair<Path, Bytes>> files;
    for (int i = 0; i < 200; ++i) {
      const Path path = dir / "a" / ("n" + std::to_string(i));
      if (i % 4 == 0) put_file(path, "old " + std::to_string(i));
      files.emplace_back(path, to_bytes("new " + std::to_string(i) + std::string(i * 7, 'y')));
    }
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (c.open_limit) {
      struct rlimit low = before;
      low.rlim_cur = std::min(before.rlim_max, c.open_limit);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    LocalVaultIo io;
    const bool ok = static_cast<bool>(run(write_files_together(io, files)));
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(names_in(dir / "a").size(), files.size()) << c.name;
    for (const auto& [path, bytes] : files) {
      EXPECT_EQ(get_file(path), std::string(bytes.begin(), bytes.end())) << c.name << ": " << path;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
      EXPECT_EQ(st.st_nlink, 1u) << path;
    }
  }
}

// A target whose temporary cannot be made, and one a file cannot replace:
// each fails the page and leaves no temporary behind.
TEST(WriteTogether, AFailedPageLeavesNoTemporary) {
  struct Case {
    const char* name;
    bool folder_in_the_way;  // else the target's folder is missing
  };
  for (const auto& c : std::vector<Case>{{"missing folder", false}, {"folder in the way", true}}) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a");
    if (c.folder_in_the_way) {
      std::filesystem::create_directory(dir / "a" / "n5");
      put_file(dir / "a" / "n5" / "inside", "1");
    }
    std::vector<std::pair<Path, Bytes>> files;
    for (int i = 0; i < 20; ++i)
      files.emplace_back(i == 5 && !c.folder_in_the_way ? dir / "gone" / "n5" : dir / "a" / ("n" + std::to_string(i)),
                         to_bytes("note " + std::to_string(i)));
    LocalVaultIo io;
    EXPECT_FALSE(run(write_files_together(io, files))) << c.name;
    for (const auto& name : names_in(dir / "a"))
      EXPECT_FALSE(is_atomic_tmp_name(name)) << c.name << ": " << name;
    if (!c.folder_in_the_way) {
      // Nothing is renamed before every temporary is written and flushed.
      EXPECT_TRUE(names_in(dir / "a").empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zuvo
