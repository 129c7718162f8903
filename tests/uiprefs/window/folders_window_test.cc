// Folders in the real window: made empty and kept across a restart, a note
// moved by picking an existing folder and another dragged onto one, a
// folder folded and opened by keys, and a folder renamed with its notes.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Seeds a vault through headless calls, then runs folders.js twice in the real window on the same
// root. The first run's probe tells what the page showed after each folder action. The preferences
// are then read back headlessly, to see that a rename also reached the stored rules that name
// folders. The second run must find the same folder list, which exists only because the first run
// left it in the root, so the runs cannot be swapped.
TEST(FoldersWindow, MadeKeptMovedDraggedFoldedAndRenamed) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto root = ht::make_root("ui-folders");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  auto made = ht::run_calls(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Tides\nhigh\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Berths\nsix\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "---\nfolder: Bay/Birds\n---\n# Gulls\nmany\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "---\nfolder: Bay/Old\n---\n# Wrecks\nthree\n"}}),
                                   ht::call("prefs|set_archived_folders", {{"mutation", {{"add", {"Bay/Old"}}}}}),
                                   // Closed to outside access before the rename.
                                   ht::call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Bay/Birds"}}}}}),
                                   ht::call("prefs|set_cli_excluded_folders", {{"mutation", {{"add", {"bay", "Bayou"}}}}}),
                                   ht::call("prefs|set_mcp_connection_grant", {{"name", "desk helper"},
                                                                               {"excludedFolders", {"Bay/Birds"}},
                                                                               {"writeFolders", json::array()},
                                                                               {"disabledVerbs", json::array()}})});
  // One result comes back for each call, in call order, so the indexes below depend on the order
  // of the list above: made[0] is the unlock, and made[1] to made[3] are Tides, Berths and Gulls.
  // A call put in earlier shifts them.
  ASSERT_EQ(made.size(), 9u);
  const json notes = {{"Tides", made[1]["ok"]}, {"Berths", made[2]["ok"]}, {"Gulls", made[3]["ok"]}};
  // The constants go to the script as JavaScript source, so dump() supplies the quoting. RUN is
  // the one value that differs between the two runs.
  const auto params = [&](int run) {
    return "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password', NOTES = " + notes.dump() +
           ", RUN = " + std::to_string(run) + ";";
  };
  const auto shots = wt::shots_dir("folders");
  auto first = wt::run_window(root, "folders.js", params(1), shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  // Bay itself is not offered yet, as no seeded note lies directly in it, while the archived
  // Bay/Old still is.
  EXPECT_EQ(s["choices"], json({"", "Bay/Birds", "Bay/Old", "Empty shed"}));
  EXPECT_EQ(s["tides"], "Empty shed");
  // Tides and Berths were seeded without front matter, so both of these folders were set in the
  // window.
  EXPECT_EQ(s["berths"], "Bay");
  EXPECT_EQ(s["folded"], "false");
  EXPECT_EQ(s["opened"], "true");
  // The rename replaces the leading part of the path, so the sub-folder follows: Bay/Birds becomes
  // Harbour/Birds.
  EXPECT_EQ(s["renamed"], json({{"berths", "Harbour"}, {"gulls", "Harbour/Birds"}}));
  // Harbour/Old is not listed because Bay/Old was archived and stays archived under its new name.
  EXPECT_EQ(s["folders"], json({"", "Empty shed", "Harbour", "Harbour/Birds"}));
  // The exclusions, the connection's grant and the archived sub-folder moved
  // with the folder.
  auto stored = ht::run_calls(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
                                     ht::call("prefs|prefs_read")});
  ASSERT_EQ(stored.size(), 2u);
  const json& prefs = stored[1]["ok"];
  EXPECT_EQ(prefs["archived_folders"], json({"Harbour/old/"})) << prefs.dump();
  EXPECT_EQ(prefs["ai_excluded_folders"], json({"Harbour/birds/"})) << prefs.dump();
  // The rule was stored from "bay" and still follows the rename of Bay, so case does not matter in
  // the match. Bayou must stay as it is: it begins with the same letters but is another folder,
  // and replacing bare text would spoil it.
  EXPECT_EQ(prefs["cli_excluded_folders"], json({"Bayou", "Harbour/"})) << prefs.dump();
  EXPECT_EQ(prefs["mcp_connections"]["desk helper"]["excluded_folders"], json({"harbour/birds/"})) << prefs.dump();

  auto second = wt::run_window(root, "folders.js", params(2), shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  EXPECT_EQ(second.probe["steps"]["folders"], json({"", "Empty shed", "Harbour", "Harbour/Birds"}));
  wt::remove_root(root);
}

}  // namespace
