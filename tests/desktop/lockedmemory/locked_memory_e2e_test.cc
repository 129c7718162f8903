// What a lock leaves in the program's memory. A device of a person's vault
// writes its preferences (a saved view it writes a note's field through, a
// folder), creates, edits and searches notes, merges edits made on a second
// device, imports a text attachment and finds its text, lists and previews a
// note's versions, adds a word to its dictionary and checks it, patches the
// frontmatter of a note open in a live session, lets the agent run over two
// notes with the loopback model and applies its edit, holds a chat, writes a
// memory and a personality directive and exports the vault; every version of
// every text carries marker words of its own. Its process memory (heap,
// anonymous mappings, stacks) holds the markers of what the open vault
// keeps, and none of them once the lock has answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/providers/scripted_peer.h"
#include "desktop/synccycle/two_devices.h"
#include "process_memory_scan.h"

namespace zuvo::synccycle_test {
namespace {

using providers_test::ScriptedPeer;

class LockedProcessMemory : public TwoDevices {
 protected:
  using Words = std::vector<std::string>;

  // Each step writes its content under fresh markers and answers those the
  // open vault keeps (others, such as the words of replaced versions, are
  // looked for after the lock only).

  Words notes_merged_and_searched() {
    std::vector<std::string> notes;
    std::vector<Words> note_words;
    for (int i = 0; i < 12; ++i) {
      Words words{markers_.next(), markers_.next()};
      notes.push_back(a_->create("# " + words[0] + "\n\nThe first draft of " + words[1] + ".\n"));
      note_words.push_back(words);
    }
    for (int version = 0; version < 3; ++version)
      for (int i = 0; i < 12; ++i) {
        Words words{markers_.next(), markers_.next()};
        a_->update(notes[i], "# " + words[0] + "\n\nVersion " + std::to_string(version) + " of " + words[1] + ".\n");
        note_words[i] = words;
      }
    for (int i = 0; i < 12; i += 3) {
      const json hits = a_->ok("notes|note_search", {{"query", note_words[i][1]}});
      EXPECT_FALSE(hits.empty()) << note_words[i][1];
    }
    // Six notes edited on both devices before either sees the other's edit.
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(b_->sync()["state"], "idle");
    for (int i = 0; i < 6; ++i) {
      const std::string on_a = markers_.next(), on_b = markers_.next();
      a_->update(notes[i], a_->read(notes[i]) + "\nAdded on this device: " + on_a + ".\n");
      b_->update(notes[i], "Added on the other device: " + on_b + ".\n\n" + b_->read(notes[i]));
      note_words[i].push_back(on_a);
      note_words[i].push_back(on_b);
    }
    EXPECT_EQ(b_->sync()["state"], "idle");
    EXPECT_EQ(a_->sync()["state"], "idle");
    for (int i = 0; i < 6; ++i) {
      const std::string merged = a_->read(notes[i]);
      for (const auto& w : note_words[i]) EXPECT_NE(merged.find(w), std::string::npos) << w << " in " << merged;
    }
    Words held;
    for (const auto& words : note_words) held.insert(held.end(), words.begin(), words.end());
    return held;
  }

  // A text attachment: its text is extracted, and a note that embeds it is
  // found by a word of it.
  Words attachment() {
    const std::string attached = markers_.next();
    const json imported = a_->ok("attachments|attachment_import",
                                 {{"source", {{"kind", "bytes"},
                                              {"bytes", headless_test::byte_array("Inventory of " + attached + "\n")},
                                              {"filename", "inventory.txt"}}}});
    EXPECT_TRUE(imported.contains("id")) << imported.dump();
    if (!imported.contains("id")) return {};
    const std::string id = imported["id"];
    EXPECT_NE(a_->ok("attachments|attachment_read_text", {{"id", id}}).dump().find(attached), std::string::npos);
    const std::string embedding = markers_.next();
    a_->create("# " + embedding + "\n\n![[att:" + id + "]]\n");
    EXPECT_FALSE(a_->ok("notes|note_search", {{"query", attached}}).empty());
    return {embedding};
  }

