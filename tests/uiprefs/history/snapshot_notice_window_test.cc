// The notice of a snapshot that could not be written, in the real window:
// its words, its dismiss button, and its going away by itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace wt = zuvo::window_test;

TEST(SnapshotNoticeWindow, AFailedSnapshotShowsTheNoticeWhichDismissesAndLeavesByItself) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-snapshot-notice", "---\ntitle: Harbour log\n---\ntides\n");
  // The snapshots folder's place is taken, as on a full disk no snapshot goes in.
  fs::remove_all(v.vault_dir / "snapshots");
  std::ofstream(v.vault_dir / "snapshots") << "in the way";
  const fs::path note_file = v.vault_dir / "notes" / (v.note_id + ".zuv");
  const std::string before = wt::read_text(note_file);
  auto r = wt::run_window(v.root, "snapshot_notice.js", v.params, wt::shots_dir("window-snapshot-notice"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_EQ(s["text"],
            "Couldn\u2019t save a snapshot. Your note is saved, but its version history may be incomplete "
            "(the disk may be full).");
  EXPECT_EQ(s["dismissLabel"], "Dismiss the notice");
  EXPECT_EQ(s["hiddenByDismiss"], true);
  EXPECT_EQ(s["hiddenByItself"], true);
  EXPECT_EQ(wt::read_text(note_file), before) << "the note is as it was";
  EXPECT_EQ(wt::read_text(v.vault_dir / "snapshots"), "in the way");
  wt::remove_root(v.root);
}

}  // namespace
