// Note, folder and new-note settings in the real window: each one set on
// the settings pages as a person does changes what the window shows or
// makes at once, and still does after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

struct Vault {
  std::filesystem::path root;
  std::string id;
  json notes = json::object();
};

Vault vault_with(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& notes) {
  Vault v;
  v.root = ht::make_root(tag);
  v.id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(v.root, v.id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  std::vector<ht::json> calls = {ht::call("vault-unlock|unlock", {{"vaultId", v.id}, {"password", "page password"}})};
  for (const auto& [name, text] : notes) calls.push_back(ht::call("notes|note_create", {{"plaintext", text}}));
  auto made = ht::run_calls(v.root, calls);
  EXPECT_EQ(made.size(), notes.size() + 1) << json(made).dump();
  for (size_t i = 0; i < notes.size() && i + 1 < made.size(); ++i) v.notes[notes[i].first] = made[i + 1]["ok"];
  return v;
}

wt::WindowRun run(const Vault& v, const std::string& script, const std::string& extra, int n, const std::filesystem::path& shots) {
  const std::string params = "const VAULT = " + json(v.id).dump() + ", PASSWORD = 'page password'" + extra +
                             ", RUN = " + std::to_string(n) + ";";
  return wt::run_window(v.root, script, params, shots, 240, "", true);
}

json folders_without_archive() { return json({"", "Bay", "Bay/Birds"}); }

TEST(NoteSettingsWindow, TimesTaskMarksFolderNotesArchiveAndAttachmentFolders) {
  std::string why;
  if (!wt::window_available(&why) || !wt::keys_available(&why)) GTEST_SKIP() << why;
  auto v = vault_with("ui-prefeffects-tree",
                      {{"Harbour", "---\ntitle: Harbour\nupdated: 2026-01-05T10:00:00Z\n---\n- [ ] paint the boat\n"},
                       {"Berths", "# Berths\n- [x] counted\n"},
                       {"Birds", "---\nfolder: Bay/Birds\n---\n# Birds\nthe folder's own note\n"},
                       {"Gulls", "---\nfolder: Bay/Birds\n---\n# Gulls\n- [ ] count them\n"},
                       {"Old log", "---\nfolder: Old\n---\n# Old log\n"}});
  const auto shots = wt::shots_dir("prefeffects-tree");
  auto first = run(v, "prefeffects_tree.js", "", 1, shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  // Nothing stored: every row dated, open tasks marked, the archive there and empty.
  EXPECT_EQ(s["before"]["dated"], s["before"]["rows"]);
  EXPECT_NE(s["before"]["harbourDate"].get<std::string>().find("2026"), std::string::npos) << s["before"].dump();
  EXPECT_EQ(s["before"]["marked"], json({"Gulls", "Harbour"}));
  EXPECT_NE(s["before"]["harbourMark"], "none");
  EXPECT_EQ(s["before"]["folders"], json({"", "Bay", "Bay/Birds", "Old"}));
  EXPECT_EQ(s["before"]["archive"], "Archive (0)");
  EXPECT_EQ(s["before"]["archiveButton"], "Archive folder");
  EXPECT_EQ(s["before"]["folderNotes"], json::array());
  EXPECT_NE(s["beforeTimes"].get<std::string>().find("Edited"), std::string::npos) << s.dump();
  EXPECT_EQ(s["beforeFolderClick"], "Harbour");

  // Times and marks off, folder notes on, Old archived, Scans kept for attachments.
  const auto check_set = [](const json& m, bool archive_on) {
    EXPECT_EQ(m["dated"], 0) << m.dump();
    EXPECT_EQ(m["marked"], json::array());
    EXPECT_EQ(m["harbourMark"], "none");
    EXPECT_EQ(m["folderNotes"], json({"Bay/Birds"}));
    if (archive_on) {
      EXPECT_EQ(m["folders"], folders_without_archive());
      EXPECT_EQ(m["archive"], "Archive (1)");
      EXPECT_EQ(m["archivedFolders"], json({"Old"}));
    } else {
      EXPECT_EQ(m["folders"], json({"", "Bay", "Bay/Birds", "Old"}));
      EXPECT_TRUE(m["archive"].is_null()) << m.dump();
      EXPECT_TRUE(m["archiveButton"].is_null());
    }
  };
  check_set(s["after"], true);
  EXPECT_TRUE(s["afterTimes"].is_null()) << s.dump();
  EXPECT_EQ(s["folderClick"], "Birds");
  EXPECT_EQ(s["attachmentFolders"], json({"Scans"}));
  check_set(s["archiveOff"], false);

  auto second = run(v, "prefeffects_tree.js", "", 2, shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  check_set(t["restart"], false);
  EXPECT_TRUE(t["restartTimes"].is_null()) << t.dump();
  EXPECT_EQ(t["folderClick"], "Birds");
  EXPECT_EQ(t["attachmentFolders"], json({"Scans"}));
  check_set(t["archiveOn"], true);
  EXPECT_EQ(t["archiveList"], json({"Old log"}));
  EXPECT_EQ(t["unarchived"]["folders"], json({"", "Bay", "Bay/Birds", "Old"}));
  EXPECT_EQ(t["unarchived"]["archive"], "Archive (0)");
  EXPECT_EQ(t["stored"], json::array());
  wt::remove_root(v.root);
}

// The window's time zone while it lives (the desktop's zone). "Etc/GMT-N"
// is N hours east of UTC.
class WindowZone {
 public:
  explicit WindowZone(const std::string& zone) {
    if (const char* tz = std::getenv("TZ")) was_ = tz;
    setenv("TZ", zone.c_str(), 1);
  }
  ~WindowZone() { was_ ? setenv("TZ", was_->c_str(), 1) : unsetenv("TZ"); }
  WindowZone(const WindowZone&) = delete;
  WindowZone& operator=(const WindowZone&) = delete;

 private:
  std::optional<std::string> was_;
};

// Its day's and week's notes are named by the date in the zone the dates
// are shown in (the desktop's while none is stored), and a test that reopens
// them in a second run needs both runs on one day. A zone where it is now
// about midday gives that at any hour.
class MiddayZone : public WindowZone {
 public:
  MiddayZone() : WindowZone(zone_now()) {}

 private:
  static std::string zone_now() {
    const auto now = std::chrono::system_clock::now();
    const long east = 12 - std::chrono::floor<std::chrono::hours>(now - std::chrono::floor<std::chrono::days>(now)).count();
    return "Etc/GMT" + std::string(east > 0 ? "-" : "+") + std::to_string(std::labs(east));
  }
};

// The frontmatter folder of a note text ("" at the top level).
std::string folder_of(const json& made) {
  std::smatch m;
  const std::string text = made["text"].get<std::string>();
  return std::regex_search(text, m, std::regex("\nfolder: ([^\n]*)\n")) ? m[1].str() : "";
}

TEST(NoteSettingsWindow, NewNotesGoWhereTheSettingsSayFromTheirTemplates) {
  std::string why;
  if (!wt::window_available(&why) || !wt::keys_available(&why)) GTEST_SKIP() << why;
  auto v = vault_with("ui-prefeffects-new",
                      {{"day", "---\ntitle: Day template\ntemplate: true\ntags: [day]\n---\n## Plan\n- [ ] walk\n"},
                       {"week", "---\ntitle: Week template\ntemplate: true\n---\n## Goals\n"},
                       {"tides", "---\nfolder: Bay\n---\n# Tides\n"}});
  const std::string templates = ", TEMPLATES = " + v.notes.dump();
  const auto shots = wt::shots_dir("prefeffects-new");
  const MiddayZone zone;
  auto first = run(v, "prefeffects_new.js", templates, 1, shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  // Where each new note went, by the location stored when it was made.
  const json placed[] = {s["byDefault"], s["specific"], s["root"]};
  const std::string where[] = {"Bay", "Inbox", ""};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(folder_of(placed[i]), where[i]) << placed[i].dump();

  const auto daily = s["daily"];
  EXPECT_TRUE(std::regex_match(daily["title"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << daily.dump();
  EXPECT_EQ(folder_of(daily), "Journal");
  const std::string day_text = daily["text"];
  EXPECT_NE(day_text.find("tags: [day]"), std::string::npos) << day_text;
  EXPECT_NE(day_text.find("## Plan\n- [ ] walk"), std::string::npos) << day_text;
  EXPECT_EQ(day_text.find("template:"), std::string::npos) << day_text;
  EXPECT_EQ(day_text.find("Day template"), std::string::npos) << day_text;

  const auto weekly = s["weekly"];
  EXPECT_TRUE(std::regex_match(weekly["title"].get<std::string>(), std::regex(R"(\d{4}-W\d{2})"))) << weekly.dump();
  EXPECT_EQ(folder_of(weekly), "Weeks");
  EXPECT_NE(weekly["text"].get<std::string>().find("## Goals"), std::string::npos) << weekly.dump();
  const auto monthly = s["monthly"];
  EXPECT_TRUE(std::regex_match(monthly["title"].get<std::string>(), std::regex(R"(Month \d{4}-\d{2})"))) << monthly.dump();
  EXPECT_EQ(folder_of(monthly), "");
  EXPECT_EQ(s["count"], 9);

  auto second = run(v, "prefeffects_new.js", templates, 2, shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["countBefore"], 9);
  EXPECT_EQ(t["locationShown"], "root");
  EXPECT_EQ(folder_of(t["root"]), "");
  EXPECT_EQ(t["daily"]["title"], daily["title"]);
  EXPECT_EQ(t["weekly"]["title"], weekly["title"]);
  EXPECT_EQ(folder_of(t["current"]), "Bay");
  EXPECT_EQ(t["count"], 11);
  wt::remove_root(v.root);
}

// "YYYY-MM-DD" and "GGGG-Www" (the ISO week) of the day it is now `east`
// hours east of UTC.
std::pair<std::string, std::string> day_and_week(std::chrono::hours east) {
  using namespace std::chrono;
  const sys_days day = floor<days>(system_clock::now() + east);
  const year_month_day ymd{day};
  const sys_days thursday = day + days(4 - static_cast<int>(weekday{day}.iso_encoding()));
  const year week_year = year_month_day{thursday}.year();
  const auto week = (thursday - sys_days{week_year / January / 1}).count() / 7 + 1;
  char d[16], w[16];
  std::snprintf(d, sizeof d, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  std::snprintf(w, sizeof w, "%04d-W%02d", static_cast<int>(week_year), static_cast<int>(week));
  return {d, w};
}

// The desktop 26 hours behind the stored time zone, so the two never share
// a day: today's and this week's notes are those of the day the calendar
// marks as today, the stored zone's.
TEST(NoteSettingsWindow, TodaysNotesAreNamedInTheStoredTimeZone) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = vault_with("ui-today-zone", {{"quay", "# Quay\n"}});
  auto set = ht::run_calls(v.root, {ht::call("vault-unlock|unlock", {{"vaultId", v.id}, {"password", "page password"}}),
                                    ht::call("prefs|set_timezone", {{"value", "Etc/GMT-14"}})});
  ASSERT_EQ(set.size(), 2u);
  ASSERT_TRUE(set[1].contains("ok")) << set[1].dump();
  const WindowZone zone("Etc/GMT+12");
  const auto shots = wt::shots_dir("today-zone");
  const auto before = day_and_week(std::chrono::hours(14));
  auto r = run(v, "today_zone.js", "", 1, shots);
  const auto after = day_and_week(std::chrono::hours(14));
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(r.probe.contains("steps")) << r.probe.dump();
  const auto& s = r.probe["steps"];
  EXPECT_EQ(s["daily"], s["calendarToday"]) << s.dump();
  // The stored zone's day, also when it turned while the window ran.
  const std::string daily = s["daily"].is_string() ? s["daily"].get<std::string>() : "";
  EXPECT_TRUE(daily == before.first || daily == after.first) << daily << ", " << before.first;
  const auto& week = daily == after.first ? after.second : before.second;
  EXPECT_EQ(s["weekly"], week) << s.dump();
  wt::remove_root(v.root);
}

}  // namespace
