// Organising notes in the real window: completion, move and rename (with
// the links to the note following it), the daily note, tasks, the outline
// and deletion (queued for the next sync to push).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(OrganiseSmoke, CompleteMoveRenameTickOutlineDailyAndDelete) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-organise");
  auto run = wt::run_window(root, "organise.js", "", wt::shots_dir("organise"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["completion"], json::array({"Harbour log"}));
  EXPECT_EQ(s["completed"], "see [[Harbour log]]");
  EXPECT_EQ(s["tree"], json::array({"All notes", "Work", "2026"}));
  EXPECT_EQ(s["relinked"], "calm, see [[Mooring plan B#Tides]]");
  EXPECT_EQ(s["taskSaved"], true);
  EXPECT_EQ(s["outline"], json::array({"Berths", "Tides"}));
  EXPECT_EQ(s["calendarMarked"], true);
  ASSERT_TRUE(s["daily"].is_string()) << s.dump();
  EXPECT_EQ(s["left"], json::array({s["daily"], "Mooring plan B"}));
  EXPECT_EQ(s["cancelFocused"], true);
  // The deletion waits in the vault's queue for the next sync to push it.
  ASSERT_TRUE(s["deletedId"].is_string()) << s.dump();
  std::string hex = s["deletedId"];
  std::erase(hex, '-');
  std::vector<std::string> queued;
  for (const auto& e : fs::recursive_directory_iterator(root / "data"))
    if (e.path().filename() == "pending-tombstones") queued.push_back(wt::read_text(e.path()));
  EXPECT_EQ(queued, std::vector<std::string>{hex});
  EXPECT_EQ(s["searchFocused"], true);
  EXPECT_EQ(s["newNotePrompt"], true);
  EXPECT_EQ(s["lockedByKey"], true);
  EXPECT_EQ(s["unlockedAgain"], 2);
  ::zuvo::headless_test::remove_root(root);
}

}  // namespace
