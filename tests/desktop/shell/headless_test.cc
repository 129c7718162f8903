// Drives the zuvo_headless program: one JSON invocation per line in, one
// answer line (and event lines) out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Each test gets a fresh temporary folder, and the program starts with its home, data, state and
// runtime folders pointed into it, so a test can seed files before a start and read them
// afterwards. Most tests hand run() a batch of lines: one process reads them all, and its output
// lines come back in order. Event lines land in the same list as answers, so an emitted event
// shifts the indexes after it. What must survive a restart is checked by a further run() on the
// same folder. Tests that need a program still running while something else happens hold one open
// through popen or HeadlessProcess.
class ShellHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-headless-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }

  // Builds the assignments that stand before the program path in a shell command. The trailing
  // space is part of the contract, since callers append the path or further assignments directly.
  // The shell applies assignments from left to right, so a caller can override one of these by
  // naming it again after env(). The values are not quoted, which works because the temporary path
  // holds no blanks.
  std::string env() const {
    return "HOME=" + root_.string() + " XDG_DATA_HOME=" + (root_ / "data").string() +
           " XDG_STATE_HOME=" + (root_ / "state").string() + " XDG_RUNTIME_DIR=" +
           (root_ / "run").string() + " ";
  }

  // Runs one process over the given lines, from start to end of input, and returns every line it
  // printed. The three files it uses are overwritten by the next call, so anything wanted from
  // err.log must be read before then. A line of output that is not JSON makes the parse throw and
  // fails the test.
  std::vector<json> run(const std::vector<std::string>& lines) {
    fs::path in = root_ / "in.jsonl", out = root_ / "out.jsonl";
    {
      // The inner scope closes the stream, which flushes it before the shell opens the same file
      // as input.
      std::ofstream f(in);
      for (const auto& l : lines) f << l << "\n";
    }
    std::string cmd = env() + ZUVO_BIN_DIR + "/zuvo_headless < " + in.string() + " > " +
                      out.string() + " 2> " + (root_ / "err.log").string();
    // The result is a wait status, so 0 means a normal exit with code 0. An ASSERT cannot be used
    // here, because it returns without a value and this function returns a vector.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<json> result;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) result.push_back(json::parse(line));
    return result;
  }

  // This and logs() must name the same places as the XDG variables in env(), or the tests would
  // seed and inspect folders the program never touches.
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
  // A refusal by the access table is a plain string, while a failure inside a command can be an
  // object with a kind, as in the next answer. The shape of the error thus tells how far the call
  // got.
  EXPECT_EQ(out[0]["error"], "Command plugin:prefs|set_theme not allowed by ACL");
  EXPECT_EQ(out[1]["error"]["kind"], "SlotNotUnlocked");  // allowed, runs, nothing unlocked
  EXPECT_EQ(out[2]["error"], "Command plugin:diagnostics|diagnostic_log_enabled_get not allowed by ACL");
  EXPECT_EQ(out[3]["error"], "Command plugin:diagnostics|diagnostic_log_enabled_get not allowed by ACL");
  // This is the same command as the two refused lines above, now from the main window. With
  // nothing stored in the new folder the switch reads as off.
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
  // Argument names are matched by case: "Enabled" does not stand in for `enabled`, which is
  // reported as missing.
  EXPECT_TRUE(out[2]["error"].get<std::string>().find("missing required key enabled") !=
              std::string::npos);
  EXPECT_TRUE(out[3]["error"].get<std::string>().starts_with("invalid args `disabled`"));
  // Text that is not JSON still gets an answer line of its own, and the process still exits with
  // 0, which run() checks.
  EXPECT_TRUE(out[4]["error"].get<std::string>().starts_with("invalid invocation"));
  // A successful set writes this file, so its absence shows that none of the three bad calls
  // reached the command body.
  EXPECT_FALSE(fs::exists(app_data() / "diagnostic-log.json"));
}

