#include "core/plugins/agent/records/records.h"

#include <gtest/gtest.h>

namespace zuvo::agent {
namespace {

using nlohmann::json;

template <typename T>
std::string text_of(const T& record) {
  return to_json_text([&](std::string& out) { record.serialize(out); });
}

TEST(AgentRecords, FreshRecordsWriteEveryKeyWithNullsAndEmptyLists) {
  EXPECT_EQ(text_of(Proposal{}), R"({"edits":[],"newNotes":[],"settings":[],"summary":""})");
  EXPECT_EQ(to_json_text([](std::string& o) { serialize_apply_outcome(o, ApplyOutcome{}); }),
            R"({"applied":0,"refused":[],"notesWritten":[],"settingsChanged":[],"refusedSettings":[],)"
            R"("notesCreated":[],"refusedNewNotes":[],"restorePoints":[]})");
  EXPECT_EQ(to_json_text([](std::string& o) { serialize_run_stats(o, RunStats{3, 2, std::nullopt}); }),
            R"({"iterations":3,"notesRead":2,"charsOffDevice":null})");
  EXPECT_EQ(text_of(UndoOutcome{}), R"({"reverted":0,"failed":[],"notesCreatedNotReverted":0,"settingsReverted":0})");
  EXPECT_EQ(to_json_text([](std::string& o) { serialize_setting_change(o, SettingChange{"a.b", {}, {}}); }),
            R"({"intentId":"a.b","previous":null,"previousFolder":null})");
}

TEST(AgentRecords, OutcomeAndAppliedRunKeepTheirOrderAndRestorePointsAsPairs) {
  RunOutcome o;
  o.view = {"r-1", 4, 1, 2, true};
  o.proposal.edits.push_back({"n1", EditKind::Append, "", "text é"});
  o.proposal.new_notes.push_back({"T", "B", std::nullopt});
  o.proposal.settings.push_back({"editor.x", "v", std::nullopt});
  o.end = RunEnd::awaiting(ScopeRequestTemplate{"t1", std::nullopt}, "need it");
  o.iterations = 5;
  o.chars_off_device = 17;
  o.excluded_count = 1;
  EXPECT_EQ(text_of(o),
            R"({"view":{"runId":"r-1","scopeTotal":4,"userGrants":1,"modelGrants":2,"cancelled":true},)"
            R"("proposal":{"edits":[{"noteId":"n1","kind":"append","anchor":"","replacement":"text é"}],)"
            R"("newNotes":[{"title":"T","body":"B","folder":null}],)"
            R"("settings":[{"intentId":"editor.x","value":"v","folder":null}],"summary":""},)"
            R"("end":{"kind":"awaitingScope","request":{"kind":"template","id":"t1","title":null},"reason":"need it"},)"
            R"("iterations":5,"notesRead":0,"charsOffDevice":17,"excludedCount":1,"memoryUpdated":0})");
  EXPECT_EQ(text_of(RunEnd::stalled(3)), R"({"kind":"stalled","barrenIterations":3})");
  EXPECT_EQ(text_of(RunEnd::cancelled()), R"({"kind":"cancelled"})");

  AppliedRun run{"r", {{"n1", "s1"}}, 2, {SettingChange{"i", "old", "f"}}};
  EXPECT_EQ(text_of(run), R"({"runId":"r","restorePoints":[["n1","s1"]],"notesCreated":2,)"
                          R"("settings":[{"intentId":"i","previous":"old","previousFolder":"f"}]})");
  ApplyOutcome a;
  a.refused.push_back({"n2", 1, EditRefusal::AppendWouldWriteFrontmatter});
  a.refused_settings.push_back({"i", 0, SettingRefusal::RunStopped});
  a.refused_new_notes.push_back({2, EditRefusal::NotProposed});
  auto parsed = json::parse(to_json_text([&](std::string& out) { serialize_apply_outcome(out, a); }));
  EXPECT_EQ(parsed["refused"][0]["reason"], "appendWouldWriteFrontmatter");
  EXPECT_EQ(parsed["refusedSettings"][0]["reason"], "runStopped");
  EXPECT_EQ(parsed["refusedNewNotes"][0]["reason"], "notProposed");
}

TEST(AgentRecords, GrantsReadByTheirKind) {
  struct Case {
    const char* in;
    bool ok;
    ScopeGrantKind kind;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"kind":"vault"})", true, ScopeGrantKind::Vault, ""},
      {R"({"value":null,"kind":"vault"})", true, ScopeGrantKind::Vault, ""},
      {R"({"kind":"allTemplates","extra":5})", true, ScopeGrantKind::AllTemplates, ""},
      {R"({"value":[],"kind":"notes"})", true, ScopeGrantKind::Notes, ""},
      {R"(["folder","Work/Sub"])", true, ScopeGrantKind::Folder, ""},
      {R"({"kind":"notes"})", false, ScopeGrantKind::Notes, "missing field `value`"},
      {R"({"value":[1],"kind":"templates"})", false, ScopeGrantKind::Notes, "invalid type"},
      {R"({"kind":"Vault"})", false, ScopeGrantKind::Notes, "unknown variant `Vault`"},
      {R"({"value":"x"})", false, ScopeGrantKind::Notes, "missing field `kind`"},
      {R"({"kind":"vault","value":3})", false, ScopeGrantKind::Notes, "expected null"},
      {R"(["vault"])", false, ScopeGrantKind::Notes, "invalid length"},
  };
  for (const auto& c : cases) {
    auto g = read_scope_grant(json::parse(c.in));
    ASSERT_EQ(g.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(g->kind, c.kind) << c.in;
    else EXPECT_NE(g.error().find(c.error_part), std::string::npos) << c.in << " -> " << g.error();
  }
  EXPECT_EQ(read_scope_grant(json::parse(R"(["folder","Work/Sub"])"))->folder, "Work/Sub");
}

TEST(AgentRecords, EditsAndSettingsReadWithDefaultsAndRefuseWrongTypes) {
  auto edit = read_proposed_edit(json::parse(R"({"replacement":"b","noteId":"n","anchor":"a","x":1})"));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->kind, EditKind::Replace);
  EXPECT_EQ(to_json_text([&](std::string& o) { agent_edit_json(o, *edit); }),
            R"({"noteId":"n","kind":"replace","anchor":"a","replacement":"b"})");
  EXPECT_FALSE(read_proposed_edit(json::parse(R"({"noteId":"n","replacement":"b"})")));
  EXPECT_FALSE(read_proposed_edit(json::parse(R"({"noteId":"n","kind":"Move","anchor":"","replacement":"b"})")));
  EXPECT_EQ(read_proposed_edit(json::parse(R"(["n","move","","Work"])"))->kind, EditKind::Move);

