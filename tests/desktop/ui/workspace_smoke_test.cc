// The graph, themes and saved-view pages in the real window, and the open
// note kept as the vault's workspace across a restart.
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

// Seeds a vault with two linked notes through headless commands, drives the real window over it,
// then reads the vault back headlessly. The three stages share only the folder under root, so what
// the last one finds must have been saved to disk by the window's run.
TEST(WorkspaceSmoke, GraphThemesManifestsAndTheOpenNoteKept) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-workspace");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  // Answers come back in call order: the unlock at 0, Harbour at 1, Tides at 2. Harbour's
  // [[Tides]] link is the one edge expected of the graph later, between two nodes.
  auto made = ht::run_calls(root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Harbour\nsee [[Tides]]\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Tides\nhigh at noon\n"}})});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const std::string note_id = made[1]["ok"];
  json palette = json::object();
  for (const char* n : {"--paper", "--paper-2", "--paper-3", "--accent-on"}) palette[n] = "#fdf6e3";
  for (const char* n : {"--ink-0", "--ink-1", "--ink-2", "--ink-3"}) palette[n] = "#073642";
  for (const char* n : {"--line-1", "--line-2", "--line-3", "--accent-soft", "--danger-soft", "--warning-soft", "--success-soft"})
    palette[n] = "#eee8d5";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press", "--danger", "--warning", "--success"})
    palette[n] = "#073642";
  const fs::path manifest = root / "board.view";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the window starts.
  std::ofstream(manifest) << R"({"filters":{"kind":"hasTag","tag":"task"},"id":"board","name":"Board","version":1,"view_type":"board"})";

  // Dumping a string as JSON quotes and escapes it for use as a script literal. The palette is
  // dumped twice, so PALETTE is a string of JSON text, not an object.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", NOTE = " + json(note_id).dump() +
                             ", PASSWORD = 'page password', PALETTE = " + json(palette.dump()).dump() +
                             ", MANIFEST = " + json(manifest.string()).dump() + ";";
  auto run = wt::run_window(root, "workspace.js", params, wt::shots_dir("workspace"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["nodes"], 2);
  EXPECT_EQ(s["edges"], 1);
  EXPECT_TRUE(s["layout"].is_string()) << s.dump();
  // The value the palette gives --paper.
  EXPECT_EQ(s["paper"], "#fdf6e3");
  EXPECT_EQ(s["hidden"], "");
  EXPECT_EQ(s["manifest"]["id"], "board");

  // The open note was staged as the workspace and saved at exit.
  auto after = ht::run_calls(root, {unlock, ht::call("workspace|workspace_read")});
  ASSERT_EQ(after.size(), 2u);
  ASSERT_TRUE(after[1]["ok"].is_string()) << after[1].dump();
  // The answer is itself JSON text in a string, so it is parsed again before openNote is compared
  // with Harbour's id.
  EXPECT_EQ(json::parse(after[1]["ok"].get<std::string>())["openNote"], note_id);
  wt::remove_root(root);
}

}  // namespace