TEST_F(ShellHeadless, EveryCommandOfEveryPluginAnswersWithoutCrashing) {
  // Commands of features not in this build answer a NotAvailable record;
  // built ones check their arguments first.
  auto out = run({
      R"({"cmd":"plugin:notes|note_create","args":{"text":"# hi"}})",
      R"({"cmd":"plugin:sync|sync_start_b2b_migration","args":{}})",
      R"({"cmd":"plugin:agent|agent_start","args":{}})",
      R"({"cmd":"plugin:local-inference|transcribe","args":{}})",
      R"({"cmd":"plugin:updater|check","args":{}})",
  });
  ASSERT_EQ(out.size(), 5u);
  // notes is built: its own argument check answers.
  EXPECT_EQ(out[0]["error"], json::parse(R"({"detail":{"key":"plaintext"},"kind":"InvalidArgs"})"));
  EXPECT_TRUE(out[1]["error"].get<std::string>().starts_with("invalid args `ownerDisplayName`"));
  // Granted at start-up by the agent and local-inference capability documents;
  // both are built: their own argument checks answer.
  EXPECT_TRUE(out[2]["error"].get<std::string>().starts_with("invalid args `task`"));
  EXPECT_TRUE(out[3]["error"].get<std::string>().starts_with("invalid args `attachmentId`")) << out[3].dump();
  // Unlike the four answers above, this one comes from the access table, so the call is turned
  // away before its arguments matter.
  EXPECT_EQ(out[4]["error"], "Command plugin:updater|check not allowed by ACL");
}

