// A vault with one note ("# Shopping\nbuy milk\n"), AI use on and the
// scripted loopback model answering `actions` (one JSON action a line) to
// the first request; the agent steps script then runs in the real window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace zuvo::window_test::agent {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = headless_test;

// Sets up a vault folder, lets the agent run in the real window and keeps what the window showed,
// so a test can compare it with what was stored. run_agent_window fills a default-built
// AgentWindow; its ASSERTs leave only that function, so the test must check HasFatalFailure before
// reading steps. stored and stored_notes then read the vault through new host calls, independent
// of the window. The destructor removes the folder, so pass the object by reference: a copy would
// remove it too.
struct AgentWindow {
  fs::path root;
  std::string vault_id, note_id;
  WindowRun run;
  json steps;

  // Lists the ids in one batch of calls and reads the notes in a second, each batch opening with
  // its own unlock. A failed listing gives an empty result, and a note that cannot be read is left
  // out.
  std::vector<std::string> stored_notes() const {
    const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
    auto listed = ht::run_calls(root, {unlock, ht::call("notes|note_list", {})});
    std::vector<std::string> out;
    if (listed.size() != 2 || !listed[1].contains("ok")) return out;
    std::vector<ht::json> reads{unlock};
    for (const auto& id : listed[1]["ok"]) reads.push_back(ht::call("notes|note_read", {{"noteId", id}}));
    auto read = ht::run_calls(root, reads);
    // Answer 0 belongs to the unlock, so the notes start at 1.
    for (size_t i = 1; i < read.size(); ++i)
      if (read[i].contains("ok")) out.push_back(read[i]["ok"]);
    return out;
  }
  // A failed read gives "", the same as an empty note.
  std::string stored(const std::string& id) const {
    const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
    auto read = ht::run_calls(root, {unlock, ht::call("notes|note_read", {{"noteId", id}})});
    return read.size() == 2 && read[1].contains("ok") ? read[1]["ok"].get<std::string>() : "";
  }
  ~AgentWindow() {
    if (!root.empty()) remove_root(root);
  }
};

// `actions` may name the note as "{NOTE}" in their text.
inline void run_agent_window(AgentWindow& w, const std::string& tag, const std::string& mode, std::vector<json> actions,
                             int expected_items) {
  // Set before anything can fail, so the destructor also clears up after a failed ASSERT.
  w.root = ht::make_root(tag);
  w.vault_id = vault_id_to_string(*new_uuid_v7());
  ht::add_vault(w.root, w.vault_id, unlock_test::write_vault(unlock_test::Gen::ZUV5, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", w.vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(w.root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Shopping\nbuy milk\n"}}),
                                     ht::call("prefs|set_ai_enabled", {{"enabled", true}})});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  w.note_id = made[1]["ok"];
  std::string content;
  for (auto& a : actions) {
    if (a.contains("note_id")) a["note_id"] = w.note_id;
    content += a.dump() + "\n";
  }
  // The peer lives only until this function returns, so the window run has to finish in here. Its
  // port is known only now, which is why the endpoint is saved after the vault is set up.
  providers_test::ScriptedPeer peer(json::array({{{"body", json{{"message", {{"content", content}}}}.dump()}}}));
  ht::run_calls(w.root, {ht::call("local-inference|set_ai_endpoint",
                                  {{"url", "http://127.0.0.1:" + std::to_string(peer.port())}, {"model", "m"}})});
  const std::string params = "const VAULT = " + json(w.vault_id).dump() + ", NOTE = " + json(w.note_id).dump() +
                             ", PASSWORD = 'page password', MODE = " + json(mode).dump() +
                             ", TASK = 'Tidy the list', EXPECTED = " + std::to_string(expected_items) + ";";
  w.run = run_window(w.root, "agent_follow.js", params, shots_dir(tag));
  ASSERT_TRUE(w.run.steps_error.empty()) << w.run.steps_error << "\n" << read_text(w.root / "window.err.log");
  ASSERT_TRUE(w.run.probe.contains("steps")) << w.run.probe.dump();
  w.steps = w.run.probe["steps"];
}

}  // namespace zuvo::window_test::agent
