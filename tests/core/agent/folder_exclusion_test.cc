// The one folder-exclusion test of the program, and the calendar rows the
// agent reads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/agent/loop/vault_inputs.h"
#include "core/plugins/prefs/folder_keys.h"

namespace zuvo {
namespace {

TEST(FolderExclusion, AFolderIsHeldBackByItselfAndItsParentsOnly) {
  struct Case {
    const char* path;
    std::vector<std::string> folders;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"Private", {"private"}, true},
      {"Private/Plans", {"Private"}, true},
      {"/private//plans/", {"PRIVATE/"}, true},
      {"Privateer", {"Private"}, false},
      {"Work", {"Private"}, false},
      {"", {"Private"}, false},
      // The root, as "", "/" or "//", holds back every folder and the root.
      {"Private", {""}, true},
      {"Private/Plans", {"/"}, true},
      {"", {"//"}, true},
      {"a/b", {"/", "a"}, true},
      // Folder keys are NFC and lower case on both sides.
      {"Caf\xC3\xA9", {"cafe\xCC\x81"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefs::path_in_any_folder_text(c.path, c.folders), c.excluded) << c.path;
    std::vector<std::string> keys;
    for (const auto& f : c.folders) keys.push_back(prefs::normalize_folder_prefix(f));
    EXPECT_EQ(prefs::key_in_any_folder(prefs::normalize_folder_prefix(c.path), keys), c.excluded) << c.path;
  }
}

// Exclusions are a byte-prefix test on keys, so the root's empty key covers
// every folder; a grant's own list covers its keys and what lies under them,
// but there the root key stands for the notes at the root only.
TEST(FolderExclusion, AGrantListCoversItsOwnKeysAndWhatLiesUnderThem) {
  struct Case {
    const char* key;
    std::set<std::string> keys;
    bool excluded;  // key_in_any_folder, covered
    bool granted;
  };
  const std::vector<Case> cases = {
      {"work/", {"work/"}, true, true},
      {"work/q1/", {"work/"}, true, true},
      {"work2/", {"work/"}, false, false},
      {"work2/x/", {"work/"}, false, false},
      {"wor/", {"work/"}, false, false},
      {"", {"work/"}, false, false},
      {"", {""}, true, true},
      {"work/", {""}, true, false},
      {"work/", {"", "a/"}, true, false},
      {"a/b/", {"", "a/"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefs::key_in_any_folder(c.key, c.keys), c.excluded) << c.key;
    EXPECT_EQ(prefs::key_in_any_folder(c.key, std::vector<std::string>(c.keys.begin(), c.keys.end())), c.excluded)
        << c.key;
    EXPECT_EQ(prefs::covered(c.key, c.keys), c.excluded) << c.key;
    EXPECT_EQ(prefs::granted(c.key, c.keys), c.granted) << c.key;
  }
}

TEST(AgentCalendarRows, StartTitleEndAllDayCalendarAndConflictTwoSpacesApart) {
  using nlohmann::json;
  struct Case {
    json row;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{{"start", "2026-03-02 10:00"}, {"title", "Dentist"}, {"end", "2026-03-02 11:00"}, {"allDay", false}},
       "2026-03-02 10:00  Dentist  until 2026-03-02 11:00"},
      {{{"start", "2026-03-05"}, {"title", "Fair"}, {"end", nullptr}, {"allDay", true}, {"calendar", "Family"}},
       "2026-03-05  Fair  all-day  [Family]"},
      {{{"start", "2026-03-06 09:00"}, {"title", nullptr}, {"allDay", false}, {"conflicts", true}},
       "2026-03-06 09:00    conflict"},
      {{{"start", "2026-03-07"}, {"title", "Trip"}, {"end", "2026-03-09"}, {"allDay", true}, {"calendar", nullptr},
        {"conflicts", true}},
       "2026-03-07  Trip  until 2026-03-09  all-day  conflict"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::calendar_row_text(c.row), c.text) << c.row.dump();
}

}  // namespace
}  // namespace zuvo
