// The settings an agent run may propose: twelve intents, each a stable
// dotted id naming where its value lives in the preferences document and
// what value it takes. The model names an intent, never a document key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zuvo::agent {

enum class IntentValueKind : uint8_t { Folder, Format, Choice, ChoiceWithFolder, Template };

struct IntentTarget {
  enum class Kind : uint8_t { PrefsKey, PeriodicNotes };
  Kind kind = Kind::PrefsKey;
  std::string_view key;      // PrefsKey: the document key
  std::string_view cadence;  // PeriodicNotes: "weekly" or "monthly"
  std::string_view field;    // PeriodicNotes: "folder", "template" or "format"
  // The document key that classifies the target.
  std::string_view prefs_key() const { return kind == Kind::PrefsKey ? key : std::string_view("periodic_notes"); }
};

struct SettingIntent {
  std::string_view id;
  IntentValueKind kind = IntentValueKind::Folder;
  std::vector<std::string_view> choices;
  std::optional<std::string_view> folder_choice;
  IntentTarget target;
  // daily_folder and daily_date_format always hold a value.
  bool clearable() const;
};

extern const std::vector<SettingIntent> SETTING_INTENTS;

// Byte-exact lookup.
const SettingIntent* find_setting_intent(std::string_view id);

enum class IntentRefusal : uint8_t { UnknownIntent, EgressControl, DeviceLocal };
struct IntentClass {
  const SettingIntent* intent = nullptr;  // set when accepted
  std::optional<IntentRefusal> refusal;
};
IntentClass classify_setting_intent(std::string_view id);

}  // namespace zuvo::agent
