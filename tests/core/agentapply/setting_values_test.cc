// The setting value check: limits in bytes after trimming, the control
// ranges, choices compared untrimmed, and the location choice's folder.
#include <gtest/gtest.h>

#include <string>

#include "core/plugins/agent/apply/setting_values.h"

namespace zuvo::agent {
namespace {

using V = SettingValueVerdict;
using K = SettingValueKind;

// A rule holds the kind, the allowed choices and the choice that needs a folder. The free text
// kinds leave the last two empty and differ in their limit: 1024 bytes for a folder, 256 for a
// date pattern or a template.
const SettingValueRule kFolder{K::FolderValue, {}, std::nullopt};
const SettingValueRule kPattern{K::DatePatternValue, {}, std::nullopt};
const SettingValueRule kTemplate{K::TemplateValue, {}, std::nullopt};
const SettingValueRule kTime{K::ChoiceValue, {"system", "24h", "12h"}, std::nullopt};
// The last member names the one choice that must come with a folder; the other choices must come
// without.
const SettingValueRule kLocation{K::LocationValue, {"root", "current", "specific"}, "specific"};

// Handles code points below 0x800 only, which covers the control ranges tested here: 0x85 becomes
// c2 85. Zero gives a string of one null byte, not an empty one.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(char(cp));
  } else {
    s.push_back(char(0xC0 | (cp >> 6)));
    s.push_back(char(0x80 | (cp & 0x3F)));
  }
  return s;
}

// The limit is on bytes, not letters: 1020 letters plus two é make 1024 bytes and pass, while 1021
// plus two make 1025 and fail, though that is only 1023 letters. Outer white space is trimmed
// first, so 1024 letters with four blanks around them still pass.
TEST(AgentSettingValues, LimitsCountTrimmedBytes) {
  struct Case {
    const SettingValueRule* rule;
    std::string value;
    V want;
  };
  const std::string e4 = "\xc3\xa9\xc3\xa9";  // two letters, four bytes
  const Case cases[] = {
      {&kFolder, std::string(1024, 'a'), V::Valid},
      {&kFolder, std::string(1025, 'a'), V::TooLong},
      {&kFolder, "  " + std::string(1024, 'a') + " \t", V::Valid},
      {&kFolder, std::string(1020, 'a') + e4, V::Valid},
      {&kFolder, std::string(1021, 'a') + e4, V::TooLong},
      {&kPattern, std::string(256, 'y'), V::Valid},
      {&kPattern, std::string(257, 'y'), V::TooLong},
      {&kTemplate, std::string(256, 't'), V::Valid},
      {&kTemplate, std::string(257, 't'), V::TooLong},
      {&kPattern, "   ", V::Empty},
      {&kFolder, "\xc2\xa0\xe2\x80\x83", V::Empty},  // no-break and em space are white space
      {&kPattern, "", V::Empty},
  };
  // The size is printed instead of the value, which may be over a thousand letters long.
  for (const auto& c : cases) EXPECT_EQ(validate_setting_value(*c.rule, c.value, std::nullopt), c.want) << c.value.size();
}

// The character sits between two letters so that trimming can't remove it before the check. The
// values take in both ends of the ranges 00 to 1F and 7F to 9F.
TEST(AgentSettingValues, ControlRangesInsideTheText) {
  for (char32_t cp : {0x00u, 0x01u, 0x09u, 0x0Au, 0x0Du, 0x1Fu, 0x7Fu, 0x80u, 0x85u, 0x9Fu})
    EXPECT_EQ(validate_setting_value(kPattern, "a" + utf8(cp) + "b", std::nullopt), V::ControlChar) << unsigned(cp);
  // These are the neighbours just outside the ranges. The no-break space A0 is trimmed at the ends
  // of a value but valid inside it.
  for (char32_t cp : {0x20u, 0x7Eu, 0xA0u, 0xA1u})
    EXPECT_EQ(validate_setting_value(kPattern, "a" + utf8(cp) + "b", std::nullopt), V::Valid) << unsigned(cp);
  // A trailing tab or line feed is trimmed away, not a control character.
  EXPECT_EQ(validate_setting_value(kFolder, "Journal\n", std::nullopt), V::Valid);
  // The folder check can be called directly, without a rule, and refuses the same characters.
  EXPECT_EQ(validate_folder_value("a\x7f"), V::ControlChar);
}

