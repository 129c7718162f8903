// Drives the zuvo_headless program: one JSON invocation per line in, one
// answer line (and event lines) out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

class ShellHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-headless-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<json> run(const std::vector<std::string>& lines) {
    fs::path in = root_ / "in.jsonl", out = root_ / "out.jsonl";
    {
      std::ofstream f(in);
      for (const auto& l : lines) f << l << "\n";
    }
    std::string cmd = "HOME=" + root_.string() + " XDG_DATA_HOME=" + (root_ / "data").string() +
                      " XDG_STATE_HOME=" + (root_ / "state").string() + " " + ZUVO_BIN_DIR +
                      "/zuvo_headless < " + in.string() + " > " + out.string() + " 2> " +
                      (root_ / "err.log").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<json> result;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) result.push_back(json::parse(line));
    return result;
  }

  fs::path app_data() const { return root_ / "data" / "quvant.desktop"; }
  fs::path logs() const { return root_ / "state" / "quvant.desktop" / "logs"; }

  fs::path root_;
};

}  // namespace

TEST_F(ShellHeadless, AccessTableRefusesWindowsAndOriginsWithoutAGrant) {
  auto out = run({
      R"({"cmd":"plugin:prefs|set_theme","args":{},"window":"note-0190a1b2"})",
      R"({"cmd":"plugin:prefs|prefs_read","args":{},"window":"note-0190a1b2"})",
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","window":"pdf-export"})",
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","origin":"attachment://localhost/x"})",
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","window":"main"})",
      R"({"cmd":"plugin:navigation-policy|anything"})",
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0]["error"], "Command plugin:prefs|set_theme not allowed by ACL");
  EXPECT_EQ(out[1]["error"]["kind"], "NotAvailable");
  EXPECT_EQ(out[2]["error"], "Command plugin:diagnostics|diagnostic_log_enabled_get not allowed by ACL");
  EXPECT_EQ(out[3]["error"], "Command plugin:diagnostics|diagnostic_log_enabled_get not allowed by ACL");
  EXPECT_EQ(out[4]["ok"], false);
  EXPECT_EQ(out[5]["error"], "Command plugin:navigation-policy|anything not allowed by ACL");
}

TEST_F(ShellHeadless, ArgumentDecodingErrorsStopBeforeTheBody) {
  auto out = run({
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_set","args":{}})",
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_set","args":{"enabled":"yes"}})",
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_set","args":{"Enabled":true}})",
      R"({"cmd":"plugin:screen-capture|screen_capture_override_set","args":{"disabled":1}})",
      R"(not json)",
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["error"],
            "invalid args `enabled` for command `diagnostic_log_enabled_set`: command "
            "diagnostic_log_enabled_set missing required key enabled");
  EXPECT_EQ(out[1]["error"],
            "invalid args `enabled` for command `diagnostic_log_enabled_set`: invalid type: "
            "expected a boolean");
  EXPECT_TRUE(out[2]["error"].get<std::string>().find("missing required key enabled") !=
              std::string::npos);
  EXPECT_TRUE(out[3]["error"].get<std::string>().starts_with("invalid args `disabled`"));
  EXPECT_TRUE(out[4]["error"].get<std::string>().starts_with("invalid invocation"));
  EXPECT_FALSE(fs::exists(app_data() / "diagnostic-log.json"));
}

TEST_F(ShellHeadless, EveryCommandOfEveryPluginAnswersWithoutCrashing) {
  // Commands of features not in this build answer a NotAvailable record.
  auto out = run({
      R"({"cmd":"plugin:notes|note_create","args":{"text":"# hi"}})",
      R"({"cmd":"plugin:sync|sync_now","args":{}})",
      R"({"cmd":"plugin:agent|agent_start","args":{}})",
      R"({"cmd":"plugin:local-inference|infer","args":{}})",
      R"({"cmd":"plugin:updater|check","args":{}})",
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["error"], json::parse(R"({"kind":"NotAvailable","detail":"plugin:notes|note_create is not available in this build"})"));
  EXPECT_EQ(out[1]["error"]["kind"], "NotAvailable");
  // Granted at start-up by the agent and local-inference capability documents.
  EXPECT_EQ(out[2]["error"]["kind"], "NotAvailable");
  EXPECT_EQ(out[3]["error"]["kind"], "NotAvailable");
  EXPECT_EQ(out[4]["error"], "Command plugin:updater|check not allowed by ACL");
}

TEST_F(ShellHeadless, EventsReachEveryWindowWithTheirPayload) {
  auto out = run({
      R"({"cmd":"plugin:event|emit","args":{"event":"sync://changed","payload":["a","b"]}})",
      R"({"cmd":"plugin:event|emit_to","args":{"target":"nowhere","event":"x","payload":1}})",
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["ok"], nullptr);
  EXPECT_EQ(out[1], json::parse(R"({"event":"sync://changed","window":"main","payload":["a","b"]})"));
  EXPECT_EQ(out[2]["ok"], nullptr);
}

TEST_F(ShellHeadless, DiagnosticLogSwitch) {
  auto out = run({
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_set","args":{"enabled":true}})",
      R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get"})",
      R"({"cmd":"plugin:diagnostics|report_manifest"})",
      R"({"cmd":"plugin:diagnostics|crash_record_state"})",
  });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["ok"], nullptr);
  EXPECT_EQ(out[1]["ok"], true);
  EXPECT_EQ(out[2]["ok"].dump(), R"({"log_files":0,"total_bytes":0,"crash_at_epoch_seconds":null})");
  EXPECT_EQ(out[3]["ok"], nullptr);
  std::ifstream f(app_data() / "diagnostic-log.json");
  std::string flag((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(flag, R"({"enabled":true})");

  // The next start writes its events to the file; switching off erases it.
  out = run({R"({"cmd":"plugin:diagnostics|report_manifest"})",
             R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_set","args":{"enabled":false}})"});
  EXPECT_EQ(out[0]["ok"]["log_files"], 1);
  EXPECT_FALSE(fs::exists(logs() / "zuvo.log"));
  std::ofstream(logs() / "crash.log") << "# zuvo crash record\n# at_epoch_seconds: +42\n";
  out = run({R"({"cmd":"plugin:diagnostics|crash_record_state"})",
             R"({"cmd":"plugin:diagnostics|crash_record_clear"})",
             R"({"cmd":"plugin:diagnostics|crash_record_state"})"});
  EXPECT_EQ(out[0]["ok"].dump(), R"({"at_epoch_seconds":42})");
  EXPECT_EQ(out[1]["ok"], nullptr);
  EXPECT_EQ(out[2]["ok"], nullptr);
  EXPECT_FALSE(fs::exists(logs() / "zuvo.log"));
}

TEST_F(ShellHeadless, ScreenCaptureOverrideIsStoredAndNeverFatal) {
  auto out = run({
      R"({"cmd":"plugin:screen-capture|screen_capture_override_set","args":{"disabled":true}})",
      R"({"cmd":"plugin:screen-capture|screen_capture_override_get"})",
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["ok"].dump(), R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})");
  std::ifstream f(app_data() / "screen-capture.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "{\n  \"disabled\": true\n}");
}
