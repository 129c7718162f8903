// Preferences in the real window whose effect is on the page: spell
// checking, the date and time formats with the time zone, the calendar
// settings, the workspace and a custom theme's layout entries; each set on
// the settings pages, checked on the page, and in effect after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// "YYYY-MM" of this month in UTC: the events' month. The window's calendar
// opens at today in its own zone (later Tokyo's), near a month's turn
// another month, and the steps move it to this one (MONTH).
std::string this_month() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{days};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
  return out;
}

std::string event(const std::string& title, const std::string& fields) {
  return "---\nkind: event\n" + fields + "---\n# " + title + "\n";
}

// The light colours, with layout entries of its own.
json roomy() {
  return json{{"--paper", "#ffffff"}, {"--paper-2", "#f4f4f7"}, {"--paper-3", "#e9e9f0"}, {"--ink-0", "#101018"},
              {"--ink-1", "#1d1d24"}, {"--ink-2", "#52525f"}, {"--ink-3", "#5f5f6d"}, {"--line-1", "#dedee8"},
              {"--line-2", "#c9c9d6"}, {"--line-3", "#a6a6b8"}, {"--accent", "#3552c0"}, {"--accent-hover", "#2c47ad"},
              {"--accent-press", "#243c95"}, {"--accent-soft", "#e3e9ff"}, {"--accent-on", "#ffffff"},
              {"--danger", "#b3261e"}, {"--danger-soft", "#fbe9e7"}, {"--warning", "#7a5000"},
              {"--warning-soft", "#fff3cd"}, {"--success", "#1b6e31"}, {"--success-soft", "#e2f3e6"},
              {"--radius-2", "12px"}, {"--space-3", "0.5rem"}, {"--text-sm", "1rem"}, {"--weight-semibold", "800"},
              {"--box-frame", "thick"}, {"--box-shadow", "offset"}, {"--tint", "#ff0000"}, {"--tint-strength", "20%"}};
}

