// The agent's apply and undo through zuvo_headless on a real vault: only the
// approved notes change, new notes get their folder line, settings are
// stored, undo brings texts and settings back and retries a pruned
// snapshot; a kill during the apply leaves every note whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

const std::string kRun = "0190a000-0000-7000-8000-0000000000aa";

// One device with a vault of its own; no server.
class AgentApplyHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("agent-apply");
    a_ = std::make_unique<Device>(dir_ / "a");
    json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
    ASSERT_TRUE(ticket.is_object());
    id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
  }
  void TearDown() override {
    a_.reset();
    if (HasFailure()) std::cerr << "kept " << dir_ << "\n";
    else if (!dir_.empty()) ::zuvo::headless_test::remove_root(dir_);
  }
  json open_run(json scope, json edits, json new_notes = json::array(), json settings = json::array()) {
    return a_->driver({{"driver", "agent_run_open"}, {"runId", kRun}, {"scope", scope}, {"edits", edits},
                       {"newNotes", new_notes}, {"settings", settings}});
  }
  json apply(json approved, json new_notes = json::array(), json settings = json::array(),
             const std::string& approval = "bulk") {
    return a_->driver({{"driver", "agent_apply"}, {"runId", kRun}, {"approved", approved},
                       {"approvedNewNotes", new_notes}, {"approvedSettings", settings}, {"approval", approval}});
  }
  json undo() { return a_->driver({{"driver", "agent_undo"}, {"runId", kRun}}); }
  static json edit(const std::string& note, const std::string& kind, const std::string& anchor,
                   const std::string& replacement) {
    return {{"noteId", note}, {"anchor", anchor}, {"replacement", replacement}, {"kind", kind}};
  }
  fs::path dir_;
  std::unique_ptr<Device> a_;
  std::string id_a_;

  // Files below the device's folders (vaults, logs, state) holding `text`.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(dir_)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) out.push_back(f.path().string());
    }
    return out;
  }

  bool saw_changed_event() {
    for (const auto& e : a_->all_events())
      if (e.value("event", "") == "zuvo://agent-notes-changed") return true;
    return false;
  }
};

TEST_F(AgentApplyHost, AppliesTheApprovedSubsetAndUndoesIt) {
  const std::string a = a_->create("# A\n\nalpha\n"), b = a_->create("---\nfolder: Work\n---\n# B\n"),
                    c = a_->create("# C\n\ngamma\n");
  ASSERT_EQ(open_run({a, b}, {edit(a, "replace", "alpha", "ALPHA"), edit(b, "move", "", "/"),
                              edit(c, "append", "", "more")},
                     {{{"title", "Fresh"}, {"body", "new body"}, {"folder", nullptr}}}),
            (json{{"ok", nullptr}}));
  // Arguments that do not decode run nothing.
  json bad = apply({edit(a, "replace", "alpha", "ALPHA")}, json::array(), json::array(), "sometimes");
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_EQ(a_->read(a), "# A\n\nalpha\n");
  // The move is left out of the approval; c is outside the scope.
  json out = apply({edit(a, "replace", "alpha", "ALPHA"), edit(c, "append", "", "more")}, {0});
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(out["ok"]["applied"], 1);
  EXPECT_EQ(out["ok"]["refused"], (json::array({{{"noteId", c}, {"index", 1}, {"reason", "outOfScope"}}})));
  EXPECT_EQ(out["ok"]["notesWritten"], json::array({a}));
  ASSERT_EQ(out["ok"]["notesCreated"].size(), 1u);
  EXPECT_EQ(a_->read(a), "# A\n\nALPHA\n");
  EXPECT_EQ(a_->read(b), "---\nfolder: Work\n---\n# B\n");
  EXPECT_EQ(a_->read(c), "# C\n\ngamma\n");
  const std::string created = out["ok"]["notesCreated"][0];
  EXPECT_EQ(a_->read(created).rfind("---\ntitle: Fresh\n", 0), 0u) << a_->read(created);
  EXPECT_TRUE(saw_changed_event());
  // Nothing of the notes' texts is written in the clear: no log line, no
  // working file, only the sealed notes and snapshots.
  EXPECT_TRUE(files_holding("ALPHA").empty()) << files_holding("ALPHA")[0];
  EXPECT_TRUE(files_holding("new body").empty()) << files_holding("new body")[0];

  // A setting approved on its own, then the move.
  ASSERT_EQ(open_run({a, b}, {edit(b, "move", "", "/")}, json::array(),
                     {{{"intentId", "editor.time-format"}, {"value", "24h"}, {"folder", nullptr}}}),
            (json{{"ok", nullptr}}));
  json set = apply(json::array(), json::array(),
                   {{{"intentId", "editor.time-format"}, {"value", "24h"}, {"folder", nullptr}}}, "individual");
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  EXPECT_EQ(set["ok"]["settingsChanged"],
            (json::array({{{"intentId", "editor.time-format"}, {"previous", nullptr}, {"previousFolder", nullptr}}})));
  EXPECT_EQ(a_->ok("prefs|prefs_read")["time_format"], "24h");
  json moved = apply({edit(b, "move", "", "/")});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  EXPECT_EQ(a_->read(b), "---\n---\n# B\n");

  json undone = undo();
  ASSERT_TRUE(undone.contains("ok")) << undone.dump();
  // The three applies of one run merged into one record.
  EXPECT_EQ(undone["ok"]["reverted"], 2);
  EXPECT_EQ(undone["ok"]["settingsReverted"], 1);
  EXPECT_EQ(undone["ok"]["notesCreatedNotReverted"], 1);
  EXPECT_EQ(a_->read(a), "# A\n\nalpha\n");
  EXPECT_EQ(a_->read(b), "---\nfolder: Work\n---\n# B\n");
  EXPECT_EQ(a_->read(created).rfind("---\ntitle: Fresh\n", 0), 0u);
  EXPECT_TRUE(a_->ok("prefs|prefs_read")["time_format"].is_null());
  EXPECT_EQ(undo()["error"], (json{{"kind", "NoSuchRun"}}));
}

