// A key given twice in the backup restore's "options", the schedule's
// "settings", a reminder, a folder move of a folder-set change, an approved
// edit or setting of the agent's apply, or the arguments themselves makes
// the argument undecodable, though the general parser keeps the last; the
// scan of the request text behind it, and the commands through zuvo_headless.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/headless_driver.h"
#include "desktop/host/command_request.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::desktop::args_named_twice;
using zuvo::desktop::args_with_repeated_keys;

TEST(RepeatedArgKeys, TheScanNamesEachArgumentWhoseObjectRepeatsAKey) {
  struct Case {
    const char* text;
    bool envelope;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {R"({"options":{"salvage":true,"salvage":false}})", false, {"options"}},
      {R"({"source":"a","options":{"salvage":true}})", false, {}},
      // Keys compare byte for byte: an escaped letter is the same key.
      {R"({"options":{"salvage":1,"s\u0061lvage":2}})", false, {"options"}},
      {R"({"options":{"a":1,"A":2}})", false, {}},
      // A repeat at any depth inside an argument names it (a folder move
      // inside a folder-set change is a record in a record's list); one at
      // the arguments' own level names nothing here.
      {R"({"options":{"x":{"a":1,"a":2}}})", false, {"options"}},
      {R"({"mutation":{"add":[],"renamePrefix":[{"from":"a","to":"b","to":"c"}]}})", false, {"mutation"}},
      {R"({"mutation":{"renamePrefix":[{"from":"a","to":"b"},["a","b"]]}})", false, {}},
      {R"({"source":"a","source":"b"})", false, {}},
      {R"({"settings":{"enabled":true,"retentionN":1,"enabled":false},"options":{"a":[1,{"b":2}],"a":0}})", false,
       {"settings", "options"}},
      {R"({"settings":[true,"daily",null,2]})", false, {}},
      // A list of records: an object element that repeats a key names the list.
      {R"({"approved":[{"noteId":"a"},{"noteId":"a","noteId":"b"}],"approval":"bulk"})", false, {"approved"}},
      {R"({"approved":[{"noteId":"a"},["a","b"],3],"approvedSettings":[{"intentId":"i","value":1,"value":2}]})",
       false, {"approvedSettings"}},
      {R"({"approved":[[{"a":1,"a":2}]]})", false, {"approved"}},
      {R"({"approved":[[{"a":1},{"a":2}]]})", false, {}},
      // The whole invocation line: the arguments are its "args".
      {R"({"cmd":"plugin:backup|x","args":{"settings":{"a":1,"a":1}},"window":"main"})", true, {"settings"}},
      {R"({"cmd":"plugin:backup|x","window":{"settings":{"a":1,"a":1}}})", true, {}},
      // Not an object, or not JSON: nothing (the parser refuses the latter).
      {R"([{"a":1,"a":2}])", false, {}},
      {R"({"options":{"a":1,"a":)", false, {}},
      {"", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(args_with_repeated_keys(c.text, c.envelope), c.named) << c.text;
}

TEST(RepeatedArgKeys, TheScanNamesEachArgumentTheArgumentsNameTwice) {
  struct Case {
    const char* text;
    bool envelope;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {R"({"runId":"a","runId":"b"})", false, {"runId"}},
      {R"({"runId":"a","r\u0075nId":"b","approved":[],"runId":"c","approved":[]})", false, {"runId", "approved"}},
      {R"({"options":{"a":1,"a":2}})", false, {}},
      {R"({"cmd":"plugin:agent|x","args":{"runId":1,"runId":2},"window":"main","window":"main"})", true, {"runId"}},
      {R"([1,1])", false, {}},
      {R"({"runId":"a","runId":)", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(args_named_twice(c.text, c.envelope), c.named) << c.text;
}

TEST(RepeatedArgKeys, TheBackupCommandsRefuseARepeatedKeyInTheirRecords) {
  const fs::path root = zuvo::headless_test::make_root("repeated-keys");
  const std::string vault = "01890a5d-ac96-774b-bcce-b302099a8057";
  const std::string absent = (root / "absent.zuvo-backup").string();
  auto line = [](const std::string& cmd, const std::string& args) {
    return R"({"cmd":"plugin:backup|)" + cmd + R"(","window":"main","args":)" + args + "}";
  };
  const std::vector<std::string> lines = {
      line("vault_restore_backup", R"({"source":")" + absent + R"(","options":{"salvage":true,"salvage":false}})"),
      line("vault_restore_backup", R"({"source":")" + absent + R"(","options":{"salvage":true}})"),
      line("backup_schedule_write",
           R"({"vaultId":")" + vault +
               R"(","settings":{"enabled":true,"interval":"daily","retentionN":3,"enabled":false}})"),
      line("backup_schedule_write",
           R"({"vaultId":")" + vault + R"(","settings":{"enabled":true,"interval":"daily","retentionN":3}})"),
      // A repeat at the arguments' own level is refused as well.
      line("backup_schedule_read", R"({"vaultId":"nonsense","vaultId":")" + vault + R"("})"),
      line("backup_schedule_read", R"({"vaultId":")" + vault + R"("})"),
  };
  auto a = zuvo::headless_test::answers_of(zuvo::headless_test::run_lines(root, lines));
  ASSERT_EQ(a.size(), lines.size());
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(a[i].contains("error") && a[i]["error"].is_string()) << i << " " << a[i].dump();
    const std::string text = a[i]["error"];
    EXPECT_NE(text.find(i == 0 ? "options" : "settings"), std::string::npos) << text;
    EXPECT_NE(text.find("duplicate"), std::string::npos) << text;
  }
  // Without the repeat the restore is decoded and runs (the file is absent).
  EXPECT_TRUE(a[1].contains("error") && a[1]["error"].is_object()) << a[1].dump();
  EXPECT_EQ(a[3], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[4], (json{{"error", "invalid args `vaultId` for command `backup_schedule_read`: duplicate field"}}));
  ASSERT_TRUE(a[5].contains("ok")) << a[5].dump();
  EXPECT_EQ(a[5]["ok"]["enabled"], true);
  EXPECT_EQ(a[5]["ok"]["retentionN"], 3);
  fs::remove_all(root);
}

TEST(RepeatedArgKeys, TheReminderAndAFolderMoveRefuseARepeatedKey) {
  const fs::path root = zuvo::headless_test::make_root("repeated-records");
  auto line = [](const std::string& cmd, const std::string& args) {
    return R"({"cmd":"plugin:)" + cmd + R"(","window":"main","args":)" + args + "}";
  };
  const std::vector<std::string> lines = {
      line("reminders|reminders_schedule", R"({"reminder":{"id":"a","at":"2027-01-01T09:30","label":"x","id":"b"}})"),
      line("reminders|reminders_schedule", R"({"reminder":{"id":"a","at":"2027-01-01T09:30","label":"x"}})"),
      line("prefs|set_deliberate_folders", R"({"mutation":{"renamePrefix":[{"from":"a","to":"b","to":"c"}]}})"),
      line("prefs|set_deliberate_folders", R"({"mutation":{"renamePrefix":[{"from":"a","to":"b"}]}})"),
  };
  auto a = zuvo::headless_test::answers_of(zuvo::headless_test::run_lines(root, lines));
  ASSERT_EQ(a.size(), lines.size());
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(a[i].contains("error") && a[i]["error"].is_string()) << i << " " << a[i].dump();
    const std::string text = a[i]["error"];
    EXPECT_NE(text.find(i == 0 ? "`reminder`" : "`mutation`"), std::string::npos) << text;
    EXPECT_NE(text.find("duplicate"), std::string::npos) << text;
  }
  // Without the repeat both are decoded and run: the platform has no
  // reminders, and no vault is open for the folder set.
  EXPECT_EQ(a[1]["error"]["kind"], "unsupported") << a[1].dump();
  ASSERT_TRUE(a[3].contains("error") && a[3]["error"].is_object()) << a[3].dump();
  fs::remove_all(root);
}

