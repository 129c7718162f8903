// Calendar values and their readers: local dates and times as text,
// repeat rules and the step to the next occurrence, skip and override
// lists, calendar names, and a note's calendar entry from its indexed
// properties. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/plugins/notes/event_check.h"
#include "core/plugins/vault_indices/note_indices.h"

namespace date {
// Declared here only by name, because CalendarZone holds just a pointer to it; users of this
// header need not pull in the time zone library.
class time_zone;
}

namespace zuvo::vault_indices {

inline constexpr std::uint32_t kMinutesPerDay = 1440;

struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  bool operator==(const CivilDate&) const = default;
};

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
CivilDate civil_from_days(std::int64_t days);
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);
// Monday 0 ... Sunday 6.
std::uint32_t weekday_of(std::int64_t days);

// A local date with an optional time. minute_of_day counts only when timed is true; the expansion
// reads it as 0 otherwise. Equality still compares every field, so keep it at 0 on untimed values.
struct CalendarDate {
  bool timed = false;
  std::uint32_t minute_of_day = 0;
  // Days since 1970-01-01, negative before it. No zone is applied until local_to_utc_millis
  // converts the value.
  std::int64_t day = 0;
  bool operator==(const CalendarDate&) const = default;
};

enum class RepeatUnit : std::uint8_t { Day, Week, Month, Year };

struct RepeatInterval {
  std::uint32_t every = 1;
  RepeatUnit unit = RepeatUnit::Day;
  bool operator==(const RepeatInterval&) const = default;
};
struct RepeatWeekdays {
  std::vector<std::uint32_t> days;
  bool operator==(const RepeatWeekdays&) const = default;
};
struct RepeatNthWeekday {
  std::uint32_t ordinal = 0;  // 0 first ... 3 fourth, 4 last
  std::uint32_t weekday = 0;
  bool operator==(const RepeatNthWeekday&) const = default;
};
struct RepeatMonthDay {
  bool last = false;
  std::uint32_t day = 1;
  bool operator==(const RepeatMonthDay&) const = default;
};
using RepeatRule = std::variant<RepeatInterval, RepeatWeekdays, RepeatNthWeekday, RepeatMonthDay>;

struct CalendarOverride {
  std::int64_t day = 0;
  std::uint32_t minute_of_day = 0;
  bool operator==(const CalendarOverride&) const = default;
};

inline constexpr std::size_t kMaxSkipDays = 366;
inline constexpr std::size_t kMaxOverrides = 120;

// A resolved time zone; no zone pointer is the UTC zone.
struct CalendarZone {
  // Not owned. Equality compares this address, not the zone name.
  const date::time_zone* zone = nullptr;
  std::string name() const;
  bool operator==(const CalendarZone&) const = default;
};
// IANA lookup, exactly as written.
std::optional<CalendarZone> lookup_calendar_zone(std::string_view name);

struct CalendarEntry {
  // Used for timed events only. When empty, place() takes the fallback zone; all-day events use
  // the window's zone instead.
  std::optional<CalendarZone> zone;
  // Local days on which no occurrence is produced. A skipped day still counts as a step from which
  // the next one is found.
  std::vector<std::int64_t> skip;
  // Each entry gives a new start minute to the occurrence on its day. If two entries name the same
  // day, the later one in the list wins.
  std::vector<CalendarOverride> overrides;
  std::optional<std::string> timezone;
  std::optional<std::string> calendar;
  std::optional<std::string> repeat;
  std::optional<std::string> remind;
  std::optional<std::string> uid;
  // Empty for an event that does not repeat; expansion then ends after the start day.
  std::optional<RepeatRule> rule;
  CalendarDate start;
  // Local end of the first occurrence. Later occurrences reuse its distance from start, not the
  // date itself.
  std::optional<CalendarDate> end;
  bool repeat_unrecognized = false;
};

enum class UnreadableReason : std::uint8_t {
  StartMissing,
  StartUnreadable,
  EndUnreadable,
  EndBeforeStart,
  EndTimeWithoutStartTime,
  CalendarUnreadable,
  TimezoneUnreadable,
};
std::string_view unreadable_reason_text(UnreadableReason reason);

using notes::EventWriteRefusal;
std::string_view event_write_refusal_text(EventWriteRefusal refusal);

// Empty when the text cannot be read; callers must check before using the value.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);
std::optional<CivilDate> parse_ymd_date(std::string_view text);
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);
std::string format_calendar_date(const CalendarDate& date);
std::int64_t add_calendar_months(std::int64_t day, std::int64_t months);

std::optional<RepeatRule> parse_repeat_rule(std::string_view text);
std::optional<RepeatUnit> parse_repeat_unit(std::string_view word);
std::optional<std::uint32_t> parse_weekday_name(std::string_view word);
// The range loop feeds each result back in as `day` and stops once a result is not later than the
// day it came from.
std::int64_t next_occurrence_day(const RepeatRule& rule, std::int64_t day);

std::vector<std::int64_t> parse_skip_list(std::string_view text);
std::vector<CalendarOverride> parse_override_list(std::string_view text);
bool is_valid_calendar_name(std::string_view name);

std::optional<std::string> find_property_text(const std::vector<PropertyEntry>& properties,
                                              std::string_view key);

// Separates notes to pass over silently from events whose properties cannot be read, which are
// reported with a reason.
struct NotAnEvent {};
using CalendarReading = std::variant<NotAnEvent, UnreadableReason, CalendarEntry>;
CalendarReading calendar_entry_from_properties(const std::vector<PropertyEntry>& properties);

// Unicode White_Space trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace zuvo::vault_indices
