// The check of a setting value the agent proposes, run when a tool records
// the proposal and again when the user's approval is applied. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::agent {

enum class SettingValueVerdict : uint8_t { Empty, TooLong, ControlChar, NotAllowed, UnexpectedFolder, FolderRequired, Valid };
// "empty", "too_long", ..., "valid".
std::string_view setting_value_verdict_code(SettingValueVerdict verdict);

// The value kinds of the setting intents, in their order.
enum class SettingValueKind : uint8_t { FolderValue, DatePatternValue, ChoiceValue, LocationValue, TemplateValue };

// What the check reads of an intent.
struct SettingValueRule {
  SettingValueKind kind = SettingValueKind::FolderValue;
  std::vector<std::string_view> choices;     // ChoiceValue, LocationValue
  std::optional<std::string_view> specific;  // LocationValue: the choice that takes a folder
};

inline constexpr size_t kFolderValueLimit = 1024;
inline constexpr size_t kPatternValueLimit = 256;

// Only called with a value: a clear is judged by the apply step.
SettingValueVerdict validate_setting_value(const SettingValueRule& rule, std::string_view value,
                                           const std::optional<std::string>& folder);
// The folder of a location choice: Empty, TooLong, ControlChar or Valid.
SettingValueVerdict validate_folder_value(std::string_view folder);

}  // namespace zuvo::agent
