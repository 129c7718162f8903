// Agent runs through a running zuvo_headless, on a vault of 100 notes that
// the interface's indexer indexed, with the scripted loopback model: the
// opening and progress, tools, a scope request and its approval, grant
// previews, the stalled, exhausted and cancelled ends (during a model call
// and between two actions), eviction of the oldest of nine runs, the
// edit-format probe, and a lock that wipes runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/providers/async_headless.h"
#include "tests/desktop/agent/agent_host.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using json = nlohmann::ordered_json;
using pj = nlohmann::json;
using providers_test::AsyncHeadless;
using providers_test::ScriptedPeer;

TEST_F(AgentHost, ARunOpensReportsProgressPausesForScopeAndFinishesAfterApproval) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // Four replies for two steps: the start uses three and pauses on the scope request, the approval
  // uses the last. The first has prose before its action, which must not keep the action from
  // being read.
  ScriptedPeer peer(pj::array({reply("Let me look.\n" + action({{"action", "list_scope"}})),
                               reply(action({{"action", "read_note"}, {"note_id", "no-such-note"}})),
                               reply(action({{"action", "request_scope"}, {"folder", "Private"}, {"reason", "plans"}})),
                               reply(action({{"action", "finish"}, {"summary", "done"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  (void)host.take_line_events();
  json grant = {{"kind", "notes"}, {"value", json::array()}};
  // 80 notes that count, then an unknown id and an excluded one. The answer must show a scope of
  // 80 and 1 excluded, not 82.
  for (int i = 0; i < 80; ++i) grant["value"].push_back(ids_[i]);
  grant["value"].push_back("no-such-note");
  grant["value"].push_back(ids_[90]);  // excluded
  json out = host.send(start(grant));
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  const json& o = out["ok"];
  // The model's request comes back with a kind added, and its folder stands under "folder"; a
  // grant names the same folder under "value".
  EXPECT_EQ(o["end"], json::parse(R"({"kind":"awaitingScope","request":{"kind":"folder","folder":"Private"},"reason":"plans"})"));
  EXPECT_EQ(o["view"]["scopeTotal"], 80);
  // The whole list is one grant, however many notes it names.
  EXPECT_EQ(o["view"]["userGrants"], 1);
  EXPECT_EQ(o["excludedCount"], 1);
  // One iteration for each model reply, the refused read and the scope request included.
  EXPECT_EQ(o["iterations"], 3);
  EXPECT_EQ(o["charsOffDevice"], nullptr) << "the loopback engine keeps everything on the device";
  const std::string run_id = o["view"]["runId"];
  settle(host);
  auto events = host.take_line_events();
  // Channel 1 carries the opening view of the run; messages on other channels are taken as
  // progress.
  std::vector<json> open, progress;
  for (const auto& e : events)
    if (e["event"] == "agent://channel") (e["payload"]["channel"] == 1 ? open : progress).push_back(e["payload"]["message"]);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0], json({{"runId", run_id}, {"scopeTotal", 80}, {"userGrants", 1}, {"modelGrants", 0}, {"cancelled", false}}));
  ASSERT_EQ(progress.size(), 3u);
  // Three iterations but no note read: listing the scope and a refused read do not count as
  // reading.
  EXPECT_EQ(progress[2], json({{"iterations", 3}, {"notesRead", 0}, {"charsOffDevice", nullptr}}));
  // The second request carries the tool's listing of the 80 notes, and the
  // out-of-scope answer follows in the third.
  const std::string second = ScriptedPeer::body_of(peer.request(1));
  // Request 1 is the second one, since requests are counted from 0.
  EXPECT_NE(second.find("list_scope returned the 80 note(s) in your scope"), std::string::npos);
  EXPECT_EQ(second.find("secret plan"), std::string::npos);
  EXPECT_NE(ScriptedPeer::body_of(peer.request(2)).find("is outside the approved scope"), std::string::npos);

  // The folder is given in lower case and still matches "Private". The total is that of the run
  // after the grant, 80 + 10 = 90.
  json preview = host.send(call("agent|agent_preview_grant", {{"runId", run_id}, {"grant", {{"kind", "folder"}, {"value", "private"}}}}));
  EXPECT_EQ(preview["ok"], json({{"noteCount", 10}, {"excludedCount", 0}, {"unknownCount", 0}, {"newTotal", 90}}));
  // The preview changed nothing, so the approval itself takes the scope from 80 to 90. It lets the
  // run go on, and the last reply ends it.
  json approved = host.send(call("agent|agent_approve_scope", {{"runId", run_id}, {"grant", {{"kind", "folder"}, {"value", "Private"}}}, {"onProgress", 3}}));
  ASSERT_TRUE(approved.contains("ok")) << approved.dump();
  EXPECT_EQ(approved["ok"]["end"], json({{"kind", "finished"}}));
  EXPECT_EQ(approved["ok"]["view"]["scopeTotal"], 90);
  EXPECT_EQ(approved["ok"]["view"]["modelGrants"], 1);
  EXPECT_EQ(approved["ok"]["proposal"]["summary"], "done");
  // Iterations are counted for each step: the resumed step made 1 call, and the 3 before the pause
  // are not added.
  EXPECT_EQ(approved["ok"]["iterations"], 1);
  // Nothing was applied, so there is no last run to undo.
  EXPECT_EQ(host.send(call("agent|agent_last_run"))["ok"], nullptr);
  // A finished run is still held, so cancelling it answers true; an id that was never given out
  // answers false.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], true);
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", "never"}}))["ok"], false);
}

TEST_F(AgentHost, PreviewsCountEachGrantKind) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  // Without a run id there is no scope to add to, so newTotal equals noteCount in these answers.
  auto preview = [&](const json& grant) { return host.send(call("agent|agent_preview_grant", {{"runId", nullptr}, {"grant", grant}})); };
  // 95 + 5 make up the 100 notes of the vault; the excluded ones are counted apart and stay out of
  // the total.
  EXPECT_EQ(preview(vault_grant())["ok"], json({{"noteCount", 95}, {"excludedCount", 5}, {"unknownCount", 0}, {"newTotal", 95}}));
  // Slashes around the folder name are ignored. The folder is excluded as a whole, so its 5 notes
  // show up as excluded and none as granted.
  EXPECT_EQ(preview({{"kind", "folder"}, {"value", "/Archive/"}})["ok"], json({{"noteCount", 0}, {"excludedCount", 5}, {"unknownCount", 0}, {"newTotal", 0}}));
  // One id of each sort: a plain note, an excluded one and an unknown one, each counted once in
  // its own place.
  EXPECT_EQ(preview({{"kind", "notes"}, {"value", {ids_[0], ids_[91], "unknown"}}})["ok"], json({{"noteCount", 1}, {"excludedCount", 1}, {"unknownCount", 1}, {"newTotal", 1}}));
  EXPECT_EQ(preview({{"kind", "allTemplates"}})["ok"]["noteCount"], 5);
  // ids_[0] is no template and drops out, leaving 1.
  EXPECT_EQ(preview({{"kind", "templates"}, {"value", {ids_[95], ids_[0]}}})["ok"]["noteCount"], 1);
  // With its slashes taken off this name is empty, which would mean the root. That is refused with
  // an error of its own and not read as the whole vault.
  EXPECT_EQ(preview({{"kind", "folder"}, {"value", "///"}})["error"], json({{"kind", "RootGrant"}}));
  // A grant that lacks its value fails while the arguments are read, so the error is text and has
  // no kind.
  EXPECT_EQ(preview({{"kind", "notes"}})["error"].get<std::string>().find("missing field `value`") != std::string::npos, true);
  // A run id that is given must exist; null alone stands for no run.
  EXPECT_EQ(host.send(call("agent|agent_preview_grant", {{"runId", "gone"}, {"grant", vault_grant()}}))["error"], json({{"kind", "NoSuchRun"}}));
}

TEST_F(AgentHost, BarrenRepliesStallTwentyFourCallsExhaustAndTheNinthRunEvictsTheFirst) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // Three replies without an action stall the first run. The 24 searches use up the second, and
  // after that each new run finishes on its first reply.
  pj script = pj::array({reply("thinking"), reply("still"), reply("hmm")});
  for (int i = 0; i < 24; ++i) script.push_back(reply(action({{"action", "search_scope"}, {"query", "q" + std::to_string(i)}})));
  for (int i = 0; i < 9; ++i) script.push_back(reply(action({{"action", "finish"}, {"summary", "s"}})));
  ScriptedPeer peer(script);
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  json stalled = host.send(start(vault_grant()));
  // The third barren reply in a row ends the run, so the searches in the script are left for the
  // next one.
  EXPECT_EQ(stalled["ok"]["end"], json({{"kind", "stalled"}, {"barrenIterations", 3}})) << stalled.dump();
  json exhausted = host.send(start(vault_grant()));
  EXPECT_EQ(exhausted["ok"]["end"], json({{"kind", "exhaustedIterations"}}));
  // The run ends after its 24th call without a 25th. The request count below confirms it: 3 + 24 =
  // 27.
  EXPECT_EQ(exhausted["ok"]["iterations"], 24);
  EXPECT_EQ(peer.request_count(), 27u);
  // Runs that ended stalled or exhausted are held like finished ones, so they count towards the
  // limit.
  std::vector<std::string> runs = {stalled["ok"]["view"]["runId"], exhausted["ok"]["view"]["runId"]};
  // 2 + 7 = 9 starts, one more than are held, so the oldest gives way.
  for (int i = 0; i < 7; ++i) runs.push_back(host.send(start(vault_grant()))["ok"]["view"]["runId"]);
  // Nine starts: the first run is gone, the second still held.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", runs[0]}}))["ok"], false);
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", runs[1]}}))["ok"], true);
}

TEST_F(AgentHost, CancelDuringAStalledModelCallAnswersCancelled) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // The model takes the request and does not answer, which keeps the start waiting until it is
  // cancelled.
  ScriptedPeer peer(pj::array({{{"stall", true}}}));
  loopback(peer);
  // The cancel has to be sent while the start is still unanswered, so the start is posted under
  // the number 1 and its answer fetched later.
  AsyncHeadless host(root_, {});
  fill_vault(host);
  host.post(with_async(start(vault_grant()), 1));
  // Waits for the request to reach the model, so the cancel falls within the call and not before
  // it.
  peer.request(0);
  // The header went out before the model was called; events of a command on
  // its own thread are kept for the events line.
  std::string run_id;
  // The start has not answered yet, so the run id can be had from the opening message alone.
  const json seen = host.send(json{{"driver", "events"}, {"wait_for", "agent://channel"}, {"timeout_ms", 5000}});
  for (const auto& e : seen["events"])
    if (e["event"] == "agent://channel" && e["payload"]["channel"] == 1) run_id = e["payload"]["message"]["runId"];
  ASSERT_FALSE(run_id.empty());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], true);
  // A cancel during a model call fails the command with an error. The next test shows the other
  // way out, an ok answer whose end is cancelled.
  EXPECT_EQ(host.async_answer(1)["error"], json({{"kind", "Cancelled"}}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  // The time is recorded with the test result and not checked, so a slow machine does not fail the
  // test.
  RecordProperty("cancel_to_answer_ms", std::to_string(ms));
  // A failed step keeps the run: it is still held, and cancelled.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], true);
}

// A cancel between two actions of one reply: the first reads a note whose
// file is, for the moment, a pipe, so the read waits in the host until the
// test has cancelled and then hands the note's bytes over. The second action
// never runs; the step ends cancelled and takes its run and session along.
TEST_F(AgentHost, CancelBetweenTwoActionsEndsTheStepCancelledAndDropsTheRun) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  {
    // The script below names note ids, which are known once the vault is filled. The second host
    // starts afresh, so reading the note means going to its file.
    headless_test::HeadlessProcess first(root_);
    fill_vault(first);
  }
  // One reply with two actions, so there is a point between them that needs no further model call.
  // The second reply is there to show that it is not asked for: the request count must stay at 1.
  ScriptedPeer peer(pj::array({reply(action({{"action", "read_note"}, {"note_id", ids_[0]}}) + "\n" +
                                     action({{"action", "propose_edit"}, {"note_id", ids_[1]}, {"anchor", "line 1"},
                                             {"replacement", "line one"}})),
                               reply(action({{"action", "finish"}, {"summary", "s"}}))}));
  loopback(peer);
  const fs::path file = root_ / "data" / "quvant.desktop" / "vaults" / vault_ / "notes" / (ids_[0] + ".zuv");
  // The bytes are needed twice: once through the pipe as the answer to the waiting read, and once
  // to restore the file.
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(bytes.empty());
  AsyncHeadless host(root_, {});
  // Unlocking and indexing are done before the file is swapped for a pipe, so that the run is what
  // opens the pipe first.
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  index(host);
  fs::remove(file);
  // mkfifo fails when the path exists, so the note's file has to be removed first.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  host.post(with_async(start({{"kind", "notes"}, {"value", {ids_[0], ids_[1]}}}), 1));
  // A writer opens a pipe only once a reader has it open: then the host is
  // inside the first action.
  int fd = -1;
  // Until there is a reader, a non-blocking open for writing fails at once, and the loop tries
  // again: 2000 rounds of 10 ms, about 20 seconds. A blocking open would hang the test if the host
  // never read the note.
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << "the host never read the note";
  std::string run_id;
  const json seen = host.send(json{{"driver", "events"}, {"wait_for", "agent://channel"}, {"timeout_ms", 5000}});
  for (const auto& e : seen["events"])
    if (e["event"] == "agent://channel" && e["payload"]["channel"] == 1) run_id = e["payload"]["message"]["runId"];
  EXPECT_FALSE(run_id.empty());
  // Sent while the first action still waits on the empty pipe, so the cancel is in place before
  // the second action can begin.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], true);
  (void)::fcntl(fd, F_SETFL, 0);
  // With O_NONBLOCK cleared just before, the write waits for room in the pipe and does not stop
  // short on a long note. The close that follows gives the reader its end of file.
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const json out = host.async_answer(1);
  // The pipe is replaced by a regular file with the same bytes, since a later read of it would
  // wait for a writer.
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  // The cancel was seen between actions and not in a model call, so the step answers ok with its
  // end set to cancelled.
  EXPECT_EQ(out["ok"]["end"], json({{"kind", "cancelled"}}));
  EXPECT_EQ(out["ok"]["view"]["cancelled"], true);
  // The one reply counts as an iteration although its second action was dropped.
  EXPECT_EQ(out["ok"]["iterations"], 1);
  EXPECT_EQ(out["ok"]["proposal"]["edits"], json::array()) << "the second action ran";
  EXPECT_EQ(peer.request_count(), 1u);

  // Run and session are gone: every command on the run answers NoSuchRun.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], false);
  // The same edit the second action would have proposed, so the refusal is about the run and not
  // about the edit.
  const json edit = {{"noteId", ids_[1]}, {"kind", "replace"}, {"anchor", "line 1"}, {"replacement", "line one"}};
  EXPECT_EQ(host.send(call("agent|agent_apply", {{"runId", run_id}, {"approved", {edit}}, {"approvedNewNotes", json::array()},
                                                 {"approvedSettings", json::array()}, {"approval", "individual"}}))["error"],
            json({{"kind", "NoSuchRun"}}));
  EXPECT_EQ(host.send(call("agent|agent_approve_scope", {{"runId", run_id}, {"grant", vault_grant()}, {"onProgress", 3}}))["error"],
            json({{"kind", "NoSuchRun"}}));
  EXPECT_EQ(host.send(call("agent|agent_preview_grant", {{"runId", run_id}, {"grant", vault_grant()}}))["error"],
            json({{"kind", "NoSuchRun"}}));
  EXPECT_EQ(host.send(call("agent|agent_undo", {{"runId", run_id}}))["error"], json({{"kind", "NoSuchRun"}}));
  EXPECT_EQ(host.send(call("agent|agent_last_run"))["ok"], nullptr);
  // The note of the dropped edit still has its first text.
  EXPECT_EQ(host.send(call("notes|note_read", {{"noteId", ids_[1]}}))["ok"], "# Note 1\nline 1\n");
}