  // A chat of two turns, a memory and a personality directive. Each command
  // reads them from their files, so none is kept.
  Words chat_and_memory() {
    const std::string asked = markers_.next(), answered = markers_.next();
    const json first = {{"turns", {{{"id", "t1"}, {"role", "user"}, {"text", "Tell me about " + asked}}}}};
    const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", first.dump()}});
    json grown = first;
    grown["turns"].push_back({{"id", "t2"}, {"role", "assistant"}, {"text", "It is " + answered}});
    a_->ok("chats|chats_append_turn", {{"conversationIdHex", chat}, {"turnsPayload", grown.dump()}});
    EXPECT_NE(a_->ok("chats|chats_read", {{"conversationIdHex", chat}}).dump().find(answered), std::string::npos);
    const std::string remembered = markers_.next(), directed = markers_.next();
    a_->ok("memory|memory_write", {{"text", "Remember " + remembered}});
    a_->ok("memory|personality_write",
           {{"directives", json::array({{{"text", "Mention " + directed}, {"updated_at", 7}}})}});
    return {};
  }

  // A board view, approved, that a note's field is written through, and a
  // folder of the daily notes.
  Words preferences() {
    const std::string view = markers_.next(), folder = markers_.next(), task = markers_.next();
    const json board = {{"id", "board"},          {"name", "Board " + view},  {"view_type", "board"},
                        {"filters", {{"kind", "all"}}}, {"group_by", "status"}, {"lanes", {"open", "done"}},
                        {"version", 1},          {"write_fields", {"status"}}};
    a_->ok("prefs|set_view_approval", {{"viewId", "board"}, {"version", 1}, {"definition", board}});
    a_->ok("prefs|set_daily_folder", {{"folder", "Journal/" + folder}});
    const std::string note = a_->create("---\nstatus: open\n---\n# " + task + "\n");
    a_->ok("notes|note_set_field", {{"noteId", note}, {"viewId", "board"}, {"field", "status"},
                                    {"expectedValue", "open"}, {"newValue", "done"}});
    EXPECT_EQ(a_->read(note), "---\nstatus: done\n---\n# " + task + "\n");
    const std::string read = a_->ok("prefs|prefs_read").dump();
    EXPECT_NE(read.find(view), std::string::npos) << read;
    return {view, folder, task};
  }

  // A note's versions listed, and its first one previewed.
  Words snapshots() {
    const std::string first = markers_.next(), last = markers_.next();
    const std::string note = a_->create("# Diary\n\n" + first + "\n");
    a_->update(note, "# Diary\n\n" + last + "\n");
    const json versions = a_->ok("snapshots|snapshot_list", {{"noteId", note}});
    bool previewed = false;
    for (const auto& v : versions) {
      const json text = a_->ok("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", v["snapshot_uuid"]}});
      previewed = previewed || text == "# Diary\n\n" + first + "\n";
    }
    EXPECT_TRUE(previewed) << versions.dump();
    return {first, last};
  }

  // A word of the personal dictionary, and a spell check that knows it.
  Words dictionary() {
    const std::string word = markers_.next(), unknown = markers_.next();
    a_->ok("spell|add_to_personal_dictionary", {{"word", word}});
    const json checked = a_->ok("spell|spell_check", {{"words", {word, unknown}}, {"langs", {"en-US"}}});
    EXPECT_EQ(checked.dump(), json::array({{{"misspelled", false}, {"suggestions", json::array()}, {"word", word}},
                                           {{"misspelled", true}, {"suggestions", json::array()}, {"word", unknown}}})
                                  .dump());
    return {word};
  }