TEST(PrefEffectsWindow, EachPreferenceChangesThePageAtOnceAndAfterARestart) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-pref-effects");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const std::string m = this_month();
  const auto note = [](const std::string& text) { return ht::call("notes|note_create", {{"plaintext", text}}); };
  auto made = ht::run_calls(root, {
      ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
      note("# Harbour\n\nThe harbour wal has a bollardish quillwortz.\n\n- [ ] paint the jetty due:2027-03-04\n"),
      note(event("Harbour meeting", "start: " + m + "-12 10:00\ncalendar: Work\n")),
      note(event("Market day", "start: " + m + "-13\ncalendar: Home\n")),
      note(event("Ferry crossing", "start: " + m + "-14 08:00\ncalendar: Ferry\n")),
      note(event("Rope delivery", "start: " + m + "-15 09:00\n")),
      note(event("Boat show", "start: " + m + "-16\ncalendar: Work\nremind: 1d\n")),
  });
  ASSERT_EQ(made.size(), 7u);
  for (const auto& r : made) ASSERT_FALSE(r.contains("err")) << r.dump();
  const auto params = [&](int run) {
    return "const VAULT = " + json(vault_id).dump() + ", NOTE = " + json(made[1]["ok"]).dump() +
           ", PASSWORD = 'page password', RUN = " + std::to_string(run) + ", PALETTE = " + json(roomy().dump()).dump() +
           ", MONTH = " + json(m).dump() + ";";
  };
  const fs::path shots = wt::shots_dir("pref-effects");
  // "DD.MM.YYYY" of a day of this month.
  const auto day = [&](const char* dd) { return std::string(dd) + "." + m.substr(5, 2) + "." + m.substr(0, 4); };
  const auto check_calendar = [&](const json& c, const std::string& work_colour) {
    const auto& e = c["events"];
    // 10:00 read in UTC, shown in Tokyo; the Ferry calendar's events in Kolkata.
    EXPECT_EQ(e["Harbour meeting"]["when"], day("12") + " 7:00 PM") << c.dump();
    EXPECT_EQ(e["Ferry crossing"]["when"], day("14") + " 11:30 AM") << c.dump();
    EXPECT_EQ(e["Rope delivery"]["when"], day("15") + " 12:30 PM") << c.dump();
    EXPECT_EQ(e["Rope delivery"]["calendar"], "Ferry");
    EXPECT_EQ(e["Boat show"]["when"], day("16"));
    EXPECT_EQ(e["Boat show"]["reminder"], "reminder 1 day before, at 7:30 AM");
    EXPECT_EQ(e["Ferry crossing"]["reminder"], "reminder 15 minutes before");
    EXPECT_EQ(e["Rope delivery"]["reminder"], "reminder 15 minutes before");
    EXPECT_TRUE(e["Harbour meeting"]["reminder"].is_null());
    EXPECT_FALSE(e.contains("Market day")) << "a hidden calendar's event is listed";
    EXPECT_NE(e["Harbour meeting"]["colour"].get<std::string>().find(work_colour), std::string::npos) << c.dump();
    EXPECT_EQ(e["Ferry crossing"]["colour"], "none");
    EXPECT_EQ(c["calendars"], json({"Work", "Ferry", "Home (hidden)"}));
  };

  auto first = wt::run_window(root, "pref_effects.js", params(1), shots, 400);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  // Before: checked, the desktop's forms, every event in its calendar.
  EXPECT_GT(s["before"]["marks"].get<int>(), 0);
  EXPECT_EQ(s["spellSwitchOn"], true);
  EXPECT_NE(s["before"]["task"], "04.03.2027");
  EXPECT_TRUE(s["before"]["calendar"]["events"].contains("Market day"));
  EXPECT_EQ(s["before"]["calendar"]["events"]["Harbour meeting"]["colour"], "none");
  EXPECT_EQ(s["before"]["calendar"]["calendars"], json({"Ferry", "Home", "Work"}));
  EXPECT_EQ(s["marksOff"], 0);
  EXPECT_EQ(s["spellOff"], true);
  EXPECT_EQ(s["task"], "04.03.2027");
  check_calendar(s["calendar"], "rgb(59, 125, 216)");
  // Settings model 1: the by-name colour and hiding no longer count, the records do.
  EXPECT_TRUE(s["modelOne"]["events"].contains("Market day")) << s["modelOne"].dump();
  EXPECT_EQ(s["modelOne"]["events"]["Harbour meeting"]["colour"], "none");
  check_calendar(s["records"], "rgb(58, 154, 72)");
  // The theme's layout entries: corners, spaces, text, weight, frame, shadow, tint.
  const auto& was = s["before"]["look"];
  EXPECT_EQ(was["radius"], "6px");
  EXPECT_EQ(was["padding"], "4.8px");
  EXPECT_EQ(was["small"], "13.6px");
  EXPECT_EQ(was["tabWeight"], "600");
  EXPECT_EQ(was["topbar"], was["paper2"]);
  const auto check_look = [](const json& l) {
    EXPECT_EQ(l["radius"], "12px");
    EXPECT_EQ(l["padding"], "8px");
    EXPECT_EQ(l["small"], "16px");
    EXPECT_EQ(l["tabWeight"], "800");
    EXPECT_NE(l["topbar"], l["paper2"]) << l.dump();
  };
  check_look(s["look"]);
  EXPECT_EQ(s["dialogBefore"]["border"], "1px");
  EXPECT_EQ(s["dialogTheme"]["border"], "3px");
  EXPECT_NE(s["dialogTheme"]["shadow"].get<std::string>().find("4px 4px"), std::string::npos) << s["dialogTheme"].dump();
  EXPECT_EQ(s["workspaceChoices"], json({"notes", "home", "views"}));
  EXPECT_EQ(s["viewsShown"], true);
  EXPECT_EQ(s["stored"]["active_workspace"], "views");
  EXPECT_EQ(s["stored"]["spell_enabled"], false);

  auto second = wt::run_window(root, "pref_effects.js", params(2), shots, 400);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["viewsShown"], true);
  check_look(t["look"]);
  EXPECT_EQ(t["marksOff"], 0);
  EXPECT_EQ(t["task"], "04.03.2027");
  check_calendar(t["calendar"], "rgb(58, 154, 72)");
  EXPECT_EQ(t["workspaceKept"], "views");
  EXPECT_EQ(t["homeShown"], true);
  EXPECT_EQ(t["stored"]["active_workspace"], "home");
  wt::remove_root(root);
}

}  // namespace
