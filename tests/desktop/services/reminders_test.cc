// Reminders on this platform: due-time validation, the error records, and
// the argument decoding through zuvo_headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/services/reminders.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace zuvo::desktop;

// Exercises the reminder service at two levels: direct calls in process, then JSON command lines
// piped through the headless program. On this platform a well-formed schedule request still ends
// in an "unsupported" error, so that answer is also the sign that validation and argument decoding
// were passed. The second test relies on position: after event lines are dropped, the nth answer
// belongs to the nth call.
TEST(ServicesReminders, DueTimeValidation) {
  // The check covers the shape and each field's range, not the calendar: "2025-02-31T09:30" passes
  // because 31 is within the day range, while day 32 fails below.
  for (const char* ok : {"2025-03-07T09:30", "2025-02-31T09:30", "0000-01-01T00:00", "9999-12-31T23:59"})
    EXPECT_TRUE(valid_reminder_instant(ok)) << ok;
  // Each entry is a near miss. "2025-03-07T-1:30" and "2025-+3-07T09:30" keep the 16-character
  // length, so a parser that takes signed numbers would let them through.
  for (const char* bad : {"2025-13-07T09:30", "2025-00-07T09:30", "2025-03-00T09:30", "2025-03-32T09:30",
                          "2025-03-07T24:00", "2025-03-07T09:60", "2025-03-07T-1:30", "2025-03-07 09:30",
                          "2025-03-07T09:30:00", "25-03-07T09:30", "2025/03/07T09:30", "20a5-03-07T09:30",
                          "2025-03-07t09:30", "2025-+3-07T09:30", ""})
    EXPECT_FALSE(valid_reminder_instant(bad)) << bad;
  EXPECT_EQ(reminder_error_json(schedule_reminder({"r1", "2025-03-07T09:30", "Call"})).dump(),
            R"({"kind":"unsupported","platform":"linux"})");
  // The due time is judged before platform support: the same call with a space for the "T" reports
  // invalid_instant and echoes the text, not unsupported.
  EXPECT_EQ(reminder_error_json(schedule_reminder({"r1", "2025-03-07 09:30", "Call"})).dump(),
            R"({"kind":"invalid_instant","at":"2025-03-07 09:30"})");
  EXPECT_EQ(reminder_error_json(ReminderRefused{"no"}).dump(), R"({"kind":"refused","reason":"no"})");
  EXPECT_EQ(reminder_error_json(ReminderTimedOut{}).dump(), R"({"kind":"timed_out"})");
  EXPECT_EQ(reminder_payload_json({"a", "2025-03-07T09:30", "b"}).dump(),
            R"({"id":"a","at":"2025-03-07T09:30","label":"b"})");
}

TEST(ServicesReminders, CommandsAnswerThroughTheHeadlessDriver) {
  char tmpl[] = "/tmp/zuvo-reminders-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  // The checks below use positions in this list, so a new call belongs at the end or the indexes
  // must move with it.
  const std::vector<std::string> calls = {
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{"reminder":{"id":"r1","at":"2025-03-07T09:30","label":"Call"}}})",
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{"reminder":{"id":"r1","at":"2025-03-07T24:00","label":"Call"}}})",
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{"reminder":["r1","2025-02-31T09:30","Call"]}})",
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{"reminder":["r1","2025-02-31T09:30"]}})",
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{"reminder":{"id":"r1","at":"2025-03-07T09:30","label":"x","extra":1}}})",
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{"reminder":{"id":"r1","label":"x"}}})",
      R"({"cmd":"plugin:reminders|reminders_schedule","args":{}})",
      R"({"cmd":"plugin:reminders|reminders_cancel","args":{"id":"r1"}})",
      R"({"cmd":"plugin:reminders|reminders_cancel","args":{"id":7}})",
      R"({"cmd":"plugin:reminders|reminders_list_pending","args":{}})",
      R"({"cmd":"plugin:reminders|reminders_permission_status"})",
      R"({"cmd":"plugin:reminders|reminders_request_permission"})",
  };
  {
    std::ofstream f(root / "in.jsonl");
    for (const auto& c : calls) f << c << "\n";
  }
  // The variables set in front of the command keep the program's folders under the temporary root.
  // system() waits for the program to exit, so out.jsonl is complete when it is read.
  std::string cmd = "HOME=" + root.string() + " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                    (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() + " " +
                    ZUVO_BIN_DIR + "/zuvo_headless < " + (root / "in.jsonl").string() + " > " +
                    (root / "out.jsonl").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> out;
  std::ifstream f(root / "out.jsonl");
  for (std::string line; std::getline(f, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) out.push_back(j);
  }
  fs::remove_all(root);
  // Must be fatal, since the lines below index out by call number.
  ASSERT_EQ(out.size(), calls.size());
  const json unsupported = json::parse(R"({"kind":"unsupported","platform":"linux"})");
  EXPECT_EQ(out[0]["error"], unsupported);
  EXPECT_EQ(out[1]["error"], json::parse(R"({"kind":"invalid_instant","at":"2025-03-07T24:00"})"));
  // This call sends the reminder as an array in the order id, at, label, so "unsupported" shows
  // that the positional form decodes too.
  EXPECT_EQ(out[2]["error"], unsupported);
  // Decoding failures arrive as a plain string, unlike the service's own errors, which are objects
  // with a "kind".
  auto framework_error = [&](size_t i, const std::string& part) {
    ASSERT_TRUE(out[i]["error"].is_string()) << out[i].dump();
    EXPECT_NE(out[i]["error"].get<std::string>().find(part), std::string::npos) << out[i].dump();
  };
  framework_error(3, "invalid length 2");
  framework_error(4, "unknown field `extra`, expected one of `id`, `at`, `label`");
  framework_error(5, "missing field `at`");
  framework_error(6, "missing required key reminder");
  EXPECT_EQ(out[7]["error"], unsupported);
  framework_error(8, "invalid args `id`");
  for (size_t i : {9, 10, 11}) EXPECT_EQ(out[i]["error"], unsupported) << i;
}