  // A note open in a live session, its frontmatter patched.
  Words live_session() {
    const std::string body = markers_.next(), tag = markers_.next();
    const std::string note = a_->create("# Together\n\n" + body + "\n");
    EXPECT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
    const std::string patched = "---\ntags: " + tag + "\n---\n# Together\n\n" + body + "\n";
    EXPECT_TRUE(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", patched}}).contains("ok"));
    EXPECT_EQ(a_->ok("live|live_session_read", {{"noteId", note}}), patched);
    return {body, tag};
  }

  // The agent's notes are written, and its model set up, before the rest:
  // the engines are chosen when the program starts, so A starts again.
  void ready_agent() {
    agent_words_ = {markers_.next(), markers_.next(), markers_.next(), markers_.next()};
    for (int i = 0; i < 2; ++i)
      agent_notes_.push_back(a_->create("# Errand\n\nBuy " + agent_words_[i] + ".\n"));
    const json edit = {{"action", "propose_edit"}, {"note_id", agent_notes_[0]}, {"anchor", agent_words_[0]},
                       {"replacement", agent_words_[2]}};
    const json finish = {{"action", "finish"}, {"summary", "Changed " + agent_words_[3]}};
    model_ = std::make_unique<ScriptedPeer>(
        json::array({{{"body", json{{"message", {{"content", edit.dump() + "\n" + finish.dump()}}}}.dump()}}}));
    a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
    a_->ok("local-inference|set_ai_endpoint", {{"url", "http://127.0.0.1:" + std::to_string(model_->port())}, {"model", "m"}});
    a_.reset();
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  }
  // A run over the two notes, its edit applied.
  Words agent_run() {
    const std::string task = markers_.next();
    for (size_t i = 0; i < agent_notes_.size(); ++i)
      a_->ok("vault-indices|vault_indices_apply",
             {{"noteId", agent_notes_[i]}, {"title", "Errand"}, {"wikilinks", json::array()}, {"tags", json::array()},
              {"properties", json::array()}, {"live", false}, {"grantable", true}, {"template", false}});
    const json run = a_->ok("agent|agent_start", {{"task", "Tidy " + task},
                                                  {"grant", {{"kind", "notes"}, {"value", agent_notes_}}},
                                                  {"language", nullptr},
                                                  {"history", json::array()},
                                                  {"settings", json::array()},
                                                  {"attachments", json::array()},
                                                  {"onOpen", 1},
                                                  {"onProgress", 2}});
    if (!run.contains("proposal") || !run.contains("view")) {
      ADD_FAILURE() << run.dump();
      return {};
    }
    const json edits = run["proposal"]["edits"];
    EXPECT_EQ(edits.size(), 1u) << run.dump();
    const json applied = a_->ok("agent|agent_apply", {{"runId", run["view"]["runId"]},
                                                      {"approved", edits},
                                                      {"approvedNewNotes", json::array()},
                                                      {"approvedSettings", json::array()},
                                                      {"approval", "individual"}});
    EXPECT_EQ(applied.value("applied", 0), 1) << applied.dump();
    EXPECT_EQ(a_->read(agent_notes_[0]), "# Errand\n\nBuy " + agent_words_[2] + ".\n");
    return {agent_words_[1], agent_words_[2], agent_words_[3], task};
  }

  test::Markers markers_;
  Words agent_words_;
  std::vector<std::string> agent_notes_;
  std::unique_ptr<ScriptedPeer> model_;
};

TEST_F(LockedProcessMemory, ALockLeavesNoneOfTheVaultsWordsInTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks unzeroed in its quarantine";
#endif
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  ready_agent();
  ASSERT_FALSE(HasFatalFailure());

  // What each kind of content leaves held while the vault is open.
  const struct {
    const char* kind;
    Words held;
  } steps[] = {
      {"preferences", preferences()},
      {"notes", notes_merged_and_searched()},
      {"attachment", attachment()},
      {"snapshots", snapshots()},
      {"dictionary", dictionary()},
      {"live session", live_session()},
      {"agent run", agent_run()},
      {"chat and memory", chat_and_memory()},
  };
  // An export of the whole vault.
  EXPECT_EQ(a_->call("export|vault_export_markdown", {{"destination", (dir_ / "exported").string()}}).count("ok"), 1u);

  const pid_t program = a_->program_pid();
  ASSERT_GT(program, 0);
  const test::MemoryScan open = test::scan_process_memory(program, markers_.all());
  ASSERT_EQ(open.error, "");
  const auto found_open = open.found();
  for (const auto& step : steps)
    for (const auto& w : step.held)
      EXPECT_TRUE(found_open.contains(w)) << w << " of the " << step.kind << " is not in the open vault's memory";

  EXPECT_EQ(a_->call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  const test::MemoryScan locked = test::scan_process_memory(program, markers_.all());
  ASSERT_EQ(locked.error, "");
  EXPECT_GT(locked.bytes_read, 0u);
  EXPECT_EQ(locked.total_copies(), 0) << locked.found().size() << " of " << markers_.all().size()
                                      << " markers after the lock:\n" << locked.describe();
}

}  // namespace
}  // namespace zuvo::synccycle_test