// While a step runs its run's proposals are out of the session: an apply in
// that time finds nothing to apply, so the step's check-in cannot bring back
// a note the apply already made.
TEST_F(AgentHost, AnApplyWhileAStepRunsFindsNothingToApply) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // The first reply proposes a note and then pauses the run; the stalled second one keeps the
  // approved step open while the test applies.
  ScriptedPeer peer(pj::array({reply(action({{"action", "propose_note"}, {"title", "Fresh"}, {"body", "new body"}}) + "\n" +
                                     action({{"action", "request_scope"}, {"folder", "Private"}, {"reason", "plans"}})),
                               {{"stall", true}}}));
  loopback(peer);
  AsyncHeadless host(root_, {});
  fill_vault(host);
  json run = host.send(start({{"kind", "notes"}, {"value", {ids_[0]}}}));
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  ASSERT_EQ(run["ok"]["end"]["kind"], "awaitingScope");
  // The proposal is there while the run is paused, so the refusal further down comes from the
  // running step and not from a missing proposal.
  ASSERT_EQ(run["ok"]["proposal"]["newNotes"].size(), 1u);
  const std::string run_id = run["ok"]["view"]["runId"];
  // Posted, not sent: this command does not answer until its step ends, and the apply has to come
  // before that.
  host.post(with_async(call("agent|agent_approve_scope",
                            {{"runId", run_id}, {"grant", {{"kind", "folder"}, {"value", "Private"}}}, {"onProgress", 3}}),
                       1));
  peer.request(1);  // the second step waits on the model
  // New notes are approved by their position in the proposal, so 0 is the note "Fresh".
  json applied = host.send(call("agent|agent_apply", {{"runId", run_id}, {"approved", json::array()}, {"approvedNewNotes", {0}},
                                                      {"approvedSettings", json::array()}, {"approval", "individual"}}));
  // The apply itself succeeds: the run is known, and the note is merely refused as not proposed.
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["notesCreated"], json::array());
  EXPECT_EQ(applied["ok"]["refusedNewNotes"], json::array({{{"index", 0}, {"reason", "notProposed"}}}));
  // Ends the stalled model call, so the approval can answer before the test is over.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], true);
  EXPECT_EQ(host.async_answer(1)["error"], json({{"kind", "Cancelled"}}));
}