TEST_F(ShellHeadless, EventsReachEveryWindowWithTheirPayload) {
  auto out = run({
      R"({"cmd":"plugin:event|emit","args":{"event":"sync://changed","payload":["a","b"]}})",
      R"({"cmd":"plugin:event|emit_to","args":{"target":"nowhere","event":"x","payload":1}})",
      R"({"cmd":"plugin:event|emit","args":{"event":"bad name!","payload":1}})",
  });
  // Three lines give four outputs: out[0] answers the first emit, out[1] is the event it caused,
  // out[2] answers emit_to and out[3] the badly named emit.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3]["ok"], nullptr) << "a refused emission is dropped, no event line";
  EXPECT_EQ(out[0]["ok"], nullptr);
  EXPECT_EQ(out[1], json::parse(R"({"event":"sync://changed","window":"main","payload":["a","b"]})"));
  // A target that matches no window is not an error: the call answers null and no event line
  // follows.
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
  // Comparing the dumped text also fixes the order of the keys, because ordered_json keeps them as
  // they were parsed. The count is still 0 although the first line of this run switched the log
  // on.
  EXPECT_EQ(out[2]["ok"].dump(), R"({"log_files":0,"total_bytes":0,"crash_at_epoch_seconds":null})");
  EXPECT_EQ(out[3]["ok"], nullptr);
  std::ifstream f(app_data() / "diagnostic-log.json");
  std::string flag((std::istreambuf_iterator<char>(f)), {});
  // The flag file is compact JSON with no newline at the end, and the next start reads its setting
  // from here.
  EXPECT_EQ(flag, R"({"enabled":true})");

  // The next start writes its events to the file.
  out = run({R"({"cmd":"plugin:diagnostics|report_manifest"})"});
  // The file already exists when the first command is answered, since the start itself is logged.
  EXPECT_EQ(out[0]["ok"]["log_files"], 1);
  std::ifstream lf(logs() / "zuvo.log");
  std::string logged((std::istreambuf_iterator<char>(lf)), {});
  EXPECT_TRUE(logged.starts_with("# zuvo diagnostic log\n# log_format: 1\n# version: "
                                 "2026.12.9-nightly.t2153.g5f778dc\n# channel: nightly\n"
                                 "# platform: linux\n# max_file_bytes: 1048576\n# retained_files: 3\n"));
  EXPECT_NE(logged.find(" INFO zuvo_desktop_lib::logging: event=\"app_started\" "
                        "version=\"2026.12.9-nightly.t2153.g5f778dc\" platform=\"linux\"\n"),
            std::string::npos);
  EXPECT_EQ(logged.find("\x1b["), std::string::npos) << "no colour codes in the file";
  EXPECT_EQ(logged.find("cli_path_shim"), std::string::npos) << "debug events stay out of the file";
  // Switching off erases it.
  out = run({R"({"cmd":"plugin:diagnostics|report_manifest"})",
             R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_set","args":{"enabled":false}})"});
  // This is the second start with the switch on, and it still counts one file: a restart does not
  // begin a new one.
  EXPECT_EQ(out[0]["ok"]["log_files"], 1);
  EXPECT_FALSE(fs::exists(logs() / "zuvo.log"));
  // The record is written by hand to control its time. The log folder has to have outlived the
  // erase, or this stream could not create the file and the read below would find no record.
  std::ofstream(logs() / "crash.log") << "# zuvo crash record\n# at_epoch_seconds: +42\n";
  out = run({R"({"cmd":"plugin:diagnostics|crash_record_state"})",
             R"({"cmd":"plugin:diagnostics|crash_record_clear"})",
             R"({"cmd":"plugin:diagnostics|crash_record_state"})"});
  // The time is read as a number with its plus sign accepted, so "+42" comes back as 42.
  EXPECT_EQ(out[0]["ok"].dump(), R"({"at_epoch_seconds":42})");
  EXPECT_EQ(out[1]["ok"], nullptr);
  EXPECT_EQ(out[2]["ok"], nullptr);
  // The last run was a full start with the switch stored as off, and it must not have created the
  // log again.
  EXPECT_FALSE(fs::exists(logs() / "zuvo.log"));
}

TEST_F(ShellHeadless, ScreenCaptureOverrideIsStoredAndNeverFatal) {
  auto out = run({
      R"({"cmd":"plugin:screen-capture|screen_capture_override_set","args":{"disabled":true}})",
      R"({"cmd":"plugin:screen-capture|screen_capture_override_get"})",
  });
  ASSERT_EQ(out.size(), 2u);
  // The stored setting alone makes the override effective here: via_flag is false because this
  // start had no command-line switch.
  EXPECT_EQ(out[1]["ok"].dump(), R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})");
  std::ifstream f(app_data() / "screen-capture.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // This file is indented by two spaces and has no final newline, unlike the compact
  // diagnostic-log.json, so the exact bytes matter.
  EXPECT_EQ(text, "{\n  \"disabled\": true\n}");
}

TEST_F(ShellHeadless, DiagnosticReport) {
  fs::create_directories(logs());
  fs::create_directories(app_data() / "vaults" / "v");
  fs::create_directories(root_ / "out");
  std::ofstream(logs() / "zuvo.log") << "line one\n";
  std::ofstream(logs() / "zuvo.log.2") << "older\n";
  std::ofstream(logs() / "crash.log") << "# zuvo crash record\n# at_epoch_seconds: 7\n";
  std::ofstream(root_ / "out" / "report.txt") << "previous";
  // Builds one save_report line. The block ends in blank lines on purpose: the report below shows
  // that they are cut and that "facts" keeps a single newline.
  auto req = [](const fs::path& dest) {
    json args = {{"block", "facts\n\n  \n"}, {"destination", dest.string()}};
    json r = {{"cmd", "plugin:diagnostics|save_report"}, {"args", args}};
    return r.dump();
  };
  // The order of the lines matters. The three refused destinations lie in the log folder, in a
  // vault and in a folder that does not exist. The manifest is asked for after them, to show that
  // a refused save leaves the crash record alone, and before the good save, which dismisses it.
  auto out = run({req(logs() / "r.txt"), req(app_data() / "vaults" / "v" / "r.txt"),
                  req(root_ / "missing" / "r.txt"), R"({"cmd":"plugin:diagnostics|report_manifest"})",
                  req(root_ / "out" / "report.txt"), R"({"cmd":"plugin:diagnostics|crash_record_state"})"});
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i]["error"].dump(), R"({"kind":"InvalidDestination"})") << i;
  // The total is 9 bytes of "line one\n" plus 6 of "older\n", so 15. The crash record is reported
  // by its time and not counted, and the gap where zuvo.log.1 would be does not end the search.
  EXPECT_EQ(out[3]["ok"].dump(), R"({"log_files":2,"total_bytes":15,"crash_at_epoch_seconds":7})");
  EXPECT_EQ(out[4]["ok"], nullptr);
  EXPECT_EQ(out[5]["ok"], nullptr) << "the included crash record is dismissed";
  std::ifstream f(root_ / "out" / "report.txt");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The whole text is compared, which also proves that the earlier content "previous" was replaced
  // and not appended to.
  EXPECT_EQ(text,
            "# zuvo diagnostic report\n# version: 2026.12.9-nightly.t2153.g5f778dc\n# platform: linux\n"
            "\n## diagnostics block\n\nfacts\n"
            "\n## log: zuvo.log\n\nline one\n"
            "\n## log: zuvo.log.2\n\nolder\n"
            "\n## crash record\n\n# zuvo crash record\n# at_epoch_seconds: 7\n");
  // With both logs removed, and the crash record already dismissed by the first save, the second
  // report has to show its wording for each empty section.
  fs::remove(logs() / "zuvo.log");
  fs::remove(logs() / "zuvo.log.2");
  out = run({req(root_ / "out" / "report.txt")});
  std::ifstream g(root_ / "out" / "report.txt");
  std::string second((std::istreambuf_iterator<char>(g)), {});
  EXPECT_NE(second.find("(no log was written: logging is off, or nothing was recorded)\n"), std::string::npos);
  EXPECT_TRUE(second.ends_with("## crash record\n\n(none)\n"));
}

