// The two blocking steps of a backup export on hand-made vault folders:
// what is gathered, the counts, the temporary file's life, and cancellation
// in each phase.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "desktop/plugins/backup/commands.h"
#include "desktop/plugins/backup/export.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo::desktop::backup;
using XE = BackupExportErrorKind;

// Runs a backup export as two separate calls on a small vault folder: backup_export_worker gathers
// the files and stages a temporary file beside the destination, and finish_backup_export takes the
// staged export over by move and puts it in place. The fixture's run chains both, while some tests
// call them apart to change the disk in between or to drop the staged export. A progress callback
// serves as the hook to cancel or throw at an exact point. The checks then compare counts, error
// kinds and what is left in the output folder.
const std::string kNote = "01890a5d-ac96-774b-bcce-b302099a8057";

class BackupExportSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("bsteps");
    vault_ = root_ / "vault";
    out_ = root_ / "out";
    fs::create_directories(vault_ / "notes");
    fs::create_directories(out_);
    put(vault_ / "vault.meta", "META");
    dest_ = out_ / "b.zuvo-backup";
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates missing parent folders, so a test can add an attachment or a snapshot without
  // preparing its folder. An existing file is replaced.
  static void put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> out_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  // An error of the first step is handed back as it is and the second step does not run. On
  // success the staged export moves into the second step and can't be used again.
  zuvo::Result<BackupCounts, BackupExportError> run(const ContainerObserver& o = {}) {
    auto staged = backup_export_worker(vault_, dest_, o);
    if (!staged) return std::unexpected(staged.error());
    return finish_backup_export(std::move(*staged), dest_, o);
  }
  fs::path root_, vault_, out_, dest_;
};

TEST_F(BackupExportSteps, GathersOnlyKnownFilesAndCounts) {
  // Only vault.meta with its 4 bytes is there. The empty notes folder and the missing attachments
  // and snapshots folders count as zero, not as an error.
  auto single = run();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(serialize_backup_counts(*single).dump(),
            R"({"members":1,"bytes":4,"notes":0,"snapshots":0,"attachments":0,"prefs_included":false})");

  put(vault_ / "vault.prefs", "P");
  put(vault_ / "vault.quickunlock", "device only");
  put(vault_ / "vault.quickunlock.attempts", "\xa7");
  put(vault_ / "notes" / (kNote + ".zuv"), "N");
  put(vault_ / "notes" / "readme.txt", "stray");
  // The same id as kNote but for its upper-case letters; it is passed over, so notes stays at 1.
  put(vault_ / "notes" / "01890A5D-ac96-774b-bcce-b302099a8057.zuv", "upper");
  // This folder, and the symlink below, carry well-formed attachment names. Neither is a regular
  // file, so only the "a" blob is counted.
  fs::create_directories(vault_ / "attachments" / std::string(64, 'b'));
  put(vault_ / "attachments" / std::string(64, 'a'), std::string(100000, 'z'));
  fs::create_symlink(vault_ / "vault.meta", vault_ / "attachments" / std::string(64, 'c'));
  put(vault_ / "snapshots" / (kNote + "__" + kNote + ".zuv"), "S");
  put(vault_ / "stray.bin", "x");
  put(dest_, "old backup");
  auto counts = run();
  ASSERT_TRUE(counts.has_value());
  // vault.meta, vault.prefs, one note, one snapshot and one attachment.
  EXPECT_EQ(counts->members, 5u);
  EXPECT_EQ(counts->notes, 1u);
  EXPECT_EQ(counts->snapshots, 1u);
  EXPECT_EQ(counts->attachments, 1u);
  EXPECT_TRUE(counts->prefs_included);
  // "META" has 4 bytes, then come one byte each for the preferences, the note and the snapshot,
  // and the blob: 100007 in all.
  EXPECT_EQ(counts->bytes, 4u + 1 + 1 + 1 + 100000);
  EXPECT_EQ(slurp(dest_).find("device only"), std::string::npos);
  EXPECT_EQ(out_files(), std::vector<std::string>{"b.zuvo-backup"});
}

TEST_F(BackupExportSteps, RefusalsLeaveTheDestinationAlone) {
  put(dest_, "old backup");
  EXPECT_EQ(backup_export_worker(root_ / "nothing", dest_, {}).error().kind, XE::VaultNotFound);
  // A name without a folder part is refused, although it could be read as a file in the working
  // directory.
  EXPECT_EQ(backup_export_worker(vault_, "bare.zuvo-backup", {}).error().kind, XE::InvalidDestination);
  EXPECT_EQ(backup_export_worker(vault_, out_ / "no" / "b.zuvo-backup", {}).error().kind, XE::InvalidDestination);
  // The limit for vault.meta is inclusive: 65982 bytes are refused, and 65981 pass just below.
  put(vault_ / "vault.meta", std::string(65982, 'm'));
  EXPECT_EQ(run().error().kind, XE::MemberTooLarge);
  put(vault_ / "vault.meta", std::string(65981, 'm'));
  EXPECT_TRUE(run().has_value());
  // The run above succeeded and replaced the file, so the old content is put back for the next
  // check.
  put(dest_, "old backup");

  // A blob that grows between the two steps.
  put(vault_ / "attachments" / std::string(64, 'a'), "1234");
  // The blob has 4 bytes when it is staged and 5 when the second step runs, which must answer
  // VerifyFailed and not put the file in place.
  auto staged = backup_export_worker(vault_, dest_, {});
  ASSERT_TRUE(staged.has_value());
  put(vault_ / "attachments" / std::string(64, 'a'), "12345");
  EXPECT_EQ(finish_backup_export(std::move(*staged), dest_, {}).error().kind, XE::VerifyFailed);
  EXPECT_EQ(slurp(dest_), "old backup");
  EXPECT_EQ(out_files(), std::vector<std::string>{"b.zuvo-backup"});
}

