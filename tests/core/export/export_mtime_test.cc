/*
 * Checks how a written note gets its modification time from the "updated:" line of its
 * frontmatter, and which folders an export must not write into. The first test writes files,
 * passes them with their text to apply_export_mtime, and reads the result back through stat and a
 * log capture. The second feeds the list of protected roots into the destination check. Each test
 * works in its own temporary folder, removed afterwards.
 */
#include "core/plugins/export/export_mtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "core/destination_guard.h"
#include "../support/test_support.h"

namespace zuvo::exporting {
namespace {
namespace fs = std::filesystem;

class ExportMtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvo-exm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static int64_t mtime(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  }
  fs::path dir_;
};

TEST_F(ExportMtime, StampsFromTheFrontmatterAndLogsAFailureOnly) {
  const fs::path p = dir_ / "n.md";
  const std::string text = "---\ntitle: T\nupdated: 2024-01-01T10:00:00Z\n---\nbody\n";
  std::ofstream(p) << text;
  // The capture must exist before the first call, since the later check for an empty log covers
  // both the stamped file and the skipped one.
  test_support::LogCapture logs;
  apply_export_mtime(p, text);
  // 2024-01-01T00:00:00Z is 1704067200, and ten hours add 36000.
  EXPECT_EQ(mtime(p), 1704103200);

  // No frontmatter, or an "updated:" only in the body: the time of writing stays.
  const fs::path q = dir_ / "plain.md";
  std::ofstream(q) << "x";
  const int64_t written = mtime(q);
  apply_export_mtime(q, "updated: 2024-01-01T10:00:00Z\n");
  EXPECT_EQ(mtime(q), written);
  EXPECT_TRUE(logs.all().empty());

  // The text holds a valid date, so the one warning comes from the absent file and not from
  // parsing.
  apply_export_mtime(dir_ / "vanished.md", text);
  auto events = logs.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].target, "zuvo_format::notes::export_mtime");
  EXPECT_EQ(events[0].field("stage"), "export_mtime");
  EXPECT_EQ(events[0].field("io_failure_kind"), "NotFound");
}

TEST_F(ExportMtime, ProtectedRootsAreTheApplicationAndStateFolders) {
  const fs::path app = dir_ / "data" / "quvant.desktop", state = dir_ / "state" / "quvant.desktop";
  const auto roots = export_protected_roots(app, state);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], app);
  EXPECT_EQ(roots[1], app);
  EXPECT_EQ(roots[2], state);
  // Only the state folder is created; the application folder stays absent, and the check below
  // still reaches a verdict with it in the list.
  fs::create_directories(state / "logs");
  EXPECT_EQ(destination_in_vault_tree(state / "logs" / "out.md", roots), DestinationVerdict::InsideRoot);
  EXPECT_EQ(destination_in_vault_tree(dir_ / "out.md", roots), DestinationVerdict::OutsideRoots);
  // An undetermined folder refuses every destination.
  EXPECT_EQ(destination_in_vault_tree(dir_ / "out.md", export_protected_roots(app, std::nullopt)),
            DestinationVerdict::Undecidable);
}

}  // namespace
}  // namespace zuvo::exporting
