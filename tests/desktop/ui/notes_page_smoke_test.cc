// The page in the real window over a vault made beforehand: unlock, open,
// edit and save with the editor, create a note, and a save over a change
// made elsewhere that keeps both versions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(NotesPageSmoke, UnlocksEditsSavesAndKeepsBothVersionsOfAConflict) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto page = wt::page_vault_with_note("ui-notes", "# Mooring plan\nberth seven");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path& root = page.root;
  const fs::path& vault = page.vault_dir;
  const std::string& note_id = page.note_id;
  const std::string& params = page.params;
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", page.vault_id}, {"password", "page password"}});
  auto run = wt::run_window(root, "notes_page.js", params, wt::shots_dir("notes-page"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["passwordField"], "");
  EXPECT_EQ(s["title"], "Mooring plan");
  EXPECT_EQ(s["opened"], "# Mooring plan\nberth seven");
  EXPECT_EQ(s["saved"], "# Mooring plan\nberth seven\nedited on the page");
  EXPECT_EQ(s["titles"], json::array({"Harbour log", "Mooring plan"}));
  const std::string theirs = s["theirs"], mine = s["mine"];
  EXPECT_TRUE(theirs.ends_with("written on the page\nchanged elsewhere")) << theirs;
  EXPECT_TRUE(mine.ends_with("written on the page\nstale page edit")) << mine;
  // Both versions survive: the saved one in the note, the page's in a copy.
  EXPECT_EQ(s["kept"], theirs);
  EXPECT_EQ(s["copy"], mine);
  EXPECT_EQ(s["shown"], theirs);

  // The edit is on disk, sealed: a new process reads it back; no file holds
  // the text in the clear.
  auto later = ht::run_calls(root, {unlock, ht::call("notes|note_read", {{"noteId", note_id}})});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1]["ok"], "# Mooring plan\nberth seven\nedited on the page") << later[1].dump();
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(wt::read_text(e.path()).find("on the page"), std::string::npos) << e.path();
  }
  wt::remove_root(root);
}

}  // namespace
