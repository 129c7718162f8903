// The agent's host-test fixture: a zuvo_headless vault of 100 notes that the
// interface's indexer indexed, with the scripted loopback model as its
// provider, and the requests the tests send.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace zuvo::unlock_test {

namespace fs = std::filesystem;
using headless_test::call;
using json = nlohmann::ordered_json;
using pj = nlohmann::json;
using providers_test::ScriptedPeer;

// Helpers here build the JSON that the agent tests exchange with the host and with the scripted
// model. For each test the fixture makes a fresh root with one vault and removes it afterwards. A
// test points the vault at its peer with loopback, then lets fill_vault unlock the host, create
// the notes and index them, and only then sends the line made by start. The ids collected on the
// way let it name single notes in grants and expected results.
inline pj reply(const std::string& text) { return {{"body", json{{"message", {{"content", text}}}}.dump()}}; }
inline std::string action(const json& a) { return a.dump(); }

// The line is taken by value, so the caller's own line keeps no async id and can be sent again
// with another.
inline json with_async(json line, int id) {
  line["async"] = id;
  return line;
}

class AgentHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("agent-run");
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}); }
  // This sends its line through a run of its own on root_, not through a host the test holds. The
  // agent's engines are chosen when the program starts, so call it before starting the host that
  // will run the agent.
  void loopback(const ScriptedPeer& peer) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    headless_test::run_lines(root_, {call("local-inference|set_ai_endpoint", {{"url", url}, {"model", "m"}}).dump()});
  }
  // 100 notes: 80 at the top, 10 in Private, 5 in Archive (excluded), 5 templates.
  template <typename Host>
  void fill_vault(Host& host) {
    // The unlock has to come first, as the later calls work on the open vault. A failed ASSERT
    // leaves only this function, so a caller that must stop as well has to check HasFatalFailure.
    ASSERT_TRUE(host.send(unlock()).contains("ok"));
    ASSERT_TRUE(host.send(call("prefs|set_ai_enabled", {{"enabled", true}})).contains("ok"));
    ASSERT_TRUE(host.send(call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Archive"}}}}})).contains("ok"));
    pj notes = pj::object();
    for (int i = 0; i < 100; ++i) {
      std::string text;
      if (i < 80) text = "# Note " + std::to_string(i) + "\nline " + std::to_string(i) + "\n";
      else if (i < 90) text = "---\nfolder: Private\n---\n# Plan " + std::to_string(i) + "\nsecret plan\n";
      else if (i < 95) text = "---\nfolder: Archive\n---\n# Old " + std::to_string(i) + "\n";
      else text = "---\ntemplate: true\n---\n# Template " + std::to_string(i) + "\n";
      json made = host.send(call("notes|note_create", {{"plaintext", text}}));
      ASSERT_TRUE(made.contains("ok")) << made.dump();
      // Ids are kept in creation order, so the loop's ranges apply to them: ids_[79] is the last
      // top note, ids_[80] the first in Private, ids_[90] the first in Archive and ids_[95] the
      // first template.
      ids_.push_back(made["ok"]);
      // This object sorts its keys, so the file lists the notes by id and not in the order they
      // were made.
      notes[ids_.back()] = text;
    }
    const fs::path in = root_ / "notes.json", out = root_ / "entries.json";
    // The unnamed stream closes at the end of the statement, so the file is complete before node
    // reads it.
    std::ofstream(in) << notes.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                            in.string() + " > " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    index(host);
  }
  // The entries the interface's indexer made, applied as it applies them.
  template <typename Host>
  void index(Host& host) {
    // Entries are parsed with sorted keys, while call takes the ordered type; the dump and second
    // parse convert one to the other.
    for (const auto& e : pj::parse(std::ifstream(root_ / "entries.json")))
      ASSERT_TRUE(host.send(call("vault-indices|vault_indices_apply", json::parse(e.dump()))).contains("ok"));
  }
  static json start(const json& grant, const std::string& task = "tidy up") {
    return call("agent|agent_start", {{"task", task},
                                      {"grant", grant},
                                      {"language", nullptr},
                                      {"history", json::array()},
                                      {"settings", json::array()},
                                      {"attachments", json::array()},
                                      {"onOpen", 1},
                                      {"onProgress", 2}});
  }
  static json vault_grant() { return {{"kind", "vault"}}; }
  // A command's events are printed after its answer: one more line reads them.
  template <typename Host>
  static void settle(Host& host) {
    ASSERT_TRUE(host.send(call("agent|agent_last_run")).contains("ok"));
  }

  fs::path root_;
  std::string vault_;
  std::vector<std::string> ids_;
  // SetUp writes the vault with this password and unlock() sends it, so the two cannot drift
  // apart.
  const std::string password_ = "correct horse";
};

}  // namespace zuvo::unlock_test
