// The capture before a note file is replaced: coalescing, forcing, the
// pruning after a write, the best-effort failures and their events, the
// flush, the batch capture and the purge of a deleted note.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "core/snapshot_store.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;

constexpr std::string_view kNote = "0190a000-0000-7000-8000-000000000001";
// Milliseconds, the unit of all offsets below: the window of five minutes is 300'000.
constexpr uint64_t kT0 = 1'700'000'000'000;
const Bytes kRecord{'Z', 'U', '0', '1', 7, 7, 7};

class SnapshotCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folders. What
    // an earlier run with the same id left behind is removed before the start.
    root_ = fs::temp_directory_path() / ("snapshot-capture-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the notes folder is made. The snapshots folder is left to the first capture, which some
    // tests check.
    fs::create_directories(root_ / "notes");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A capture at `now` whose new id also takes `now` as its time.
  SnapshotCaptureOutcome capture(uint64_t now, bool force = false) {
    // The last argument is the clock for the new snapshot's id. Fixing it to now makes the time
    // read back from an id the same as the time the window is measured with.
    return capture_pre_overwrite_snapshot(root_, kNote, kRecord, now, force, [now] { return now; });
  }
  size_t count() const { return read_snapshot_dir(root_ / "snapshots", kNote)->size(); }
  // Keeps only the entries of the snapshot store and the note commands, so that other log lines do
  // not upset the comparisons with exact lists.
  static std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.all())
      if (e.target == kSnapshotStoreTarget || e.target == "zuvo_core::plugins::notes::commands")
        out.emplace_back(e.field("message"));
    return out;
  }
  fs::path root_;
};

TEST_F(SnapshotCapture, UpdatesWithinFiveMinutesCoalesceUnlessForced) {
  LogCapture log;
  auto first = capture(kT0);
  ASSERT_TRUE(std::holds_alternative<SnapshotCaptured>(first));
  const std::string id = std::get<SnapshotCaptured>(first).snapshot_uuid;
  EXPECT_TRUE(is_uuid_v7(id));
  EXPECT_EQ(*fs_sync::read_file(root_ / "snapshots" / snapshot_file_name(kNote, id)), kRecord);
  // One millisecond short of the window, so nothing is written and the count stays at 1.
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(capture(kT0 + 299'999)));
  EXPECT_EQ(count(), 1u);
  // A forced capture ignores the window but still becomes the newest snapshot, so it moves the
  // window's start to kT0 + 1000. That puts the first unforced capture at kT0 + 301'000.
  EXPECT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0 + 1000, true)));
  EXPECT_EQ(count(), 2u);
  // The window counts from the newest snapshot (kT0 + 1000).
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(capture(kT0 + 300'999)));
  EXPECT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0 + 301'000)));
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(messages(log), (std::vector<std::string>{
                               "pre-overwrite snapshot captured", "snapshot skipped: within window",
                               "pre-overwrite snapshot captured", "snapshot skipped: within window",
                               "pre-overwrite snapshot captured"}));
  // The field is empty in each entry, so the log does not tell which note was captured.
  for (const auto& e : log.all()) EXPECT_EQ(e.field("note_id"), "");
}

// The newest snapshot lies ten minutes ahead of kT0. Subtracting it from an earlier now would wrap
// around in unsigned arithmetic and look like a huge gap, yet the capture is skipped. It opens
// again at 600'000 + 300'000 = 900'000.
TEST_F(SnapshotCapture, ANewestSnapshotFromTheFutureHoldsOffUnforcedCaptures) {
  ASSERT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0 + 600'000)));
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(capture(kT0)));
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(capture(kT0 + 899'999)));
  EXPECT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0 + 900'000)));
}

TEST_F(SnapshotCapture, TheCaptureThatWritesThe201stPrunesTheOldest) {
  // All 200 fall within 200 milliseconds, so they have to be forced to get past the window.
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0 + i, true)));
  // The listing runs from newest to oldest, so back() is the next one to be pruned.
  const std::string oldest = read_snapshot_dir(root_ / "snapshots", kNote)->back().snapshot_uuid;
  ASSERT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0 + 200, true)));
  auto listed = *read_snapshot_dir(root_ / "snapshots", kNote);
  EXPECT_EQ(listed.size(), 200u);
  EXPECT_NE(listed.back().snapshot_uuid, oldest);
  // The snapshot of kT0 is gone, and kT0 + 1 to kT0 + 200 are the 200 that remain.
  EXPECT_EQ(listed.back().captured_at_ms, kT0 + 1);
}

