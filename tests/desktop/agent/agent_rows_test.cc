// What the agent hands the model and the interface, read through a running
// zuvo_headless: the edit-format probe's verdicts in their wire form, and the
// calendar tool's rows (start, title, end, all-day mark, calendar, conflict).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/agent/agent_host.h"
#include "tests/desktop/headless_driver.h"

namespace zuvo::unlock_test {
namespace {

// Derives from AgentHost without adding to it, so the tests below share its helpers and vault but
// report under a suite name of their own.
class AgentRows : public AgentHost {};

TEST_F(AgentRows, TheProbeStopsOnceItsBarIsDecidedAndALockWipesRuns) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // An edit reply that the probe counts as passed, as the expected verdicts below show.
  const std::string pass = action({{"action", "propose_edit"}, {"note_id", "probe-1"}, {"anchor", "- bread"}, {"replacement", "- rye bread"}});
  // Replies are served in order. The probe takes the first three, and the fourth opens the later
  // run and pauses it. A probe that asked a fourth time would eat that reply, and the run would
  // not stop at awaitingScope.
  ScriptedPeer peer(pj::array({reply(pass), reply("no edit here"), reply(pass),
                               reply(action({{"action", "request_scope"}, {"all_templates", true}, {"reason", "r"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  (void)host.take_line_events();
  json probe = host.send(call("agent|agent_capability", {{"onAttempt", 7}}));
  ASSERT_TRUE(probe.contains("ok")) << probe.dump();
  // Passed, failed, passed: one pass in two leaves the bar of 2 open, so the third attempt decides
  // it. The whole answer is compared, so a passed attempt must carry no detail and an extra member
  // fails the test.
  EXPECT_EQ(probe["ok"], json::parse(R"({"passed":true,"passes":2,"threshold":{"attempts":3,"required":2,"provisional":true},)"
                                     R"("attempts":[{"kind":"passed"},{"kind":"failed","detail":"noAction"},{"kind":"passed"}]})"));
  // The attempt messages travel as events apart from the answer, so they are collected after
  // settling.
  settle(host);
  std::vector<json> attempts;
  for (const auto& e : host.take_line_events())
    if (e["event"] == "agent://channel") attempts.push_back(e["payload"]["message"]);
  // Attempts count from 1, and the failed second one is reported like the others.
  EXPECT_EQ(attempts, (std::vector<json>{{{"attempt", 1}, {"of", 3}}, {{"attempt", 2}, {"of", 3}}, {{"attempt", 3}, {"of", 3}}}));

  // The run has to be paused here: a paused run could still be approved, so losing it is the
  // lock's doing.
  json paused = host.send(start(vault_grant()));
  ASSERT_EQ(paused["ok"]["end"]["kind"], "awaitingScope");
  const std::string run_id = paused["ok"]["view"]["runId"];
  // The vault is opened again before the run is asked for, so the NoSuchRun below speaks of the
  // wiped run and not of a closed vault.
  ASSERT_TRUE(host.send(call("vault-unlock|lock")).contains("ok"));
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  EXPECT_EQ(host.send(call("agent|agent_approve_scope", {{"runId", run_id}, {"grant", {{"kind", "allTemplates"}}}, {"onProgress", 3}}))["error"],
            json({{"kind", "NoSuchRun"}}));
  // Cancel reports an unknown run as a plain false, where the approval above answers with an
  // error.
  EXPECT_EQ(host.send(call("agent|agent_cancel", {{"runId", run_id}}))["ok"], false);
}


TEST_F(AgentRows, CalendarRangeListsTheEventsOfTheScopeAndRefusesAWideWindow) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // The outcome of an action reaches the model in the next request: request 1 carries the March
  // rows, request 2 the refusal. From 2026-01-01 to 2027-06-01 is 516 days, well over the limit of
  // 366.
  ScriptedPeer peer(pj::array({reply(action({{"action", "calendar_range"}, {"from", "2026-03-01"}, {"to", "2026-03-31"}})),
                               reply(action({{"action", "calendar_range"}, {"from", "2026-01-01"}, {"to", "2027-06-01"}})),
                               reply(action({{"action", "finish"}, {"summary", "one event"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  // A timed event with an end, and an all-day one in a named calendar.
  const std::string dentist = "---\nkind: event\nstart: 2026-03-02 10:00\nend: 2026-03-02 11:00\n---\n# Dentist\n";
  // A start without a time of day is what makes this event all-day in the rows below.
  const std::string fair = "---\nkind: event\nstart: 2026-03-05\ncalendar: Family\n---\n# Fair\n";
  json event = host.send(call("notes|note_create", {{"plaintext", dentist}}));
  ASSERT_TRUE(event.contains("ok"));
  const std::string id = event["ok"];
  json all_day = host.send(call("notes|note_create", {{"plaintext", fair}}));
  ASSERT_TRUE(all_day.contains("ok"));
  const std::string fair_id = all_day["ok"];
  {
    // The two events came after fill_vault, so they get index entries of their own. The map goes
    // from note id to text. The unnamed stream closes at the end of the statement, so the file is
    // complete before node reads it.
    std::ofstream(root_ / "event.json") << pj{{id, dentist}, {fair_id, fair}}.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                            (root_ / "event.json").string() + " > " + (root_ / "event-entries.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const auto& e : pj::parse(std::ifstream(root_ / "event-entries.json")))
      ASSERT_TRUE(host.send(call("vault-indices|vault_indices_apply", json::parse(e.dump()))).contains("ok"));
  }
  // The plain note ids_[0] is in the scope too, so a count of 2 shows that a note which is no
  // event is left out.
  json out = host.send(start({{"kind", "notes"}, {"value", {id, fair_id, ids_[0]}}}));
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(out["ok"]["end"], json({{"kind", "finished"}}));
  // The body is JSON text, in which a line break stands as a backslash and an n; hence the doubled
  // backslashes in the search for the rows.
  const std::string found = ScriptedPeer::body_of(peer.request(1));
  EXPECT_NE(found.find("calendar_range found 2 entr(y/ies) between 2026-03-01 and 2026-03-31, in start order."), std::string::npos) << found;
  // Each row: start and title, then the end, the all-day mark and the calendar, two spaces apart.
  EXPECT_NE(found.find("\\n2026-03-02 10:00  Dentist  until 2026-03-02 11:00\\n2026-03-05  Fair  all-day  [Family]"), std::string::npos)
      << found;
  // The wide window is told to the model as a tool answer and does not fail the run, which still
  // ended finished above.
  EXPECT_NE(ScriptedPeer::body_of(peer.request(2)).find("that window is wider than 366 days"), std::string::npos);
}

// A request the command cannot read whole is refused before anything runs:
// no turn is dropped or given another speaker, no list may be left out.
TEST_F(AgentRows, ARunStartIsRefusedUnlessEveryListReadsWhole) {
  headless_test::HeadlessProcess host(root_);
  // The vault is open and AI is on, so neither can be the reason for a refusal below.
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  ASSERT_TRUE(host.send(call("prefs|set_ai_enabled", {{"enabled", true}})).contains("ok"));
  // One broken request: which key of the arguments to change, what to put there, and a piece of
  // the message that must come back.
  struct Case {
    const char* what;
    const char* key;
    json value;  // null: the key is left out
    const char* says;
  };
  // Each case spoils one key of a request that is otherwise complete. The lists are spelled
  // json::array because nlohmann reads a brace list of two-element arrays that begin with a string
  // as an object: {{"user", "t"}} would become {"user": "t"} and not a list with one pair.
  const std::vector<Case> cases = {
      {"a turn of an unknown speaker", "history", json::array({{{"role", "system"}, {"text", "t"}}}), "unknown variant `system`"},
      {"a turn without text", "history", json::array({{{"role", "user"}}}), "`history`"},
      {"a turn that is not an object", "history", json::array({"hello"}), "`history`"},
      {"a pair of an unknown speaker", "history", json::array({json::array({"system", "t"})}), "unknown variant `system`"},
      {"a pair without its text", "history", json::array({json::array({"user"})}), "`history`"},
      {"a pair with a third value", "history", json::array({json::array({"user", "t", "x"})}), "`history`"},
      {"a pair whose text is no text", "history", json::array({json::array({"user", 5})}), "`history`"},
      {"no history", "history", nullptr, "missing field `history`"},
      {"no settings", "settings", nullptr, "missing field `settings`"},
      {"a setting that is not text", "settings", json::array({1}), "`settings`"},
      {"no attachments", "attachments", nullptr, "missing field `attachments`"},
      {"a document without a name", "attachments", json::array({{{"text", "t"}}}), "`attachments`"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the change of one does not carry over to the next.
    json request = start(vault_grant());
    if (c.value.is_null()) request["args"].erase(c.key);
    else request["args"][c.key] = c.value;
    json out = host.send(request);
    ASSERT_TRUE(out.contains("error")) << c.what << ": " << out.dump();
    // A refusal of the arguments is plain text, unlike the errors with a kind that a run answers.
    // The check also guards the get below, which throws on anything but a string.
    ASSERT_TRUE(out["error"].is_string()) << c.what << ": " << out.dump();
    EXPECT_NE(out["error"].get<std::string>().find(c.says), std::string::npos) << c.what << ": " << out.dump();
  }
}

// The parsed arguments keep the last of a repeated key; a turn that gives
// its role or its text twice is refused as the request text had it.
TEST_F(AgentRows, AnEarlierTurnThatGivesAMemberTwiceRefusesTheRun) {
  // Kept as raw text because a json object cannot hold the same key twice.
  const std::vector<std::string> turns = {R"({"role":"user","text":"hi","role":"assistant"})",
                                          R"({"role":"user","text":"hi","text":"bye"})"};
  std::vector<std::string> lines = {unlock().dump()};
  for (const auto& turn : turns) {
    std::string line = start(vault_grant()).dump();
    const std::string empty = "\"history\":[]";
    // Puts the turn into the dumped request: "history":[] becomes "history":[{...}]. If the dump
    // held no empty history, find would give npos and replace would throw.
    line.replace(line.find(empty), empty.size(), "\"history\":[" + turn + "]");
    lines.push_back(line);
  }
  const auto answers = headless_test::answers_of(headless_test::run_lines(root_, lines));
  // Checked before the loop, which indexes the answers by line.
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < turns.size(); ++i)
    EXPECT_EQ(answers[i + 1].value("error", json()), "invalid args `history`: duplicate field in a turn")
        << turns[i] << " answered " << answers[i + 1].dump();
}

// An earlier turn may come as the pair [role, text] as well as the object:
// both reach the model as the same turn.
TEST_F(AgentRows, AnEarlierTurnGivenAsARoleAndTextPairReachesTheModel) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  ScriptedPeer peer(pj::array({reply(action({{"action", "finish"}, {"summary", "done"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  json request = start({{"kind", "notes"}, {"value", {ids_[0]}}});
  // Both forms are mixed in one list, and two assistant turns stand in a row.
  request["args"]["history"] = json::array({json::array({"user", "which tea was it"}),
                                            {{"role", "assistant"}, {"text", "the green one"}},
                                            json::array({"assistant", "or the jasmine"})});
  json out = host.send(request);
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  // The history has to be in the very first request, before the model has said anything.
  const std::string body = ScriptedPeer::body_of(peer.request(0));
  for (const char* said : {"which tea was it", "the green one", "or the jasmine"})
    EXPECT_NE(body.find(said), std::string::npos) << said << "\n" << body;
}

// The root among the excluded folders ("/" folds to the empty key) holds
// every folder back: no grant reaches a note, the model is never asked.
TEST_F(AgentRows, TheRootAmongTheExcludedFoldersKeepsEveryNoteFromTheAgent) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // A script for a run that must not start. If the model were asked after all, the request count
  // would show it, and a stored memory would show in the list.
  ScriptedPeer peer(pj::array({reply(action({{"action", "remember"}, {"text", "prefers green tea"}})),
                               reply(action({{"action", "finish"}, {"summary", "noted"}}))}));
  loopback(peer);
  headless_test::HeadlessProcess host(root_);
  fill_vault(host);
  ASSERT_TRUE(host.send(call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"/"}}}}})).contains("ok"));
  // One note by name and the whole vault: both come down to no notes once the exclusion is taken
  // off.
  for (const json& grant : {json{{"kind", "notes"}, {"value", {ids_[0]}}}, vault_grant()}) {
    json out = host.send(start(grant));
    EXPECT_EQ(out["error"], json({{"kind", "EmptyGrant"}})) << out.dump();
  }
  // The preview does not refuse an empty grant as a start does; it answers with a count of 0.
  json preview = host.send(call("agent|agent_preview_grant", {{"runId", nullptr}, {"grant", vault_grant()}}));
  EXPECT_EQ(preview["ok"]["noteCount"], 0) << preview.dump();
  EXPECT_EQ(peer.request_count(), 0u);
  json listed = host.send(call("memory|memory_list"));
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"]["rows"].size(), 0u);
}

}  // namespace
}  // namespace zuvo::unlock_test
