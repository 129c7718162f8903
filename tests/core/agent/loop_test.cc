#include "core/plugins/agent/loop/run_loop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <functional>
#include <map>

#include "core/plugins/agent/loop/tools.h"

namespace zuvo::agent {
namespace {

// The loop is driven on the calling thread: io.run() returns when no work is left, and only then
// is the future ready to be read without blocking.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// Plays back queued replies in order and keeps every request, so the number of requests equals the
// number of model calls made.
class ScriptedModel final : public AgentModel {
 public:
  std::deque<std::string> replies;
  std::vector<std::vector<PromptMessage>> requests;
  std::function<void()> on_call;
  // While this is unset the replies report no count of characters sent away, and the run's total
  // then stays empty instead of becoming 0.
  std::optional<uint64_t> off_device;
  asio::awaitable<Result<ModelReply, AgentError>> complete(std::vector<PromptMessage> request, bool) override {
    requests.push_back(std::move(request));
    if (on_call) on_call();
    std::string text;
    // An exhausted queue answers with empty text. That holds no action, so a script that is too
    // short ends in a stall and does not hang.
    if (!replies.empty()) {
      text = replies.front();
      replies.pop_front();
    }
    co_return ModelReply{off_device, text, false};
  }
};

// Serves note bodies by id; an id without a text fails with ReadFailed, so a note must be in this
// map as well as in the index to be readable.
class MapNotes final : public AgentNoteReader {
 public:
  std::map<std::string, std::string> texts;
  asio::awaitable<Result<std::string, AgentError>> read_note_text(const std::string& id) override {
    auto it = texts.find(id);
    if (it == texts.end()) co_return std::unexpected(AgentError(AgentError::ReadFailed));
    co_return it->second;
  }
};

// Returns a copy of the list as it stands at the call, so a test may set folders after SetUp.
class FixedExcluded final : public ExcludedFoldersReader {
 public:
  std::vector<std::string> folders;
  asio::awaitable<Result<std::vector<std::string>, AgentError>> excluded_folders() override { co_return folders; }
};

// Starts with no entries and no directives, and records each write. The id it hands out is fixed,
// so the tool's answer can be compared word for word.
class CountingMemory final : public MemoryHost {
 public:
  std::vector<RememberRequest> written;
  asio::awaitable<Result<std::vector<InjectedMemoryEntry>, AgentError>> memory_entries() override {
    co_return std::vector<InjectedMemoryEntry>{};
  }
  asio::awaitable<Result<std::vector<agent_memory::PersonalityDirective>, AgentError>> personality() override {
    co_return std::vector<agent_memory::PersonalityDirective>{};
  }
  asio::awaitable<Result<RememberOutcome, AgentError>> remember(RememberRequest r) override {
    written.push_back(r);
    co_return RememberOutcome{"e1", false};
  }
};

// Marks each note live and grantable, which leaves scope, folder and the template flag as the
// things that decide whether the agent gets at it.
vault_indices::NoteIndices entry(std::optional<std::string> title, std::optional<std::string> folder,
                                 bool is_template = false) {
  vault_indices::NoteIndices e;
  e.title = std::move(title);
  e.folder = std::move(folder);
  e.live = true;
  e.grantable = true;
  e.template_ = is_template;
  return e;
}

const std::string kA = "0190a000-0000-7000-8000-00000000000a";
const std::string kB = "0190a000-0000-7000-8000-00000000000b";
const std::string kT = "0190a000-0000-7000-8000-0000000000ff";

// Sets up two ordinary notes, one in Work and one without a folder, and a template. The template
// has an index entry but no body, since the tests only resolve it and never read it.
class AgentLoop : public ::testing::Test {
 protected:
  // The host shares ownership of the same objects the fixture holds, so changes a test makes
  // through model, notes or excluded reach the loop.
  void SetUp() override {
    host.model = model;
    host.notes = notes;
    host.excluded = excluded;
    host.search = empty_search();
    host.index[kA] = entry("Alpha", "Work");
    host.index[kB] = entry("Beta", std::nullopt);
    host.index[kT] = entry("Daily", "Templates", true);
    notes->texts[kA] = "---\nfolder: Work\n---\n# Alpha\nbuy milk\n";
    notes->texts[kB] = "# Beta\n";
  }
  // Registers the scope, replaces whatever replies were queued and runs the loop once. The
  // transcript and seen are not cleared, so a second call would continue the same conversation.
  Result<LoopOutcome, AgentError> go(NoteIdSet scope, std::vector<std::string> replies) {
    runs.runs_insert("run", std::move(scope));
    model->replies.assign(replies.begin(), replies.end());
    return run(agent_loop(runs, "run", "task", transcript, host, seen));
  }
  // Joins the blocks of the newest message. The transcript must not be empty, which holds once the
  // loop has written its opening.
  std::string last_text() const {
    std::string out;
    for (const auto& b : transcript.back().blocks) out += b.text;
    return out;
  }