TEST_F(SnapshotCapture, FailuresAreLoggedWithTheirKindAndNeverRaised) {
  LogCapture log;
  // The capture creates the snapshots folder but not the root above it, so a missing root ends in
  // NotFound.
  auto missing = capture_pre_overwrite_snapshot(root_ / "gone", kNote, kRecord, kT0, false);
  EXPECT_TRUE(std::holds_alternative<SnapshotFailed>(missing));
  // The same failure seen as a bool, true meaning that it failed. It logs once more, which gives
  // the second NotFound in the list below.
  EXPECT_TRUE(capture_snapshot_failed(root_ / "gone", kNote, kRecord, kT0, false));
  std::ofstream(root_ / "snapshots") << "a file where the folder goes";
  EXPECT_TRUE(capture_snapshot_failed(root_, kNote, kRecord, kT0, false));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : log.all()) got.emplace_back(e.field("stage"), e.field("io_failure_kind"));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"snapshot_mkdir", "NotFound"}, {"snapshot_mkdir", "NotFound"}, {"snapshot_mkdir", "Other"}}));
  EXPECT_EQ(log.all()[0].field("message"), "snapshot dir create failed (best-effort; note save unaffected)");
  EXPECT_EQ(log.all()[0].level, LogLevel::Warn);
  // A skipped capture is no failure.
  fs::remove(root_ / "snapshots");
  ASSERT_TRUE(std::holds_alternative<SnapshotCaptured>(capture(kT0)));
  // One millisecond later is inside the window: the capture is skipped, and the caller is not told
  // of a failure.
  EXPECT_FALSE(capture_snapshot_failed(root_, kNote, kRecord, kT0 + 1, false));
}

TEST_F(SnapshotCapture, FlushAndBatchTakeTheFileOnDisk) {
  EXPECT_FALSE(flush_note_snapshot(root_ / "notes", kNote, kT0));  // no file: nothing to keep
  EXPECT_FALSE(fs::exists(root_ / "snapshots"));
  const std::string second = "0190a000-0000-7000-8000-000000000002", third = "0190a000-0000-7000-8000-000000000003";
  std::ofstream(root_ / "notes" / (std::string(kNote) + ".zuv")) << "one";
  std::ofstream(root_ / "notes" / (third + ".zuv")) << "three";
  // False means that the flush did not fail; it does not say whether a snapshot was written. The
  // count below shows that both of these calls wrote one.
  EXPECT_FALSE(flush_note_snapshot(root_ / "notes", kNote, kT0));
  EXPECT_FALSE(flush_note_snapshot(root_ / "notes", kNote, kT0 + 1));  // forced: inside the window too
  EXPECT_EQ(count(), 2u);
  // The batch goes in the order given and stops at the second note, which has no file. By then the
  // first is captured, although it is inside the window, and the third has not been reached.
  EXPECT_FALSE(capture_snapshots_for_notes(root_, {std::string(kNote), second, third}, kT0));
  EXPECT_EQ(count(), 3u);  // the first note's snapshot stays
  EXPECT_TRUE(read_snapshot_dir(root_ / "snapshots", third)->empty());
  // The pairs come back in the order of the request, here the third note before the first, each
  // with the id of its new snapshot.
  auto pairs = capture_snapshots_for_notes(root_, {third, std::string(kNote)}, kT0);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first, third);
  EXPECT_EQ((*pairs)[0].second, read_snapshot_dir(root_ / "snapshots", third)->front().snapshot_uuid);
  // An empty request succeeds with an empty list, which is not the same as the missing value of a
  // failed batch.
  EXPECT_TRUE(capture_snapshots_for_notes(root_, {}, kT0)->empty());
}

// Sends the purge to the snapshot store itself, so that the test sees files go and errors come
// back through the hook.
class PurgeHooks final : public NoopHooks {
 public:
  Result<size_t, IoError> purge_snapshots(const Path& root, std::string_view note_id) override {
    return purge_snapshots_in(root, note_id);
  }
};

TEST_F(SnapshotCapture, PurgeOnDeleteLogsOnlyWhatItRemoved) {
  PurgeHooks hooks;
  {
    LogCapture log;
    // With nothing to remove, the purge says nothing. The inner scope ends this capture before the
    // next one starts.
    purge_note_snapshots(root_ / "notes", kNote, hooks);
    EXPECT_TRUE(messages(log).empty());
  }
  for (uint64_t i = 0; i < 3; ++i) capture(kT0 + i, true);
  LogCapture log;
  purge_note_snapshots(root_ / "notes", kNote, hooks);
  EXPECT_EQ(count(), 0u);
  ASSERT_EQ(messages(log), (std::vector<std::string>{"purged note snapshots on delete"}));
  EXPECT_EQ(log.all().back().field("removed"), "3");
  EXPECT_EQ(log.all().back().field("stage"), "snapshot_purge");
  // A folder that cannot be listed: the failure is logged, nothing raised.
  fs::remove_all(root_ / "snapshots");
  // A plain file in place of the folder makes the listing fail, which reaches the log as Other.
  std::ofstream(root_ / "snapshots") << "x";
  LogCapture failing;
  purge_note_snapshots(root_ / "notes", kNote, hooks);
  ASSERT_EQ(messages(failing), (std::vector<std::string>{"snapshot purge on delete failed (best-effort)"}));
  EXPECT_EQ(failing.all().back().field("io_failure_kind"), "Other");
}

}  // namespace
}  // namespace zuvo
