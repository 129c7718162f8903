// The "reminders" plug-in. This platform has no reminder service: every
// command answers "unsupported", after reminders_schedule has checked the
// due time of its reminder.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "desktop/host/app.h"

namespace zuvo::desktop {

inline constexpr std::string_view kReminderPlatform = "linux";

struct ReminderPayload {
  std::string id;
  std::string at;  // YYYY-MM-DDTHH:MM
  std::string label;
};
Json reminder_payload_json(const ReminderPayload& p);
// An object with exactly "id", "at" and "label", or an array of three
// texts in that order; else the text of the decoding error.
Result<ReminderPayload, std::string> reminder_payload_from_json(const Json& value);

struct ReminderUnsupported {
  std::string platform;
};
struct ReminderInvalidInstant {
  std::string at;
};
struct ReminderRefused {
  std::string reason;
};
struct ReminderTimedOut {};
using ReminderError = std::variant<ReminderUnsupported, ReminderInvalidInstant, ReminderRefused, ReminderTimedOut>;
Json reminder_error_json(const ReminderError& e);

// Digits and separators of YYYY-MM-DDTHH:MM, month 1-12, day 1-31, hour
// 0-23, minute 0-59 (the day is not checked against the month).
bool valid_reminder_instant(std::string_view at);

ReminderError schedule_reminder(ReminderPayload payload);

Dispatcher reminders_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> reminders_command_names();

}  // namespace zuvo::desktop