TEST_F(AgentApplyHost, APrunedSnapshotIsRetriedBySecondUndo) {
  const std::string a = a_->create("# A\n\none\n"), b = a_->create("# B\n\ntwo\n");
  ASSERT_EQ(open_run({a, b}, {edit(a, "replace", "one", "1"), edit(b, "replace", "two", "2")}),
            (json{{"ok", nullptr}}));
  json out = apply({edit(a, "replace", "one", "1"), edit(b, "replace", "two", "2")});
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  ASSERT_EQ(out["ok"]["restorePoints"].size(), 2u);
  // b's restore point disappears from the snapshots folder, then comes back.
  // The points come in the order of the note ids, which two notes made in
  // the same millisecond do not keep.
  std::string b_snapshot;
  for (const auto& point : out["ok"]["restorePoints"])
    if (point[0] == b) b_snapshot = point[1];
  ASSERT_FALSE(b_snapshot.empty()) << out.dump();
  const fs::path snapshots = a_->vault(id_a_) / "snapshots";
  fs::path held;
  for (const auto& f : fs::recursive_directory_iterator(snapshots))
    if (f.is_regular_file() && f.path().filename().string().find(b_snapshot) != std::string::npos) held = f.path();
  ASSERT_FALSE(held.empty());
  const fs::path aside = dir_ / "aside";
  fs::rename(held, aside);
  json first = undo();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["reverted"], 1);
  EXPECT_EQ(first["ok"]["failed"], json::array({b}));
  EXPECT_EQ(a_->read(a), "# A\n\none\n");
  EXPECT_EQ(a_->read(b), "# B\n\n2\n");
  fs::rename(aside, held);
  json second = undo();
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["reverted"], 1);
  EXPECT_TRUE(second["ok"]["failed"].empty());
  EXPECT_EQ(a_->read(b), "# B\n\ntwo\n");
}

// A note open for co-editing takes the approved edit into its document.
TEST_F(AgentApplyHost, AnOpenNoteTakesTheEditIntoItsDocument) {
  const std::string note = a_->create("# Live\n\nbefore\n");
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(open_run({note}, {edit(note, "append", "", "from the agent")}), (json{{"ok", nullptr}}));
  json out = apply({edit(note, "append", "", "from the agent")});
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(out["ok"]["notesWritten"], json::array({note}));
  const std::string want = "# Live\n\nbefore\n\nfrom the agent\n";
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", note}})["ok"], want);
  EXPECT_EQ(a_->read(note), want);
  json undone = undo();
  ASSERT_TRUE(undone.contains("ok")) << undone.dump();
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", note}})["ok"], "# Live\n\nbefore\n");
}

// Killed while the apply writes: each note has its old or its new text, and
// a note that changed has its old text among its versions.
TEST_F(AgentApplyHost, AKillDuringTheApplyLeavesWholeNotes) {
  std::vector<std::string> ids;
  json edits = json::array();
  for (int i = 0; i < 60; ++i) {
    ids.push_back(a_->create("# N" + std::to_string(i) + "\n\nold text " + std::string(2000, 'o') + "\n"));
    edits.push_back(edit(ids.back(), "replace", "old text", "new text"));
  }
  ASSERT_EQ(open_run(ids, edits), (json{{"ok", nullptr}}));
  a_->ok("prefs|set_time_format", {{"value", "12h"}});
  std::mt19937 rng(std::random_device{}());
  // The apply line goes out without waiting for its answer.
  json line{{"driver", "agent_apply"}, {"runId", kRun}, {"approved", edits}, {"approvedNewNotes", json::array()},
            {"approvedSettings", json::array()}, {"approval", "bulk"}};
  a_->post_line(line);
  // The whole apply of these notes takes about a quarter of a second here.
  std::this_thread::sleep_for(std::chrono::milliseconds(120 + rng() % 240));
  ASSERT_TRUE(a_->kill9());
  a_ = std::make_unique<Device>(dir_ / "a");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  size_t changed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string tail = " text " + std::string(2000, 'o') + "\n";
    const std::string old_text = "# N" + std::to_string(i) + "\n\nold" + tail, new_text = "# N" + std::to_string(i) + "\n\nnew" + tail;
    const std::string now = a_->read(ids[i]);
    ASSERT_TRUE(now == old_text || now == new_text) << i << ": " << now.substr(0, 40);
    if (now != new_text) continue;
    ++changed;
    bool restore_point = false;
    for (const auto& v : a_->ok("snapshots|snapshot_list", {{"noteId", ids[i]}})) {
      json p = a_->call("snapshots|snapshot_preview", {{"noteId", ids[i]}, {"snapshotUuid", v["snapshot_uuid"]}});
      restore_point = restore_point || (p.contains("ok") && p["ok"] == old_text);
    }
    EXPECT_TRUE(restore_point) << i;
  }
  EXPECT_EQ(a_->ok("prefs|prefs_read")["time_format"], "12h");
  std::cerr << changed << " of " << ids.size() << " notes were written before the kill\n";
}

}  // namespace
}  // namespace zuvo::synccycle_test
