// An approved agent edit of a note that another device of the account has
// open for co-editing: A's run, with the scripted loopback model, proposes
// the edit, A applies it, and B's live document takes it and B's editor is
// handed it as splices (whether A had the note open too or not); B's note
// file holds it once B closes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/plugins/live/splices.h"
#include "core/providers/scripted_peer.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

using providers_test::ScriptedPeer;

json reply(const std::string& text) { return {{"body", json{{"message", {{"content", text}}}}.dump()}}; }

class AgentLiveDevices : public TwoDevices {
 protected:
  std::string live_text(Device& d, const std::string& note) {
    json r = d.call("live|live_session_read", {{"noteId", note}});
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : std::string();
  }
  // The note open live on `d`, its room joined on the awareness stream.
  void open_live(Device& d, const std::string& note) {
    EXPECT_EQ(d.call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
    json stats;
    for (int i = 0; i < 300; ++i) {
      stats = d.ok("sync|sync_awareness_stats");
      if (stats.value("rooms", 0) == 1 && stats.value("generation", 0) >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stats.value("rooms", 0), 1) << stats.dump();
  }
  // A's agent set up over its vault: AI on, the loopback model, the note
  // indexed as the interface's indexer does it.
  // The engines are chosen when the program starts: A starts again.
  void ready_agent(const ScriptedPeer& peer, const std::string& note, const std::string& text) {
    a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
    a_->ok("local-inference|set_ai_endpoint",
           {{"url", "http://127.0.0.1:" + std::to_string(peer.port())}, {"model", "m"}});
    a_.reset();
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    const fs::path in = dir_ / "notes.json", out = dir_ / "entries.json";
    std::ofstream(in) << json{{note, text}}.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                            in.string() + " > " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const auto& e : json::parse(std::ifstream(out))) a_->ok("vault-indices|vault_indices_apply", e);
  }
  // A's run over the note and the apply of its one edit; the outcome.
  json run_and_apply(const std::string& note, const json& edit) {
    json run = a_->call("agent|agent_start", {{"task", "fix the line"},
                                              {"grant", {{"kind", "notes"}, {"value", {note}}}},
                                              {"language", nullptr},
                                              {"history", json::array()},
                                              {"settings", json::array()},
                                              {"attachments", json::array()},
                                              {"onOpen", 1},
                                              {"onProgress", 2}});
    EXPECT_TRUE(run.contains("ok")) << run.dump();
    if (!run.contains("ok")) return run;
    EXPECT_EQ(run["ok"]["proposal"]["edits"], json::array({edit})) << run.dump();
    return a_->call("agent|agent_apply", {{"runId", run["ok"]["view"]["runId"]},
                                          {"approved", {edit}},
                                          {"approvedNewNotes", json::array()},
                                          {"approvedSettings", json::array()},
                                          {"approval", "individual"}});
  }
  // B's editor: applies the splices it takes to its text until that is
  // `want` (or time runs out).
  std::string b_editor_follows(const std::string& note, std::string text, const std::string& want) {
    for (int i = 0; i < 150 && text != want; ++i) {
      std::vector<live::RemoteSplice> list;
      for (const auto& s : b_->ok("live|live_session_take_remote_splices", {{"noteId", note}}))
        list.push_back({s["from"].get<uint64_t>(), s["to"].get<uint64_t>(), s["insert"]});
      text = live::apply_splices(text, list);
      if (text != want) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }
};

TEST_F(AgentLiveDevices, AnEditAppliedOnAReachesTheDocumentBHasOpen) {
  if (!have("node")) GTEST_SKIP() << "node is not installed";
  const struct {
    const char* name;
    bool open_on_a;
  } cases[] = {{"co-edited on both", true}, {"open on B only", false}};
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "# Shared\n\nfirst line\nsecond line\n";
    const std::string note = a_->create(text);
    const json edit = {{"noteId", note}, {"kind", "replace"}, {"anchor", "second line"}, {"replacement", "second line, agreed"}};
    ScriptedPeer peer(json::array({reply(json{{"action", "propose_edit"},
                                              {"note_id", note},
                                              {"anchor", "second line"},
                                              {"replacement", "second line, agreed"}}
                                             .dump() +
                                         "\n" + json{{"action", "finish"}, {"summary", "one edit"}}.dump())}));
    ready_agent(peer, note, text);
    ASSERT_FALSE(HasFatalFailure());
    a_->sync();
    b_->sync();
    ASSERT_EQ(b_->read(note), text);
    open_live(*b_, note);
    if (c.open_on_a) open_live(*a_, note);
    ASSERT_FALSE(HasFailure());

    const json applied = run_and_apply(note, edit);
    ASSERT_TRUE(applied.contains("ok")) << applied.dump();
    EXPECT_EQ(applied["ok"]["applied"], 1);
    EXPECT_EQ(applied["ok"]["notesWritten"], json::array({note}));
    EXPECT_EQ(applied["ok"]["restorePoints"].size(), 1u);
    const std::string edited = "# Shared\n\nfirst line\nsecond line, agreed\n";
    EXPECT_EQ(a_->read(note), edited);
    if (c.open_on_a) {
      EXPECT_EQ(live_text(*a_, note), edited);
    } else {
      a_->sync();
      b_->sync();
    }

    EXPECT_EQ(b_editor_follows(note, text, edited), edited);
    EXPECT_EQ(live_text(*b_, note), edited);
    if (c.open_on_a) {
      EXPECT_EQ(a_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
    }
    EXPECT_EQ(b_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(b_->read(note), edited);
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