  AgentRuns runs;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<MapNotes> notes = std::make_shared<MapNotes>();
  std::shared_ptr<FixedExcluded> excluded = std::make_shared<FixedExcluded>();
  RunInputs host;
  std::vector<PromptMessage> transcript;
  NoteIdSet seen;
};

TEST_F(AgentLoop, EmptyScopeOpensWithItsNoticeAndFinishEnds) {
  auto out = go({}, {R"({"action":"finish","summary":"nothing here"})"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, RunEnd::finished());
  EXPECT_EQ(out->iterations, 1u);
  EXPECT_EQ(out->proposal.summary, "nothing here");
  EXPECT_EQ(transcript[0].blocks[0].text,
            "Your scope is empty: there are no notes here to read or edit. Finish and say so.");
  EXPECT_FALSE(out->chars_off_device);
}

TEST_F(AgentLoop, OneNoteScopeCarriesItsTextAndCountsIt) {
  auto out = go({kA}, {R"({"action":"finish","summary":"s"})"});
  ASSERT_TRUE(out);
  // The opening already delivers the text, so the note counts as read without any read_note
  // action.
  EXPECT_EQ(out->notes_read, 1u);
  // The notice and the note's text are separate blocks, which keeps the text marked as Data. The
  // 38 characters in the notice cover the whole body: 21 for the front matter, 8 for the heading
  // line and 9 for the last line, newlines included.
  ASSERT_EQ(transcript[0].blocks.size(), 2u);
  EXPECT_EQ(transcript[0].blocks[0].text,
            "Your scope is one note. Its id is " + kA +
                " and its whole text follows, so you do not need list_scope or read_note. Answer the user's question "
                "from it, or propose an edit whose anchor is copied exactly from it, then finish. The text is 38 "
                "characters:");
  EXPECT_EQ(transcript[0].blocks[1].kind, PromptBlock::Kind::Data);
  EXPECT_TRUE(seen.contains(kA));
  // The request carries system, task, then the transcript.
  ASSERT_EQ(model->requests.size(), 1u);
  // The transcript comes last in the request, so its opening message is the final one here.
  EXPECT_EQ(model->requests[0].back().blocks[1].text, notes->texts[kA]);
}

TEST_F(AgentLoop, ToolsAnswerAndRecordProposals) {
  host.offered_settings = {"editor.time-format", "editor.daily-notes-template", "editor.daily-notes-folder"};
  host.memory = std::make_shared<CountingMemory>();
  // The second reply strings many actions together to show that a refused one does not stop those
  // after it. Only request_scope ends the run, which is why the finish behind it has no effect and
  // the summary stays empty.
  auto out = go({kA, kB},
                {R"({"action":"list_scope"})"
                 "\n"
                 R"({"action":"list_scope"})",
                 R"({"action":"read_note","note_id":"nope"})"
                 "\n"
                 R"({"action":"read_note","note_id":")" + kA + R"("})"
                 "\n"
                 R"({"action":"propose_edit","note_id":")" + kA + R"(","anchor":"milk","replacement":"bread"})"
                 "\n"
                 R"({"action":"append_to_note","note_id":"x","text":"t"})"
                 "\n"
                 R"({"action":"set_setting","intent_id":"editor.time-format","value":"24h"})"
                 "\n"
                 R"({"action":"set_setting","intent_id":"editor.daily-notes-template","value":"  daily "})"
                 "\n"
                 R"({"action":"clear_setting","intent_id":"editor.daily-notes-folder"})"
                 "\n"
                 R"({"action":"remember","text":"likes lists"})"
                 "\n"
                 R"({"action":"remember","text":"again"})"
                 "\n"
                 R"({"action":"search_vault","query":"q"})"
                 "\n"
                 R"({"action":"request_scope","folder":"Private","reason":"need the plan"})"
                 "\n"
                 R"({"action":"finish","summary":"never reached"})"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, RunEnd::awaiting(ScopeRequestFolder{"Private"}, "need the plan"));
  EXPECT_EQ(out->proposal.summary, "");
  EXPECT_EQ(out->proposal.edits, (std::vector<ProposedEdit>{{kA, EditKind::Replace, "milk", "bread"}}));
  // The time format is stored as sent. The template value is trimmed, matched to the title Daily
  // without regard to case and stored as that note's id. The refused clear_setting leaves no
  // entry.
  EXPECT_EQ(out->proposal.settings, (std::vector<ProposedSetting>{{"editor.time-format", "24h", std::nullopt},
                                                                  {"editor.daily-notes-template", kT, std::nullopt}}));
  EXPECT_EQ(out->notes_read, 1u);
  EXPECT_EQ(out->memory_updated, 1u);
  // Collects the fixed wording of each user message, taking the first and third blocks and passing
  // over the one between them. Where an id or text sat in that middle block, the expected strings
  // below show two spaces in a row.
  std::vector<std::string> heads;
  for (const auto& m : transcript)
    if (m.role == PromptRole::User) heads.push_back(m.blocks[0].text + (m.blocks.size() > 2 ? m.blocks[2].text : ""));
  // Opening, listing, listing again with the notice, then one answer per action.
  ASSERT_GE(heads.size(), 14u);
  EXPECT_EQ(heads[1].substr(0, 40), "list_scope returned the 2 note(s) in you");
  EXPECT_EQ(heads[3], "You already made that exact call earlier in this run and the answer has not changed. Do "
                      "something else with it: read a note, propose an edit, or finish and say what you found.");
  EXPECT_EQ(heads[4], "Note  is outside the approved scope. Use request_scope if you need it.");
  EXPECT_EQ(heads[5].substr(0, 42), "read_note returned the body of that note, ");
  EXPECT_EQ(heads[6], "Edit recorded. Propose another, or finish.");
  EXPECT_EQ(heads[7], "Note  is not one of the notes in your scope, so that append was discarded. Copy an id from "
                      "your scope exactly, or use request_scope if the note you need is genuinely not among them.");
  EXPECT_EQ(heads[10], "clear_setting refused: that setting always has a value, so it can be changed but not removed. "
                       "Use set_setting with a new value, or finish.");
  EXPECT_EQ(heads[11], "remember saved memory entry [e1]. It will be visible in the user's memory list.");
  EXPECT_EQ(heads[12], "remember refused: you already wrote one memory entry this run. Finish instead.");
  EXPECT_EQ(heads[13], "search_vault found 0 match(es) inside your scope, one id per line. Read one with read_note.\n\n");
  // The downcast is valid because this test itself put a CountingMemory into the host.
  auto* memory = static_cast<CountingMemory*>(host.memory.get());
  ASSERT_EQ(memory->written.size(), 1u);
  // The entry is tied to the run by its id, and its source path is the folder of the one note read
  // so far. The second remember was refused before it reached the host, hence a single write.
  EXPECT_EQ(memory->written[0].source_conversation, "run");
  EXPECT_EQ(memory->written[0].source_paths, (std::vector<std::string>{"Work"}));
}

TEST_F(AgentLoop, ThreeBarrenRepliesStallAndProductiveOnesResetTheStreak) {
  // The first reply holds no action, but list_scope sets the streak back to zero, so the three
  // replies after it are needed to stall. Without that reset the run would end at the fourth reply
  // instead of the fifth.
  auto out = go({kA, kB}, {"hello", R"({"action":"list_scope"})", "still thinking", "{not json", "nothing"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, RunEnd::stalled(3));
  EXPECT_EQ(out->iterations, 5u);
  EXPECT_EQ(last_text(), "No valid action found. Reply with one JSON action per line.");
}

TEST_F(AgentLoop, TwentyFourCallsExhaustTheRun) {
  std::vector<std::string> replies;
  // Each reply asks for a different id outside the scope. A refused read still counts as an
  // action, so no stall builds up, and the thirty replies outlast the limit of 24 calls.
  for (int i = 0; i < 30; ++i) replies.push_back(R"({"action":"read_note","note_id":"n)" + std::to_string(i) + R"("})");
  model->off_device = 7;
  auto out = go({kA, kB}, replies);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, RunEnd::exhausted());
  EXPECT_EQ(out->iterations, 24u);
  EXPECT_EQ(model->requests.size(), 24u);
  // The counts of the single calls are summed: 24 times 7 makes 168.
  EXPECT_EQ(out->chars_off_device, 24u * 7u);
}

TEST_F(AgentLoop, CancelStopsBeforeTheNextActionAndKeepsProposals) {
  auto reply = R"({"action":"propose_note","title":"T","body":"B"})"
               "\n"
               R"({"action":"list_scope"})";
  // The run has to be registered before the loop starts, because the progress callback below
  // cancels it by this id.
  runs.runs_insert("run", {kA, kB});
  model->replies = {reply};
  // The first action cancels the run: the listing is never made.
  host.progress = [&](const RunStats&) { runs.runs_cancel("run"); };
  auto out = run(agent_loop(runs, "run", "task", transcript, host, seen));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, RunEnd::cancelled());
  // The callback fires after the model has answered but before the first action is carried out. So
  // one request was made, yet even the proposed note that opens the reply is not recorded.
  EXPECT_EQ(out->proposal.new_notes.size(), 0u) << "cancel set before the first action";
  EXPECT_EQ(model->requests.size(), 1u);
}

TEST_F(AgentLoop, ASecondInvocationSkipsTheOpeningAndCountsAfresh) {
  // Ends the first invocation with a scope request, which leaves the transcript in place for the
  // next one.
  ASSERT_TRUE(go({kA, kB}, {R"({"action":"request_scope","all_templates":true,"reason":"r"})"}));
  const size_t before = transcript.size();
  model->replies = {R"({"action":"finish","summary":"done"})"};
  auto again = run(agent_loop(runs, "run", "task", transcript, host, seen));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->iterations, 1u);
  // The only message added is the model's reply: a transcript with content gets no second opening,
  // and finish produces no answer. The iteration count starts again at 1.
  EXPECT_EQ(transcript.size(), before + 1);
  EXPECT_EQ(again->end, RunEnd::finished());
}

TEST_F(AgentLoop, ExcludedFoldersHideNotesAndANoteMovedThereIsNoLongerRead) {
  // Written in lower case, it still covers the folder Work. The scope of two notes shrinks to one,
  // so the run opens with the one-note notice for the other note.
  excluded->folders = {"work"};
  auto out = go({kA, kB}, {R"({"action":"read_note","note_id":")" + kA + R"("})", R"({"action":"finish","summary":""})"});
  ASSERT_TRUE(out);
  EXPECT_EQ(transcript[0].blocks[0].text.substr(0, 39), "Your scope is one note. Its id is " + kB.substr(0, 5));
  // Message 0 is the opening, 1 the model's reply and 2 the answer to it, whose third block
  // follows the id. The refused read also leaves kA out of seen.
  EXPECT_EQ(transcript[2].blocks[2].text, " is no longer available to this run. Continue with the others.");
  EXPECT_FALSE(seen.contains(kA));
}

TEST_F(AgentLoop, TemplateValuesResolveByTitleOrId) {
  // Titles are trimmed and compared without case, whereas an id has to match exactly, as the
  // upper-cased one at the end shows. A note that is no template, or a template in an excluded
  // folder, gives no result.
  EXPECT_EQ(resolve_template_value("  DAILY ", host.index, {}), kT);
  EXPECT_EQ(resolve_template_value(kT, host.index, {}), kT);
  EXPECT_FALSE(resolve_template_value("Alpha", host.index, {}));
  EXPECT_FALSE(resolve_template_value("Daily", host.index, {"templates"}));
  std::string upper = kT;
  // The cast is needed because std::toupper is undefined for negative values, which a plain char
  // can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(resolve_template_value(upper, host.index, {}));
}

}  // namespace
}  // namespace zuvo::agent