TEST(RepeatedArgKeys, TheAgentApplyRefusesAnApprovedItemThatRepeatsAKey) {
  const fs::path root = zuvo::headless_test::make_root("repeated-approved");
  auto apply = [](const std::string& approved, const std::string& settings) {
    return R"({"cmd":"plugin:agent|agent_apply","window":"main","args":{"runId":"r","approved":)" + approved +
           R"(,"approvedNewNotes":[],"approvedSettings":)" + settings + R"(,"approval":"individual"}})";
  };
  const std::vector<std::string> lines = {
      apply(R"([{"noteId":"a","anchor":"x","replacement":"y","noteId":"b"}])", "[]"),
      apply("[]", R"([{"intentId":"editor.time-format","value":"24h","value":"12h"}])"),
      apply(R"([{"noteId":"a","anchor":"x","replacement":"y"}])", "[]"),
      // The arguments' own keys: an approval list given twice is refused too.
      R"({"cmd":"plugin:agent|agent_apply","window":"main","args":{"runId":"r","approved":[],"approvedNewNotes":[],)"
      R"("approvedSettings":[],"approval":"individual","approved":[{"noteId":"a","anchor":"x","replacement":"y"}]}})",
  };
  auto a = zuvo::headless_test::answers_of(zuvo::headless_test::run_lines(root, lines));
  ASSERT_EQ(a.size(), lines.size());
  for (size_t i : {0u, 1u}) {
    ASSERT_TRUE(a[i].contains("error") && a[i]["error"].is_string()) << i << " " << a[i].dump();
    const std::string text = a[i]["error"];
    EXPECT_NE(text.find(i == 0 ? "`approved`" : "`approvedSettings`"), std::string::npos) << text;
    EXPECT_NE(text.find("duplicate"), std::string::npos) << text;
  }
  // Without the repeat the arguments read and the apply runs (no vault is open).
  ASSERT_TRUE(a[2].contains("error")) << a[2].dump();
  EXPECT_EQ(a[2]["error"].dump().find("duplicate"), std::string::npos) << a[2].dump();
  ASSERT_TRUE(a[3].contains("error") && a[3]["error"].is_string()) << a[3].dump();
  EXPECT_EQ(a[3]["error"], "invalid args `approved` for command `agent_apply`: duplicate field");
  fs::remove_all(root);
}

}  // namespace
