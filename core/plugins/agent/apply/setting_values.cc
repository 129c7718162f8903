/*
 * Judges a proposed setting value and answers with the first rule it breaks, or Valid. Free text
 * and the folder of a location choice share one text check, while choice and location values must
 * match the rule's list. No state is kept, so a verdict depends on the arguments alone.
 */
#include "core/plugins/agent/apply/setting_values.h"

#include <algorithm>

#include "core/plugins/prefs/folder_keys.h"
#include "protocol/utf8.h"

namespace zuvo::agent {
namespace {

// Surrounding White_Space does not count; tabs and line breaks inside do.
SettingValueVerdict text_rule(std::string_view text, size_t limit) {
  const std::string_view t = prefs::trim_white_space(text);
  if (t.empty()) return SettingValueVerdict::Empty;
  // The limit counts UTF-8 bytes after trimming, so a pattern of 128 two-byte letters just fits in
  // 256.
  if (t.size() > limit) return SettingValueVerdict::TooLong;
  for (size_t i = 0; i < t.size();) {
    char32_t cp;
    const size_t n = utf8_decode(t, i, cp);
    // A byte that does not decode is stepped over, not refused; without the step the loop would
    // stay on it forever.
    if (n == 0) {
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return SettingValueVerdict::ControlChar;
    i += n;
  }
  return SettingValueVerdict::Valid;
}

}  // namespace

std::string_view setting_value_verdict_code(SettingValueVerdict verdict) {
  switch (verdict) {
    case SettingValueVerdict::Empty: return "empty";
    case SettingValueVerdict::TooLong: return "too_long";
    case SettingValueVerdict::ControlChar: return "control_char";
    case SettingValueVerdict::NotAllowed: return "not_allowed";
    case SettingValueVerdict::UnexpectedFolder: return "unexpected_folder";
    case SettingValueVerdict::FolderRequired: return "folder_required";
    case SettingValueVerdict::Valid: return "valid";
  }
  return "not_allowed";
}

SettingValueVerdict validate_folder_value(std::string_view folder) { return text_rule(folder, kFolderValueLimit); }

SettingValueVerdict validate_setting_value(const SettingValueRule& rule, std::string_view value,
                                           const std::optional<std::string>& folder) {
  // The value is compared untrimmed, so a listed choice with a trailing space is not found.
  const bool listed = std::find(rule.choices.begin(), rule.choices.end(), value) != rule.choices.end();
  if (rule.kind == SettingValueKind::LocationValue) {
    if (!listed) return SettingValueVerdict::NotAllowed;
    // The specific choice needs a folder; the other listed choices must come without one.
    if (rule.specific && value == *rule.specific)
      return folder ? validate_folder_value(*folder) : SettingValueVerdict::FolderRequired;
    return folder ? SettingValueVerdict::UnexpectedFolder : SettingValueVerdict::Valid;
  }
  if (folder) return SettingValueVerdict::UnexpectedFolder;
  switch (rule.kind) {
    case SettingValueKind::FolderValue: return text_rule(value, kFolderValueLimit);
    case SettingValueKind::DatePatternValue:
    case SettingValueKind::TemplateValue: return text_rule(value, kPatternValueLimit);
    case SettingValueKind::ChoiceValue: return listed ? SettingValueVerdict::Valid : SettingValueVerdict::NotAllowed;
    case SettingValueKind::LocationValue: break;
  }
  return SettingValueVerdict::NotAllowed;
}

}  // namespace zuvo::agent
