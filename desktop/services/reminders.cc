// The "reminders" plug-in, unsupported on this platform.
#include "desktop/services/reminders.h"

#include "core/command_args.h"
#include "desktop/host/command_request.h"
#include "desktop/host/command_table.h"


namespace zuvo::desktop {
namespace {

// Answers the reminder commands on a platform that cannot schedule any: each handler ends in an
// error. Arguments are still checked first where a command takes them, so a malformed call gets an
// argument error and a well-formed one gets a typed reminder error as JSON. The command table at
// the end feeds both the name list and the dispatcher.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads pos and pos + 1 without a bounds check, so the caller must have checked the length. "07"
// gives 0 * 10 + 7 = 7.
std::optional<unsigned> two_digits(std::string_view at, size_t pos) {
  if (!digit(at[pos]) || !digit(at[pos + 1])) return std::nullopt;
  return unsigned(at[pos] - '0') * 10 + unsigned(at[pos + 1] - '0');
}

// A missing value, meaning the characters were not digits, counts as out of range.
bool in_range(std::optional<unsigned> v, unsigned lo, unsigned hi) { return v && *v >= lo && *v <= hi; }

ReminderError unsupported() { return ReminderUnsupported{std::string(kReminderPlatform)}; }

// An explicit null is treated like an absent key, so both end in the missing-argument error. The
// pointer refers into call.args and is valid only while that is unchanged.
const Json* arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Json reminder_payload_json(const ReminderPayload& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["at"] = p.at;
  j["label"] = p.label;
  return j;
}

// Accepts an array in the order id, at, label, or an object with exactly those keys. Only the
// shape and string types are checked here; the instant is validated in schedule_reminder.
Result<ReminderPayload, std::string> reminder_payload_from_json(const Json& value) {
  ReminderPayload p;
  // Parallel to kNames: index i must mean the same field in both, and the array form relies on
  // this order too.
  std::string* fields[] = {&p.id, &p.at, &p.label};
  static constexpr const char* kNames[] = {"id", "at", "label"};
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ReminderPayload with 3 elements");
    for (size_t i = 0; i < 3; ++i) {
      if (!value[i].is_string()) return std::unexpected(invalid_type_reason(ArgType::String));
      *fields[i] = value[i].get<std::string>();
    }
    return p;
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct ReminderPayload"));
  // Tracks presence separately from the values, so an empty string still counts as given.
  bool seen[3] = {false, false, false};
  for (auto it = value.begin(); it != value.end(); ++it) {
    size_t i = 0;
    while (i < 3 && it.key() != kNames[i]) ++i;
    if (i == 3) return std::unexpected("unknown field `" + it.key() + "`, expected one of `id`, `at`, `label`");
    if (!it->is_string()) return std::unexpected(invalid_type_reason(ArgType::String));
    *fields[i] = it->get<std::string>();
    seen[i] = true;
  }
  // Runs after the whole object is read, so an unknown key or a wrong type is reported before a
  // missing field.
  for (size_t i = 0; i < 3; ++i)
    if (!seen[i]) return std::unexpected("missing field `" + std::string(kNames[i]) + "`");
  return p;
}

Json reminder_error_json(const ReminderError& e) {
  Json j = Json::object();
  if (const auto* u = std::get_if<ReminderUnsupported>(&e)) {
    j["kind"] = "unsupported";
    j["platform"] = u->platform;
  } else if (const auto* i = std::get_if<ReminderInvalidInstant>(&e)) {
    j["kind"] = "invalid_instant";
    j["at"] = i->at;
  } else if (const auto* r = std::get_if<ReminderRefused>(&e)) {
    j["kind"] = "refused";
    j["reason"] = r->reason;
  } else {
    // Covers whichever alternative was not matched above and carries no further detail, so a new
    // error type needs its own branch before this one.
    j["kind"] = "timed_out";
  }
  return j;
}

// Accepts exactly the shape 2024-05-09T08:30, with no seconds or zone. The length test must come
// first, since the fixed positions are indexed unchecked. Each part is range-checked by itself, so
// month 13 or hour 24 fails.
bool valid_reminder_instant(std::string_view at) {
  if (at.size() != 16) return false;
  if (at[4] != '-' || at[7] != '-' || at[10] != 'T' || at[13] != ':') return false;
  for (size_t i = 0; i < 4; ++i)
    if (!digit(at[i])) return false;
  return in_range(two_digits(at, 5), 1, 12) && in_range(two_digits(at, 8), 1, 31) &&
         in_range(two_digits(at, 11), 0, 23) && in_range(two_digits(at, 14), 0, 59);
}

// Has no success value. The instant is checked first, so a malformed one is reported as
// invalid_instant and only a well-formed one as unsupported.
ReminderError schedule_reminder(ReminderPayload payload) {
  if (!valid_reminder_instant(payload.at)) return ReminderInvalidInstant{std::move(payload.at)};
  return unsupported();
}

namespace {

CommandResult schedule_command(CommandCall& call) {
  const Json* r = arg(call, "reminder");
  if (!r) return CommandResult(std::unexpected(missing_arg(call, "reminder")));
  // Rejected before parsing, so a repeated key takes precedence over errors in the fields.
  if (arg_repeats_a_key(call, "reminder")) return CommandResult(std::unexpected(repeated_key_arg(call, "reminder")));
  auto payload = reminder_payload_from_json(*r);
  if (!payload) return CommandResult(std::unexpected(invalid_args(call, "reminder", payload.error())));
  return CommandResult(std::unexpected(reminder_error_json(schedule_reminder(std::move(*payload)))));
}

// The id must be a string, but its content is not examined, so an unknown or empty id also gets
// the unsupported error.
CommandResult cancel_command(CommandCall& call) {
  const Json* id = arg(call, "id");
  if (!id) return CommandResult(std::unexpected(missing_arg(call, "id")));
  if (!id->is_string())
    return CommandResult(std::unexpected(invalid_args(call, "id", invalid_type_reason(ArgType::String))));
  return CommandResult(std::unexpected(reminder_error_json(unsupported())));
}

// Shared by the commands whose arguments are ignored.
CommandResult unsupported_command(CommandCall&) {
  return CommandResult(std::unexpected(reminder_error_json(unsupported())));
}

constexpr CommandEntry<CallHandler> kCommands[] = {
    {"reminders_schedule", schedule_command},
    {"reminders_cancel", cancel_command},
    {"reminders_list_pending", unsupported_command},
    {"reminders_permission_status", unsupported_command},
    {"reminders_request_permission", unsupported_command},
};

}  // namespace

std::vector<std::string_view> reminders_command_names() { return command_names(kCommands); }

Dispatcher reminders_dispatcher() { return table_dispatcher(kCommands); }

}  // namespace zuvo::desktop