TEST_F(BackupExportSteps, TemporaryNamesAreUniqueAndLeftoversSwept) {
  // A stranger's file named "<dest>.tmp" is never touched; an interrupted
  // export's own leftover is removed by the next export, as is an older
  // one of another backup's name.
  put(out_ / "b.zuvo-backup.tmp", "someone else's");
  put(out_ / "b.zuvo-backup.tmp.0123456789abcdef", "leftover");
  put(out_ / "c.zuvo-backup.tmp.0123456789abcdef", "another destination's");
  // Dated back an hour to count as old. The leftover of this destination just above is fresh and
  // goes all the same.
  fs::last_write_time(out_ / "c.zuvo-backup.tmp.0123456789abcdef", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The sweep is part of the first step: both leftovers are gone at the check below, before any
  // second step has run.
  auto staged = backup_export_worker(vault_, dest_, {});
  ASSERT_TRUE(staged.has_value());
  // A staged export that never finishes removes its file.
  { auto dropped = std::move(*staged); }
  // The destination is missing from the list too, since no export has finished yet.
  EXPECT_EQ(out_files(), (std::vector<std::string>{"b.zuvo-backup.tmp"}));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(slurp(out_ / "b.zuvo-backup.tmp"), "someone else's");
}

TEST_F(BackupExportSteps, CancelInEachPhaseLeavesNoTemporaryFile) {
  put(vault_ / "notes" / (kNote + ".zuv"), "N");
  put(vault_ / "attachments" / std::string(64, 'a'), std::string(300000, 'z'));
  put(vault_ / "attachments" / std::string(64, 'b'), std::string(300000, 'y'));
  for (const std::string phase : {"copy", "blobs", "verify"}) {
    put(dest_, "old backup");
    ContainerObserver o;
    // A new flag for each round; the one from the round before is still set and would cancel this
    // export as well.
    o.cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> seen;
    // Called from inside the export, so the cancel falls right after the first report of the
    // phase. The flag is shared with the observer that run receives.
    o.progress = [&, phase](const BackupProgress& p) {
      seen.push_back(std::string(p.phase) + " " + std::to_string(p.done) + "/" + std::to_string(p.total));
      if (p.phase == phase) o.cancel->store(true);
    };
    auto r = run(o);
    ASSERT_FALSE(r.has_value()) << phase;
    EXPECT_EQ(r.error().kind, XE::Cancelled) << phase;
    // The first report of the phase must also be the last one. vault.meta, one note and two
    // attachments make 4 members, while the blobs phase counts the 2 attachments alone: "copy
    // 1/4", "blobs 1/2", "verify 1/4".
    EXPECT_EQ(seen.back(), phase + " 1/" + (phase == "blobs" ? "2" : "4")) << phase;
    EXPECT_EQ(slurp(dest_), "old backup") << phase;
    EXPECT_EQ(out_files(), std::vector<std::string>{"b.zuvo-backup"}) << phase;
  }
}

// A step that throws part-way (here the progress report, in each phase)
// answers JoinFailure; the old backup stays and no temporary file is left,
// also once the blobs are in and the file has left its staged state.
TEST_F(BackupExportSteps, AStepThatThrowsLeavesNoTemporaryFile) {
  put(vault_ / "notes" / (kNote + ".zuv"), "N");
  put(vault_ / "attachments" / std::string(64, 'a'), "blob");
  // One state serves all three rounds, so a round that threw must leave it fit for the next
  // export.
  zuvo::VaultRuntimeState state;
  for (const std::string phase : {"copy", "blobs", "verify"}) {
    put(dest_, "old backup");
    ContainerObserver o;
    o.progress = [phase](const BackupProgress& p) {
      if (p.phase == phase) throw std::runtime_error("report failed");
    };
    // The fixture's run has no handler for an exception; here run_export_steps must turn the throw
    // into an error result, and run_to_end waits for it.
    auto r = zuvo::desktop::run_to_end(run_export_steps(state, vault_, dest_, o));
    ASSERT_FALSE(r.has_value()) << phase;
    EXPECT_EQ(r.error().kind, XE::JoinFailure) << phase;
    EXPECT_EQ(slurp(dest_), "old backup") << phase;
    EXPECT_EQ(out_files(), std::vector<std::string>{"b.zuvo-backup"}) << phase;
  }
}

}  // namespace