// The run keeps what it read across a scope approval: a memory learned in
// the second step still names the folder of a note read in the first, and
// is refused once that folder is excluded in between.
TEST_F(AgentHost, AMemoryAfterAScopeApprovalNamesTheFoldersReadBeforeIt) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  {
    // The script has to name the note in Private, so a first host fills the vault and the ids are
    // known before the model is set up.
    headless_test::HeadlessProcess first(root_);
    fill_vault(first);
  }
  const std::string plan = ids_[80];  // in Private
  // The approval falls between the second and third reply, so the note is read in one step and the
  // memory offered in the next. The answer to the memory goes out with the fourth request, which
  // is number 3.
  ScriptedPeer peer(pj::array({reply(action({{"action", "read_note"}, {"note_id", plan}})),
                               reply(action({{"action", "request_scope"}, {"all_templates", true}, {"reason", "r"}})),
                               reply(action({{"action", "remember"}, {"text", "prefers green tea"}})),
                               reply(action({{"action", "finish"}, {"summary", "noted"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  index(host);
  // The folder is not excluded yet, so the note may be granted and read.
  json run = host.send(start({{"kind", "notes"}, {"value", {ids_[0], plan}}}));
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  ASSERT_EQ(run["ok"]["end"]["kind"], "awaitingScope") << run.dump();
  EXPECT_EQ(run["ok"]["notesRead"], 1);
  const std::string run_id = run["ok"]["view"]["runId"];
  // The exclusion comes after the read and before the approval, while the run is paused.
  ASSERT_TRUE(host.send(call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Private"}}}}})).contains("ok"));
  // The new grant is for templates and has nothing to do with Private, so it is the earlier read
  // that gets the memory refused.
  json approved = host.send(call("agent|agent_approve_scope", {{"runId", run_id}, {"grant", {{"kind", "allTemplates"}}}, {"onProgress", 3}}));
  ASSERT_TRUE(approved.contains("ok")) << approved.dump();
  EXPECT_EQ(approved["ok"]["end"], json({{"kind", "finished"}}));
  EXPECT_NE(ScriptedPeer::body_of(peer.request(3)).find("remember was refused: the memory was learned from a note in a folder that is now excluded"),
            std::string::npos);
  // The refusal must also show in what is stored: no row was written.
  json listed = host.send(call("memory|memory_list"));
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"]["rows"].size(), 0u) << listed.dump();
}

TEST_F(AgentHost, ApplyWritesOnlyWhatWasApprovedAndProposedAndUndoTakesItBack) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  {
    // The edits and the script refer to note ids, so the vault is filled by a host of its own
    // before either is written.
    headless_test::HeadlessProcess first(root_);
    fill_vault(first);
  }
  // Edits as the interface sends them back, with noteId where the model writes note_id. They have
  // to match the proposal in content, as the altered one further down shows.
  const json edit0 = {{"noteId", ids_[0]}, {"kind", "replace"}, {"anchor", "line 0"}, {"replacement", "line zero"}};
  const json edit1 = {{"noteId", ids_[1]}, {"kind", "replace"}, {"anchor", "line 1"}, {"replacement", "line one"}};
  // A single reply makes all three proposals and finishes, so the run ends with 2 edits and 1 new
  // note, the note at position 0.
  ScriptedPeer peer(pj::array({reply(
      action({{"action", "propose_edit"}, {"note_id", ids_[0]}, {"anchor", "line 0"}, {"replacement", "line zero"}}) + "\n" +
      action({{"action", "propose_edit"}, {"note_id", ids_[1]}, {"anchor", "line 1"}, {"replacement", "line one"}}) + "\n" +
      action({{"action", "propose_note"}, {"title", "Fresh"}, {"body", "new body"}}) + "\n" +
      action({{"action", "finish"}, {"summary", "two edits"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  index(host);
  json run = host.send(start({{"kind", "notes"}, {"value", {ids_[0], ids_[1]}}}));
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  ASSERT_EQ(run["ok"]["proposal"]["edits"].size(), 2u);
  const std::string run_id = run["ok"]["view"]["runId"];
  // Sends one approval for the same run each time; the run stays open to further applies until it
  // is undone.
  auto apply = [&](const json& approved, const json& new_notes, const std::string& approval) {
    return host.send(call("agent|agent_apply", {{"runId", run_id}, {"approved", approved}, {"approvedNewNotes", new_notes},
                                                {"approvedSettings", json::array()}, {"approval", approval}}));
  };
  auto text_of = [&](const std::string& id) { return host.send(call("notes|note_read", {{"noteId", id}}))["ok"]; };

  // Individual approval is for exactly one item, and one edit fits.
  json one = apply(json::array({edit0}), json::array(), "individual");
  ASSERT_TRUE(one.contains("ok")) << one.dump();
  EXPECT_EQ(one["ok"]["applied"], 1);
  EXPECT_EQ(text_of(ids_[0]), "# Note 0\nline zero\n");
  EXPECT_EQ(text_of(ids_[1]), "# Note 1\nline 1\n");
  // Two items under individual approval are refused as a whole, so edit1 is still waiting for the
  // bulk apply below.
  EXPECT_EQ(apply(json::array({edit0, edit1}), json::array(), "individual")["error"], json({{"kind", "IndividualApprovalNotSingle"}}));

  // Right note and right anchor, but a replacement that was not proposed: the full edit has to
  // match, not just its place.
  json forged = edit1;
  forged["replacement"] = "something the model never said";
  // A bulk apply takes the good items and refuses the others one by one: edit1 is applied and the
  // altered edit at index 1 refused; note 0 is created and note 5, which does not exist, refused.
  json bulk = apply(json::array({edit1, forged}), json::array({0, 5}), "bulk");
  ASSERT_TRUE(bulk.contains("ok")) << bulk.dump();
  EXPECT_EQ(bulk["ok"]["applied"], 1);
  ASSERT_EQ(bulk["ok"]["refused"].size(), 1u);
  EXPECT_EQ(bulk["ok"]["refused"][0], json({{"noteId", ids_[1]}, {"index", 1}, {"reason", "notProposed"}}));
  ASSERT_EQ(bulk["ok"]["notesCreated"].size(), 1u);
  EXPECT_EQ(bulk["ok"]["refusedNewNotes"], json::array({{{"index", 5}, {"reason", "notProposed"}}}));
  EXPECT_EQ(text_of(ids_[1]), "# Note 1\nline one\n");
  // A refusal names the position in what was sent, an unproposed edit before
  // it included.
  json again = apply(json::array({forged, edit1}), json::array(), "bulk");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["refused"], json::array({{{"noteId", ids_[1]}, {"index", 1}, {"reason", "anchorNotFound"}},
                                                 {{"noteId", ids_[1]}, {"index", 0}, {"reason", "notProposed"}}}));
  // An edit and a setting are two items, not one.
  json with_setting = host.send(call("agent|agent_apply", {{"runId", run_id}, {"approved", json::array({edit1})},
                                                           {"approvedNewNotes", json::array()},
                                                           {"approvedSettings", json::array({{{"intentId", "editor.time-format"}, {"value", "24h"}}})},
                                                           {"approval", "individual"}}));
  EXPECT_EQ(with_setting["error"], json({{"kind", "IndividualApprovalNotSingle"}}));

  // Two notes were changed, one in each of the two applies that wrote something, so there are 2
  // restore points. The refused applies left none.
  json last = host.send(call("agent|agent_last_run"));
  EXPECT_EQ(last["ok"]["runId"], run_id);
  EXPECT_EQ(last["ok"]["restorePoints"].size(), 2u);
  EXPECT_EQ(last["ok"]["notesCreated"], 1);
  // Undo puts back the two edited notes. The note that was created stays and is reported in a
  // count of its own, so the interface can say so.
  json undone = host.send(call("agent|agent_undo", {{"runId", run_id}}));
  ASSERT_TRUE(undone.contains("ok")) << undone.dump();
  EXPECT_EQ(undone["ok"], json({{"reverted", 2}, {"failed", json::array()}, {"notesCreatedNotReverted", 1}, {"settingsReverted", 0}}));
  EXPECT_EQ(text_of(ids_[0]), "# Note 0\nline 0\n");
  EXPECT_EQ(text_of(ids_[1]), "# Note 1\nline 1\n");
  // After the undo the run is gone, both as the last run and for a second undo.
  EXPECT_EQ(host.send(call("agent|agent_last_run"))["ok"], nullptr);
  EXPECT_EQ(host.send(call("agent|agent_undo", {{"runId", run_id}}))["error"], json({{"kind", "NoSuchRun"}}));
}

TEST_F(AgentHost, TheListingNamesTheVaultsFilesBesideItsNotes) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  ScriptedPeer peer(pj::array({reply(action({{"action", "list_scope"}})), reply(action({{"action", "finish"}, {"summary", "s"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  // The content travels as a JSON list of byte values, ten of them for "tide table".
  json bytes = json::array();
  for (char ch : std::string("tide table")) bytes.push_back(ch);
  json file = host.send(call("attachments|attachment_import",
                             {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "tide.txt"}}}, {"createdAt", 1000}}));
  ASSERT_TRUE(file.contains("ok")) << file.dump();
  // The grant names two notes and not the file, yet the listing has to show the file as well,
  // counted apart from the 2 notes.
  json out = host.send(start({{"kind", "notes"}, {"value", {ids_[0], ids_[1]}}}));
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  const std::string listing = ScriptedPeer::body_of(peer.request(1));
  EXPECT_NE(listing.find("list_scope returned the 2 note(s) in your scope"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1 file(s) follow them as"), std::string::npos) << listing;
  // A file outside any folder is listed under (root).
  EXPECT_NE(listing.find("| (root) | tide.txt"), std::string::npos) << listing;
}

TEST_F(AgentHost, ARunIsAppliedOnlyInTheVaultItStartedIn) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // The fixture's vault has the smaller id: once unlocked it is the active one.
  const std::string other = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root_, other, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  ScriptedPeer peer(pj::array({reply(action({{"action", "propose_note"}, {"title", "Idea"}, {"body", "b"}}) + "\n" +
                                     action({{"action", "finish"}, {"summary", "s"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  // Only the second vault is unlocked at this point, so the run starts there.
  ASSERT_TRUE(host.send(call("vault-unlock|unlock", {{"vaultId", other}, {"password", password_}})).contains("ok"));
  ASSERT_TRUE(host.send(call("prefs|set_ai_enabled", {{"enabled", true}})).contains("ok"));
  json made = host.send(call("notes|note_create", {{"plaintext", "# Other\n"}}));
  ASSERT_TRUE(made.contains("ok"));
  // This vault has a single note, indexed by hand here. The unnamed stream closes at the end of
  // the statement, so the script reads a complete file.
  std::ofstream(root_ / "notes.json") << pj{{made["ok"].get<std::string>(), "# Other\n"}}.dump();
  const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                          (root_ / "notes.json").string() + " > " + (root_ / "entries.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  index(host);
  json run = host.send(start(vault_grant()));
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  const std::string run_id = run["ok"]["view"]["runId"];
  // Unlocking the fixture's vault makes it the active one while the run belongs to the other.
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  json applied = host.send(call("agent|agent_apply", {{"runId", run_id}, {"approved", json::array()}, {"approvedNewNotes", {0}},
                                                      {"approvedSettings", json::array()}, {"approval", "individual"}}));
  // The error is not NoSuchRun: the run is known, but its vault is not the one in use. Undo
  // answers the same.
  EXPECT_EQ(applied["error"], json({{"kind", "SlotNotUnlocked"}})) << applied.dump();
  EXPECT_EQ(host.send(call("agent|agent_undo", {{"runId", run_id}}))["error"], json({{"kind", "SlotNotUnlocked"}}));
}

TEST_F(AgentHost, AnApplyOverPreferencesThatDoNotOpenAnswersAiDisabledAndUndoNeedsOnlyTheVault) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  ScriptedPeer peer(pj::array({reply(action({{"action", "propose_note"}, {"title", "Idea"}, {"body", "b"}}) + "\n" +
                                     action({{"action", "finish"}, {"summary", "s"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  ASSERT_TRUE(host.send(call("prefs|set_ai_enabled", {{"enabled", true}})).contains("ok"));
  // One indexed note is enough to keep the whole-vault grant from being empty.
  json made = host.send(call("notes|note_create", {{"plaintext", "# Seed\n"}}));
  ASSERT_TRUE(made.contains("ok"));
  std::ofstream(root_ / "notes.json") << pj{{made["ok"].get<std::string>(), "# Seed\n"}}.dump();
  const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                          (root_ / "notes.json").string() + " > " + (root_ / "entries.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  index(host);
  json run = host.send(start(vault_grant()));
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  const std::string run_id = run["ok"]["view"]["runId"];
  // The same request is sent before and after the preferences are spoiled, so a different answer
  // can only come from them.
  auto apply = [&] {
    return host.send(call("agent|agent_apply", {{"runId", run_id}, {"approved", json::array()}, {"approvedNewNotes", {0}},
                                                {"approvedSettings", json::array()}, {"approval", "individual"}}));
  };
  // Shows that the apply works while the preferences still open, and gives the undo at the end
  // something to work on.
  json first = apply();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  ASSERT_EQ(first["ok"]["notesCreated"].size(), 1u);

  // A preferences file that does not open reads as the defaults, where AI
  // is off: the apply refuses as the start of a run does.
  const fs::path prefs_file = root_ / "data" / "quvant.desktop" / "vaults" / vault_ / "vault.prefs";
  // If the path were wrong, the write below would just make a new file and the real preferences
  // would stay as they are.
  ASSERT_TRUE(fs::exists(prefs_file));
  // Done while the host runs: the next apply has to look at the file again and not rely on what it
  // read before.
  std::ofstream(prefs_file, std::ios::binary | std::ios::trunc) << "not a sealed record";
  EXPECT_EQ(apply()["error"], json({{"kind", "AiDisabled"}}));
  // Undo does not ask whether AI is on, so changes can be taken back even when no new run could
  // start.
  json undone = host.send(call("agent|agent_undo", {{"runId", run_id}}));
  EXPECT_TRUE(undone.contains("ok")) << undone.dump();
}

}  // namespace
}  // namespace zuvo::unlock_test