// A choice must match exactly, with no trimming and no change of case. A rule with no choices
// allows nothing.
TEST(AgentSettingValues, ChoicesAndFolders) {
  EXPECT_EQ(validate_setting_value(kTime, "24h", std::nullopt), V::Valid);
  EXPECT_EQ(validate_setting_value(kTime, "24H", std::nullopt), V::NotAllowed);
  EXPECT_EQ(validate_setting_value(kTime, " 24h", std::nullopt), V::NotAllowed);
  EXPECT_EQ(validate_setting_value(kTime, "24h", std::string("x")), V::UnexpectedFolder);
  EXPECT_EQ(validate_setting_value(SettingValueRule{K::ChoiceValue, {}, std::nullopt}, "x", std::nullopt),
            V::NotAllowed);
  // The stray folder is reported before the empty value. On the next line an empty folder string
  // still counts as given; only nullopt means that there is none.
  EXPECT_EQ(validate_setting_value(kTemplate, "", std::string("x")), V::UnexpectedFolder);
  EXPECT_EQ(validate_setting_value(kFolder, "a", std::string("")), V::UnexpectedFolder);
  EXPECT_EQ(validate_setting_value(kLocation, "specific", std::nullopt), V::FolderRequired);
  // The folder that comes with the choice obeys the folder limits itself, so blanks are empty and
  // 1025 bytes are too long.
  EXPECT_EQ(validate_setting_value(kLocation, "specific", std::string("   ")), V::Empty);
  EXPECT_EQ(validate_setting_value(kLocation, "specific", std::string(1025, 'f')), V::TooLong);
  EXPECT_EQ(validate_setting_value(kLocation, "specific", std::string("Inbox")), V::Valid);
  EXPECT_EQ(validate_setting_value(kLocation, "root", std::string("Inbox")), V::UnexpectedFolder);
  EXPECT_EQ(validate_setting_value(kLocation, "root", std::nullopt), V::Valid);
  // An unknown choice is reported as such, before its folder is looked at.
  EXPECT_EQ(validate_setting_value(kLocation, "elsewhere", std::string("Inbox")), V::NotAllowed);
  EXPECT_EQ(setting_value_verdict_code(V::FolderRequired), "folder_required");
  EXPECT_EQ(setting_value_verdict_code(V::ControlChar), "control_char");
}

}  // namespace
}  // namespace zuvo::agent

#include "core/plugins/agent/apply/apply.h"

namespace zuvo::agent {
namespace {

// Every intent of the table maps onto its value rule and preference target.
TEST(AgentSettingValues, IntentTableInTheApplysTerms) {
  using HK = prefs::HostSetting::Kind;
  // A setting added to or dropped from the table stops the test here until this count is changed
  // with it.
  ASSERT_EQ(SETTING_INTENTS.size(), 12u);
  for (const auto& intent : SETTING_INTENTS) EXPECT_EQ(find_for_apply(intent.id)->id, intent.id);
  // One periodic target kind serves by carrying the period and the field as data, so both must be
  // checked along with the kind.
  auto weekly = classify_for_apply("editor.weekly-notes-template");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->rule.kind, SettingValueKind::TemplateValue);
  EXPECT_EQ(weekly->target.kind, HK::PeriodicNote);
  EXPECT_EQ(weekly->target.period, "weekly");
  EXPECT_EQ(weekly->target.field, "template");
  auto location = classify_for_apply("files.new-note-location");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->target.kind, HK::NewNoteLocation);
  EXPECT_EQ(location->rule.specific, "specific");
  // Passes the rule from the table to the value check, which shows that its specific member really
  // makes a folder required.
  EXPECT_EQ(validate_setting_value(location->rule, "specific", std::nullopt), SettingValueVerdict::FolderRequired);
  auto daily = classify_for_apply("editor.daily-notes-date-format");
  EXPECT_EQ(daily->target.kind, HK::DailyDateFormat);
  EXPECT_FALSE(daily->clearable);
  EXPECT_EQ(classify_for_apply("editor.time-format")->target.kind, HK::TimeFormat);
  // The trailing space alone makes the id unknown, as nothing is trimmed before the lookup.
  EXPECT_FALSE(classify_for_apply("editor.daily-notes-folder ")) << "ids are matched byte for byte";
}

}  // namespace
}  // namespace zuvo::agent
