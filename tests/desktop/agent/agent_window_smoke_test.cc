// The agent panel in the real window, with the scripted loopback model:
// propose, preview, approve, apply and undo, the note checked after each.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Runs the agent panel end to end against a model whose answer is fixed beforehand. Headless calls
// prepare the vault: one batch unlocks it, creates the note and turns AI on, and a later one
// stores the endpoint. The order matters, because the scripted answer must name the note's id and
// the endpoint URL needs the peer's port. The window then runs agent.js, and the values it
// recorded in its steps are compared here.
TEST(AgentWindowSmoke, AProposedEditIsPreviewedApprovedAppliedAndUndone) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-agent");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV1, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Shopping\nbuy milk\n"}}),
                                   ht::call("prefs|set_ai_enabled", {{"enabled", true}})});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const std::string note_id = made[1]["ok"];
  // The anchor is the text to be replaced, not the whole line: "milk" becomes "bread", so the
  // preview shows "- buy milk" and "+ buy bread".
  const std::string edit = json{{"action", "propose_edit"}, {"note_id", note_id}, {"anchor", "milk"}, {"replacement", "bread"}}.dump();
  const std::string finish = json{{"action", "finish"}, {"summary", "Swapped it."}}.dump();
  // The peer holds one answer. Its message content is a string with both actions in it, one JSON
  // object per line, the proposal before the finish.
  zuvo::providers_test::ScriptedPeer peer(
      json::array({{{"body", json{{"message", {{"content", edit + "\n" + finish}}}}.dump()}}}));
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  ht::run_calls(root, {ht::call("local-inference|set_ai_endpoint", {{"url", url}, {"model", "m"}})});

  // Dumping the ids as JSON adds the quotes, so they land in the script as string literals.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", NOTE = " + json(note_id).dump() +
                             ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "agent.js", params, wt::shots_dir("agent"));
  ASSERT_TRUE(run.steps_error.empty()) << run.steps_error << "\n" << wt::read_text(root / "window.err.log");
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["preview"], "1 notes");
  EXPECT_EQ(s["diff"], json({"- buy milk", "+ buy bread"}));
  EXPECT_EQ(s["before"], "# Shopping\nbuy milk\n") << "a proposal writes nothing";
  EXPECT_EQ(s["applied"], "# Shopping\nbuy bread\n");
  EXPECT_EQ(s["undone"], "# Shopping\nbuy milk\n");
  EXPECT_NE(s["status"].get<std::string>().find("Swapped it."), std::string::npos) << s.dump();
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  wt::remove_root(root);
}

}  // namespace
