// The repair sweep's outcome, the probe's progress callback, and the sweep
// on a tree with a link in it.
#include <gtest/gtest.h>

#include <fstream>

#include "core/probe_progress.h"
#include "core/vault_sweep.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;

TEST(ImportSweepOutcome, FailuresBecomeTheRemainingCount) {
  // The 40 is the number of entries removed. It has no part in the outcome, which is empty as long
  // as nothing failed.
  EXPECT_EQ(repair_sweep_outcome(SweepOutcome{{}, 40}), std::nullopt);
  using K = IoFailureKind;
  // Each failure counts as one, whatever its kind, NotFound included.
  EXPECT_EQ(repair_sweep_outcome(SweepOutcome{{K::PermissionDenied, K::NotFound, K::Other}, 2}), 3u);
}

TEST(ImportSweepOutcome, TheSweepRemovesALinkAndNotItsTarget) {
  // The process id keeps runs side by side apart; the remove_all below clears what an earlier
  // process with the same id may have left.
  const fs::path base = fs::temp_directory_path() / ("sweep-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root" / "notes");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "keep") << "k";
  std::ofstream(base / "root" / "notes" / "n.zuv") << "n";
  // A sweep that followed this link would delete "keep", which lies outside the root.
  fs::create_directory_symlink(base / "outside", base / "root" / "link");
  auto usage = measure_dir_usage(base / "root");
  ASSERT_TRUE(usage);
  // The folder, the note and the link. The root itself and what the link points to are not
  // counted.
  EXPECT_EQ(usage->entries, 3u);
  // With true the root folder stays and only its contents go; the call with false below then has
  // just the empty root left to remove.
  auto kept = vault_sweep_unlink(base / "root", true);
  EXPECT_TRUE(kept.failure_kinds.empty());
  EXPECT_EQ(kept.removed, 3u);  // post-order: the note, its folder, the link
  EXPECT_TRUE(fs::is_empty(base / "root"));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep"));
  auto gone = vault_sweep_unlink(base / "root", false);
  EXPECT_EQ(gone.removed, 1u);
  EXPECT_FALSE(fs::exists(base / "root"));
  // A missing root is one NotFound failure to the sweep, but no value at all to the measurement.
  EXPECT_EQ(vault_sweep_unlink(base / "root", false).failure_kinds, std::vector<IoFailureKind>{IoFailureKind::NotFound});
  EXPECT_EQ(measure_dir_usage(base / "root"), std::nullopt);
  fs::remove_all(base);
}

TEST(ImportProbeProgress, AttemptsAreSentAndAGoneChannelIsHarmless) {
  struct Channel : ProbeChannel {
    std::vector<std::string> sent;
    bool gone = false;
    Result<void, std::string> send(std::string body) override {
      // Refuses before storing, so `sent` holds only what got through.
      if (gone) return std::unexpected(std::string("closed"));
      sent.push_back(std::move(body));
      return {};
    }
  };
  auto channel = std::make_shared<Channel>();
  auto report = send_probe_attempt(channel);
  report(1, 3);
  report(255, 255);
  EXPECT_EQ(channel->sent, (std::vector<std::string>{R"({"attempt":1,"of":3})", R"({"attempt":255,"of":255})"}));
  channel->gone = true;
  report(2, 3);  // returns normally
  EXPECT_EQ(channel->sent.size(), 2u);
}

}  // namespace
}  // namespace zuvo
