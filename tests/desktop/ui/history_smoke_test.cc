// The history panel in the real window: a note's earlier version listed,
// previewed and restored over the note, then a prune.
#include <gtest/gtest.h>

#include <filesystem>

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

// Creates a note and updates it once through the headless host, which leaves one earlier version,
// then lets history.js list, preview, restore and prune in the real window. The update runs in a
// second batch because it needs the note id that the first one returned, and each batch unlocks
// the vault again. The steps are then checked against the two known drafts.
TEST(HistorySmoke, ListsPreviewsAndRestoresAnEarlierVersion) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-history");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV1, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Tide table\nfirst draft"}})});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const std::string note_id = made[1]["ok"];
  auto updated = ht::run_calls(root, {unlock, ht::call("notes|note_update", {{"noteId", note_id}, {"plaintext", "# Tide table\nsecond draft"}})});
  ASSERT_EQ(updated.size(), 2u);
  // A successful update answers with a null "ok", so the whole object is compared and there is no
  // value to read.
  ASSERT_EQ(updated[1], (json{{"ok", nullptr}}));

  const std::string params = "const VAULT = " + json(vault_id).dump() + ", NOTE = " + json(note_id).dump() +
                             ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "history.js", params, wt::shots_dir("history"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["versions"], 1);
  EXPECT_EQ(s["preview"], "# Tide table\nfirst draft");
  // The diff runs from the earlier version to the current note: the shared heading is "same", the
  // old line "del" and the newer line "add".
  EXPECT_EQ(s["diff"], json({"same # Tide table", "del first draft", "add second draft"}));
  EXPECT_TRUE(s["sizeShown"].is_string()) << s.dump();
  EXPECT_EQ(s["restored"], "# Tide table\nfirst draft");
  EXPECT_EQ(s["shown"], "# Tide table\nfirst draft");
  // The count goes from 1 to 2: restoring adds a version instead of using up the one restored.
  EXPECT_EQ(s["after"], 2);
  EXPECT_EQ(s["arrowMoved"], true);
  EXPECT_EQ(s["arrowBack"], true);
  // Both versions are still within what the prune keeps, so it removes none.
  EXPECT_EQ(s["pruned"], "0 snapshots removed.");
  wt::remove_root(root);
}

}  // namespace