  auto clear = read_proposed_setting(json::parse(R"({"intentId":"a","value":null})"));
  ASSERT_TRUE(clear);
  EXPECT_FALSE(clear->value);
  EXPECT_FALSE(clear->folder);
  EXPECT_FALSE(read_proposed_setting(json::parse(R"({"intentId":"a","value":5})")));
  EXPECT_FALSE(read_proposed_setting(json::parse(R"({"value":"v"})")));
}

TEST(AgentRecords, ApplyArgumentsNameTheUnreadableKey) {
  auto ok = read_apply_args(json::parse(
      R"({"runId":"r","approved":[],"approvedNewNotes":[0,2],"approvedSettings":[],"approval":"bulk"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->approved_new_notes, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(ok->approval, ApprovalKind::Bulk);
  struct Case {
    const char* in;
    const char* key;
  };
  const Case bad[] = {
      {R"({"runId":"r","approved":[],"approvedNewNotes":[-1],"approvedSettings":[],"approval":"bulk"})",
       "`approvedNewNotes`: invalid value"},
      {R"({"runId":"r","approved":[],"approvedNewNotes":[1.5],"approvedSettings":[],"approval":"bulk"})",
       "`approvedNewNotes`: invalid type"},
      {R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":[],"approval":"Bulk"})",
       "`approval`: unknown variant"},
      {R"({"runId":"r","approved":[{}],"approvedNewNotes":[],"approvedSettings":[],"approval":"bulk"})",
       "`approved`: missing field `noteId`"},
      {R"({"runId":"r","approved":[],"approvedNewNotes":[],"approval":"bulk"})", "`approvedSettings`"},
  };
  for (const auto& c : bad) {
    auto r = read_apply_args(json::parse(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace zuvo::agent
