// Calendar expansion over a copy of the indices: every occurrence of every
// event note inside a window (with conflict marks), or each series once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/vault_indices/calendar_dates.h"
#include "core/plugins/vault_indices/indices_json.h"
#include "core/plugins/vault_indices/indices_store.h"

namespace zuvo::vault_indices {

inline constexpr std::size_t kCalendarRowCap = 500;
inline constexpr std::uint32_t kCalendarMaxWindowDays = 366;
inline constexpr std::size_t kMaxCandidateDays = 10'001;
// Unbounded requests keep at most this many rows (the earliest in order).
inline constexpr std::size_t kUnboundedRowCeiling = 100'000;

struct CalendarRow {
  std::string noteId;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  std::optional<std::string> calendar;
  std::string start;
  std::optional<std::string> end;
  std::optional<std::string> timezone;
  std::optional<std::int64_t> startUtc;
  std::optional<std::int64_t> endUtc;
  bool allDay = false;
  std::optional<std::string> occurrenceOf;
  std::optional<std::string> occurrenceDate;
  bool conflicts = false;
  std::optional<std::string> repeat;
  std::optional<std::string> remind;
  bool repeatUnrecognized = false;
  std::optional<std::string> uid;
  std::vector<std::string> skip;
  bool operator==(const CalendarRow&) const = default;
};

struct UnreadableEvent {
  std::string noteId;
  std::optional<std::string> title;
  UnreadableReason reason = UnreadableReason::StartMissing;
};

struct CalendarRangeResult {
  std::vector<CalendarRow> rows;
  std::vector<UnreadableEvent> unreadable;
  std::string windowZone;
};

// Milliseconds since the epoch of a local day and minute in a zone, by the
// compatible rule (a gap moves forward by its length, a repeated hour takes
// the earlier instant); nothing outside the years -9999 to 9999.
std::optional<std::int64_t> local_to_utc_millis(std::int64_t day, const CalendarZone& zone,
                                                std::uint32_t minute_of_day);

std::expected<CalendarZone, VaultIndicesError> resolve_calendar_zone(const std::optional<std::string>& name,
                                                                     const CalendarZone& fallback);

CalendarRangeResult compute_calendar_range(const IndicesMap& snapshot, const CalendarDate& window_start,
                                           const CalendarDate& window_end, bool bounded, std::size_t row_cap,
                                           const CalendarZone& window_zone, const CalendarZone& fallback_zone);
CalendarRangeResult compute_calendar_series(const IndicesMap& snapshot, const CalendarDate& window_start,
                                            const CalendarDate& window_end, const CalendarZone& window_zone,
                                            const CalendarZone& fallback_zone);

// The command bodies over explicit state: argument handling, window checks
// and the serialised result {"rows","unreadable","windowZone"}.
std::expected<std::string, CommandError> vault_indices_calendar_range(VaultIndicesState& state, bool unlocked,
                                                                      const nlohmann::json& args);
std::expected<std::string, CommandError> vault_indices_calendar_series(VaultIndicesState& state, bool unlocked,
                                                                       const nlohmann::json& args);

std::string write_calendar_result(const CalendarRangeResult& result);

}  // namespace zuvo::vault_indices