// A folder where a log file or the crash record belongs is a file that
// cannot be read: the report says so, and the save leaves the folder alone.
TEST_F(ShellHeadless, DiagnosticReportTellsOfAFolderWhereAFileBelongs) {
  fs::create_directories(logs() / "zuvo.log");
  fs::create_directories(logs() / "crash.log");
  std::ofstream(logs() / "zuvo.log" / "inner") << "not a log line\n";
  // The folder's inner file names a time of 7, so an answer of 0 below proves that nobody looked
  // inside the folder for a record.
  std::ofstream(logs() / "crash.log" / "inner") << "# at_epoch_seconds: 7\n";
  fs::create_directories(root_ / "out");
  const fs::path report = root_ / "out" / "report.txt";
  json save = {{"cmd", "plugin:diagnostics|save_report"},
               {"args", {{"block", "facts"}, {"destination", report.string()}}}};
  auto out = run({R"({"cmd":"plugin:diagnostics|report_manifest"})", R"({"cmd":"plugin:diagnostics|crash_record_state"})",
                  save.dump(), R"({"cmd":"plugin:diagnostics|crash_record_state"})"});
  ASSERT_EQ(out.size(), 4u);
  // A folder in place of a log counts as one file with no bytes. A crash time of 0 means that a
  // record is there but its time cannot be read, whereas null means there is no record.
  EXPECT_EQ(out[0]["ok"].dump(), R"({"log_files":1,"total_bytes":0,"crash_at_epoch_seconds":0})");
  EXPECT_EQ(out[1]["ok"].dump(), R"({"at_epoch_seconds":0})");
  // Unreadable parts do not fail the save; they are only noted in the report text.
  EXPECT_EQ(out[2], (json{{"ok", nullptr}}));
  EXPECT_EQ(out[3]["ok"].dump(), R"({"at_epoch_seconds":0})") << "the unreadable record is kept";
  std::ifstream f(report);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("\n## log: zuvo.log\n\n(this log file could not be read)\n\n## crash record\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("## crash record\n\n(the crash record could not be read)\n")) << text;
  EXPECT_TRUE(fs::exists(logs() / "crash.log" / "inner"));
}

TEST_F(ShellHeadless, SecondStartHandsItsArgumentsToTheRunningInstance) {
  std::ofstream(root_ / "note.md") << "# plain";
  fs::path out = root_ / "primary.jsonl";
  // The first start reads its lines from the pipe and prints to a file, because popen gives only
  // one direction. The test then follows the answers by reading that file again and again.
  std::string primary = env() + ZUVO_BIN_DIR + "/zuvo_headless zuvo://open/first > " + out.string() +
                        " 2> " + (root_ / "primary.err").string();
  FILE* in = popen(primary.c_str(), "w");
  ASSERT_TRUE(in);
  // The primary's answer lines so far.
  auto answers = [&] {
    std::ifstream f(out);
    std::vector<json> lines;
    // Exceptions are turned off for this parse, since the file is read while the other process is
    // still writing to it. Text that is not complete JSON becomes a discarded value.
    for (std::string l; std::getline(f, l);) lines.push_back(json::parse(l, nullptr, false));
    return lines;
  };
  // Sends one line and waits (a minute at most) for its answer.
  auto ask = [&](const char* line) -> json {
    // Counting the lines before sending makes the answer the first line past that count, so
    // lines[before] picks it out without matching any content.
    const size_t before = answers().size();
    fputs(line, in);
    fputs("\n", in);
    // Writes to the pipe are buffered. Without the flush the program would not see the line, and
    // the wait below would run to its end.
    fflush(in);
    for (int i = 0; i < 6000; ++i) {
      auto lines = answers();
      if (lines.size() > before) return lines[before];
      usleep(10000);
    }
    // After 6000 waits of 10 ms the caller gets null. Indexing a null value with ["ok"] gives null
    // again, so the caller's comparison fails instead of throwing.
    return nullptr;
  };
  const char* current = R"({"cmd":"plugin:deep-link|get_current"})";
  // Once the primary answers it holds the instance lock.
  EXPECT_EQ(ask(current)["ok"], json::parse(R"(["zuvo://open/first"])"));
  // This start carries both a switch and a file. Its input is /dev/null, so it would end by itself
  // even if it did not hand over.
  std::string second = env() + ZUVO_BIN_DIR + "/zuvo_headless --disable-screen-capture-protection " +
                       (root_ / "note.md").string() + " < /dev/null > " +
                       (root_ / "second.out").string() + " 2>&1";
  EXPECT_EQ(std::system(second.c_str()), 0);
  std::error_code ec;
  // The overload with an error code returns the largest value when the file is missing, so the
  // comparison with 0 also fails if there is no output file.
  EXPECT_EQ(fs::file_size(root_ / "second.out", ec), 0u) << "the second start runs nothing itself";
  // The scheme is in capitals, and the link must arrive spelled exactly as given, as the
  // comparison below expects.
  std::string third = env() + ZUVO_BIN_DIR + "/zuvo_headless ZUVO://x/y < /dev/null > /dev/null 2>&1";
  EXPECT_EQ(std::system(third.c_str()), 0);
  // The running instance takes the starts in turn, after they have ended:
  // once the third's link is current, the second's switch is in force.
  json link;
  // The link starts as null, so the loop asks at least once, and it gives up after 600 tries.
  // Polling is needed because the third start may end before the running instance has taken its
  // arguments.
  for (int i = 0; i < 600 && link != json::parse(R"(["ZUVO://x/y"])"); ++i) {
    link = ask(current)["ok"];
    if (link != json::parse(R"(["ZUVO://x/y"])")) usleep(10000);
  }
  EXPECT_EQ(link, json::parse(R"(["ZUVO://x/y"])"));
  // The running instance was started without this switch, so true can only have come from the
  // second start.
  EXPECT_EQ(ask(R"({"cmd":"plugin:screen-capture|screen_capture_override_get"})")["ok"]["via_flag"], true);
  // Closing the pipe gives the program its end of input. pclose waits for it and returns its
  // status, so 0 means it ended normally.
  EXPECT_EQ(pclose(in), 0);
}

TEST_F(ShellHeadless, OpenerScopesAndPathCommands) {
  std::string vaults = (app_data() / "vaults").string();
  auto open_path = [](const std::string& p) {
    return json({{"cmd", "plugin:opener|open_path"}, {"args", {{"path", p}}}}).dump();
  };
  auto out = run({
      open_path(vaults + "/0190-vault"),
      open_path(vaults + "/../registry-escape"),
      open_path("/etc/passwd"),
      R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com/x"}})",
      R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
      R"({"cmd":"plugin:clipboard-manager|write_text","args":{"text":"hello"}})",
      R"({"cmd":"plugin:path|join","args":{"paths":["a","b","c.md"]}})",
      R"({"cmd":"plugin:path|extname","args":{"path":"/x/y/note.md"}})",
  });
  ASSERT_EQ(out.size(), 8u);
  // The path lies under the vaults folder, and that is enough for it to be allowed: no folder of
  // that name was created here.
  EXPECT_EQ(out[0]["ok"], nullptr);
  // The path begins with the vaults folder but climbs out of it through "..", so a plain prefix
  // match would let it pass. The message quotes the path as it was sent, not resolved.
  EXPECT_EQ(out[1]["error"], "Not allowed to open path " + vaults + "/../registry-escape");
  EXPECT_EQ(out[2]["error"], "Not allowed to open path /etc/passwd");
  EXPECT_EQ(out[3]["ok"], nullptr);
  EXPECT_EQ(out[4]["error"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(out[5]["ok"], nullptr);
  EXPECT_EQ(out[6]["ok"], "a/b/c.md");
  // The extension comes back without its dot.
  EXPECT_EQ(out[7]["ok"], "md");
}

TEST_F(ShellHeadless, SetupHookStartsWhateverTheFoldersHold) {
  fs::create_directories(app_data() / "themes" / "old");
  std::ofstream(app_data() / "themes" / "old" / "t.json") << "{}";
  // A legacy vault whose copy fails (a link to a folder cannot be copied).
  fs::create_directories(app_data() / "vault");
  std::ofstream(app_data() / "vault" / "vault.meta") << "ZUV1";
  // The link points at the test's own root, which also contains the vault. It is what makes the
  // copy fail, and removing it later is the only change before the successful start.
  fs::create_directory_symlink(root_, app_data() / "vault" / "elsewhere");
  // A settings file that does not parse must not stop the start either; the switch on the command
  // line still shows as via_flag=true in the log.
  std::ofstream(app_data() / "screen-capture.json") << "not json";
  std::string cmd = env() + ZUVO_BIN_DIR +
                    "/zuvo_headless --disable-screen-capture-protection < /dev/null > /dev/null 2> " +
                    (root_ / "err.log").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(fs::exists(app_data() / "themes"));
  EXPECT_TRUE(fs::exists(app_data() / "vault" / "vault.meta")) << "the legacy vault is kept";
  // A failed copy must leave no partial vault behind. The iterator throws when the folder itself
  // is missing, so this also relies on the start having created vaults/.
  for (const auto& e : fs::directory_iterator(app_data() / "vaults"))
    ADD_FAILURE() << "left behind: " << e.path();
  std::ifstream f(root_ / "err.log");
  std::string log((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(log.find("boot migration failed; old vault/ left intact for next-boot retry"), std::string::npos);
  EXPECT_NE(log.find("io_failure_kind=\"Other\""), std::string::npos) << log;
  EXPECT_NE(log.find("via_flag=true"), std::string::npos);

  // Without the link the next start migrates it into vaults/<new id>.
  fs::remove(app_data() / "vault" / "elsewhere");
  // The same command truncates err.log again, which is fine because the first start's log was read
  // above.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(fs::exists(app_data() / "vault"));
  std::vector<fs::path> vaults;
  for (const auto& e : fs::directory_iterator(app_data() / "vaults")) vaults.push_back(e.path());
  ASSERT_EQ(vaults.size(), 1u);
  // An id in the usual UUID text form has 32 hex digits and 4 hyphens, which makes 36 characters.
  EXPECT_EQ(vaults[0].filename().string().size(), 36u);
  std::ifstream meta(vaults[0] / "vault.meta");
  std::string bytes((std::istreambuf_iterator<char>(meta)), {});
  EXPECT_EQ(bytes, "ZUV1");
}

TEST_F(ShellHeadless, VaultUsageMeasuresTheDefaultVaultFolder) {
  // Each measurement is a process of its own, so the second and third results cannot come from
  // values remembered by an earlier one.
  auto usage = [&] {
    return run({R"({"cmd":"plugin:diagnostics|vault_usage","args":{}})"}).at(0);
  };
  EXPECT_EQ(usage()["ok"], nullptr) << "no vault folder at all";
  const fs::path vault = app_data() / "vaults" / "0190c3a4-0000-7000-8000-000000000001";
  fs::create_directories(vault / "sub");
  std::ofstream(vault / "sub" / "a") << std::string(10, 'x');
  std::ofstream(vault / "sub" / "b") << std::string(20, 'x');
  // The three entries are the folder sub and the files a and b; the vault folder itself is not
  // counted. The bytes are 10 + 20 = 30, so folders add nothing to the size.
  EXPECT_EQ(usage()["ok"], json::parse(R"({"entries":3,"bytes":30})"));
  // A link counts once, by its own size; its target is not walked.
  fs::create_directory_symlink(root_ / "state", vault / "link");
  auto j = usage()["ok"];
  EXPECT_EQ(j["entries"], 4);
  // The size of a symbolic link is the length of the path it holds, hence the length of the
  // target's text on top of the 30 bytes.
  EXPECT_EQ(j["bytes"], 30 + (root_ / "state").string().size());
}

TEST_F(ShellHeadless, DialogsWithoutAWindowAnswerCancelled) {
  auto out = run({
      R"({"cmd":"plugin:dialog|message","args":{"message":"Saved","title":"Zuvo"}})",
      R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})",
      R"({"cmd":"plugin:dialog|save","args":{"defaultPath":"report.txt"}})",
      R"({"cmd":"plugin:dialog|message","args":{}})",
  });
  ASSERT_EQ(out.size(), 4u);
  // With no window to ask in, a message answers true, while open and save answer null, the same as
  // a cancelled choice.
  EXPECT_EQ(out[0]["ok"], true);
  EXPECT_EQ(out[1]["ok"], nullptr);
  EXPECT_EQ(out[2]["ok"], nullptr);
  // Arguments are still checked first, so a missing message is an error and not a cancelled
  // dialog.
  EXPECT_TRUE(out[3]["error"].get<std::string>().starts_with("invalid args `message`"));
}

TEST_F(ShellHeadless, ConsoleColourAndLevelFromTheEnvironment) {
  // Runs an empty session with extra variables and returns what it wrote to stderr. The start
  // alone logs enough for the checks, so no command is sent.
  auto console = [&](const std::string& vars) {
    std::string cmd = env() + vars + " " + ZUVO_BIN_DIR + "/zuvo_headless < /dev/null > /dev/null 2> " +
                      (root_ / "console.log").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(root_ / "console.log");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  std::string plain = console("NO_COLOR=1");
  EXPECT_NE(plain.find("event=\"app_started\""), std::string::npos);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
  EXPECT_NE(console("NO_COLOR=").find("\x1b["), std::string::npos) << "empty NO_COLOR keeps colour";
  std::string warn = console("NO_COLOR=1 ZUVO_LOG=warn");
  // app_started is logged at info, so a level of warn has to hide it.
  EXPECT_EQ(warn.find("app_started"), std::string::npos);
  // cli_path_shim is a debug event. It appears only because its own target is raised to debug,
  // while everything else stays at info.
  EXPECT_NE(console("NO_COLOR=1 ZUVO_LOG=zuvo_desktop_lib::cli_bridge=debug,info").find("cli_path_shim"),
            std::string::npos);
  EXPECT_NE(console("NO_COLOR=1 ZUVO_LOG=not=valid=x").find("app_started"), std::string::npos)
      << "an unparsable directive falls back to info";
}

TEST_F(ShellHeadless, WithoutALogFolderTheConsoleStillShowsTheCoresEvents) {
  // No state folder can be resolved: a relative HOME and no XDG_STATE_HOME.
  std::string cmd = env() + "XDG_STATE_HOME= HOME=relative NO_COLOR=1 " + ZUVO_BIN_DIR + "/zuvo_headless > /dev/null 2> " +
                    (root_ / "console.log").string();
  FILE* in = popen(cmd.c_str(), "w");
  ASSERT_TRUE(in);
  // The session needs this one command, as locking is what makes the core log an event. The second
  // literal adds the newline that ends the line.
  std::fputs(R"({"cmd":"plugin:vault-unlock|lock","window":"main","args":{}})" "\n", in);
  // Waiting for the program to end makes console.log complete before it is read.
  ASSERT_EQ(pclose(in), 0);
  std::ifstream f(root_ / "console.log");
  const std::string console((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(console.find(": the platform log directory could not be resolved; only stdout is active "
                         "event=\"diagnostic_log_dir_unresolved\""),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("vault_lock dropped slot"), std::string::npos) << console;
  // The overrides come after env() and replace its folders. If they did not take effect, the usual
  // state folder would turn up here.
  EXPECT_FALSE(fs::exists(root_ / "state"));
}

TEST_F(ShellHeadless, VaultUnlockCommandsReachTheCore) {
  auto out = run({
      R"({"cmd":"plugin:vault-unlock|vault_is_unlocked"})",
      R"({"cmd":"plugin:vault-unlock|vault_list"})",
      R"({"cmd":"plugin:vault-unlock|unlock","args":{}})",
  });
  ASSERT_EQ(out.size(), 3u);
  // A new folder has no vault to unlock, so the answer is false and not an error.
  EXPECT_EQ(out[0]["ok"], false);
  EXPECT_TRUE(out[1].contains("ok")) << out[1].dump();
  EXPECT_TRUE(out[2].contains("error")) << out[2].dump();
}

// Routing goes into the gate whenever the account folder resolves: also
// with no state folder to launch the Tor client from, and for a file that
// does not decode.
TEST_F(ShellHeadless, StoredTorRoutingIsRestoredIntoTheGateInForce) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL and more bytes after it.
    std::string file;
    std::string env;  // in place of the usual folders
    const char* start_error;
  };
  using namespace std::string_literals;
  // The second case gives up HOME and the state folder but keeps the data folder, otherwise the
  // program would not find the tor-routing.json written below.
  const std::string data = "XDG_DATA_HOME=" + (root_ / "data").string() + " XDG_RUNTIME_DIR=" + (root_ / "run").string();
  const std::vector<Case> cases = {
      {"stored on", R"({"enabled":true})", env(), "NotBuiltForThisPlatform"},
      {"stored on, no state folder", R"({"enabled":true})", "HOME=relative XDG_STATE_HOME= " + data + " ",
       "StateDirUnwritable"},
      {"off with bytes after a NUL", "{\"enabled\":false}\0{\"enabled\":true}"s, env(), "NotBuiltForThisPlatform"},
  };
  for (const auto& c : cases) {
    fs::create_directories(app_data());
    // Each case overwrites the file of the one before. The stream writes the string's full length,
    // and the s suffix on the third literal keeps the bytes after the NUL. Cut at the NUL, that
    // file would be a valid "off" and the case would test something else.
    std::ofstream(app_data() / "tor-routing.json", std::ios::binary) << c.file;
    std::string cmd = c.env + "NO_COLOR=1 " + ZUVO_BIN_DIR + "/zuvo_headless < /dev/null > /dev/null 2> " +
                      (root_ / "err.log").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
    std::ifstream f(root_ / "err.log");
    std::string log((std::istreambuf_iterator<char>(f)), {});
    // All three cases expect routing to be on, including the file that says false before its NUL:
    // what does not decode counts as on.
    EXPECT_NE(log.find("event=\"tor_routing_on\""), std::string::npos) << c.name << "\n" << log;
    // Starting the client fails in each case, and the kind of error tells the cases apart: only
    // the one without a state folder gets as far as StateDirUnwritable.
    EXPECT_NE(log.find("error_kind=\"" + std::string(c.start_error) + "\""), std::string::npos) << c.name;
  }
}

// A fatal stop of the running program, with the file log off, leaves the
// crash record in the log folder; the next start reports its time and a
// clear dismisses it.
TEST_F(ShellHeadless, AFatalStopLeavesACrashRecordTheNextStartReports) {
  // Both bounds are cut to whole seconds, as the record's time is, so a crash within the same
  // second still satisfies the comparisons below.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  {
    zuvo::headless_test::HeadlessProcess p(root_);
    // Waiting for this answer proves that the program is up and reading before the signal is sent,
    // and that no older record exists.
    ASSERT_EQ(p.call("diagnostics|crash_record_state")["ok"], nullptr);
    ASSERT_EQ(::kill(p.pid(), SIGABRT), 0);
    const int status = p.finish();
    // The process must really die of the signal. Leaving a record and then exiting with a code
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
  }
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  std::ifstream f(logs() / "crash.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  // The fourth line holds the time. It is not compared here but through the next start, which has
  // to read it back.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "# zuvo crash record");
  EXPECT_TRUE(lines[1].starts_with("# version: "));
  EXPECT_EQ(lines[2], "# platform: linux");
  EXPECT_TRUE(lines[4].starts_with("# location: "));
  EXPECT_FALSE(fs::exists(logs() / "zuvo.log")) << "the file log stays off";
  auto out = run({R"({"cmd":"plugin:diagnostics|crash_record_state"})",
                  R"({"cmd":"plugin:diagnostics|crash_record_clear"})",
                  R"({"cmd":"plugin:diagnostics|crash_record_state"})"});
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0]["ok"].contains("at_epoch_seconds")) << out[0].dump();
  const auto at = out[0]["ok"]["at_epoch_seconds"].get<long long>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(out[1]["ok"], nullptr);
  EXPECT_EQ(out[2]["ok"], nullptr);
}

// Events from outside any invocation (here the second start's hand-over)
// wait for the "events" driver line, which shows each once.
TEST_F(ShellHeadless, EventsDriverLineShowsWhatArrivedBetweenLines) {
  zuvo::headless_test::HeadlessProcess primary(root_);
  ASSERT_TRUE(primary.running());
  EXPECT_EQ(primary.events(), json::array()) << "nothing has happened yet";
  auto emitted = primary.call("event|emit", {{"event", "sync://changed"}, {"payload", 1}});
  EXPECT_EQ(emitted["ok"], nullptr);
  // An event caused by an invocation is printed right after that invocation's answer. The driver
  // keeps it aside for take_line_events, and it must not appear a second time here.
  EXPECT_EQ(primary.events(), json::array()) << "an invocation's own event is not shown again";
  EXPECT_EQ(primary.take_line_events().size(), 1u) << "it followed the invocation's answer";

  std::string second = env() + ZUVO_BIN_DIR + "/zuvo_headless zuvo://open/later < /dev/null > /dev/null 2>&1";
  EXPECT_EQ(std::system(second.c_str()), 0);
  // The second start has ended by now, but its link may not have reached the first one yet, so
  // this waits for the named event with a generous limit.
  json events = primary.events("deep-link://new-url", 60000);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0], json::parse(R"({"event":"deep-link://new-url","window":"main","payload":["zuvo://open/later"]})"));
  EXPECT_EQ(primary.events("deep-link://new-url", 50), json::array()) << "shown once; a wait that times out answers what there is";
  EXPECT_EQ(primary.send(json{{"driver", "events"}, {"wait_for", 5}})["events"], json::array())
      << "a wait_for that is not a text waits for nothing";
  EXPECT_EQ(primary.finish(), 0);
}
