// Expands event notes into occurrences inside a window.
#include "core/plugins/vault_indices/calendar_range.h"

#include <date/tz.h>

#include <algorithm>
#include <limits>

#include "protocol/result.h"

namespace zuvo::vault_indices {
namespace {

constexpr std::int64_t kMillisPerMinute = 60'000;
constexpr std::int64_t kMillisPerDay = 86'400'000;

// Rounds down where C++ division rounds toward zero, which matters for days before 1970:
// floor_div(-1, 1440) is -1, while -1 / 1440 is 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Pairs with floor_div, so for a positive b the result lies in 0 to b - 1: floor_mod(-1, 1440) is
// 1439, the last minute of day -1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

std::uint32_t start_minute(const CalendarDate& d) { return d.timed ? d.minute_of_day : 0; }

// Earlier startUtc first when both rows have one and they differ, else the
// start texts, then title (absent first), then note id.
bool row_before(const CalendarRow& a, const CalendarRow& b) {
  if (a.startUtc && b.startUtc && *a.startUtc != *b.startUtc) return *a.startUtc < *b.startUtc;
  if (a.start != b.start) return a.start < b.start;
  if (a.title != b.title) {
    if (!a.title) return true;
    if (!b.title) return false;
    return *a.title < *b.title;
  }
  return a.noteId < b.noteId;
}

// Keeps the first `cap` rows of the order; the list stays at most twice
// the cap while rows are produced.
class RowSink {
 public:
  explicit RowSink(std::size_t cap) : cap_(cap) {}
  void push(CalendarRow row) {
    rows_.push_back(std::move(row));
    // Sorting only at twice the cap spreads the cost over many pushes. With a cap of 100, the
    // 200th row triggers a sort that leaves 100.
    if (rows_.size() >= 2 * cap_) prune();
  }
  std::vector<CalendarRow> finish() {
    // Needed even when the cap was never reached, since rows pushed after the last prune are still
    // unsorted. The rows are moved out, so the sink is spent afterwards.
    prune();
    return std::move(rows_);
  }

 private:
  void prune() {
    std::stable_sort(rows_.begin(), rows_.end(), row_before);
    // A row cut here can never belong in the result, because `cap_` rows already rank ahead of it
    // and later pushes only add competitors.
    if (rows_.size() > cap_) rows_.resize(cap_);
  }
  std::size_t cap_;
  std::vector<CalendarRow> rows_;
};

// Bounds in UTC milliseconds plus a local day limit for the repeat loop. A bound that could not be
// converted stays empty and filters nothing on its side.
struct Window {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t last_candidate_day = 0;
};

Window window_of(const CalendarDate& s, const CalendarDate& e, const CalendarZone& zone) {
  Window w;
  w.start = local_to_utc_millis(s.day, zone, start_minute(s));
  w.end = local_to_utc_millis(e.day, zone, start_minute(e));
  // One day of slack, because an event's zone can be ahead of the window's. With a UTC window
  // ending on day 100 at 23:59, an event on day 101 at 08:00 in a UTC+9 zone starts on day 100 at
  // 23:00 UTC and belongs inside. The comparison with the maximum keeps the addition from
  // overflowing.
  w.last_candidate_day = e.day == std::numeric_limits<std::int64_t>::max() ? e.day : e.day + 1;
  return w;
}

bool in_window(const Window& w, std::int64_t start, std::int64_t end) {
  // An event ending exactly at the window start is out, while the test below lets in one starting
  // exactly at the window end.
  if (w.start && !(end > *w.start)) return false;
  if (w.end && start > *w.end) return false;
  return true;
}

// `placed` stays false when an instant could not be computed, and start and end are then not
// usable. The descriptive row fields are filled even so, and the series result can still use them.
struct Placed {
  CalendarRow row;
  bool placed = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Places the occurrence that starts on local day `day` (steps 2 to 6 and
// 8 of the expansion).
Placed place(const std::string& note_id, const NoteIndices& note, const CalendarEntry& e, std::int64_t day,
             bool use_override, const CalendarZone& window_zone, const CalendarZone& fallback_zone) {
  Placed p;
  std::uint32_t minute = start_minute(e.start);
  if (use_override) {
    // There is no early exit, so the last override for the day decides.
    for (const auto& o : e.overrides)
      if (o.day == day) minute = o.minute_of_day;
  }
  const std::int64_t local_start = day * kMinutesPerDay + minute;
  const bool all_day = !e.start.timed;
  // An all-day event has no instant of its own; it covers the day as seen in the window's zone. A
  // timed event prefers its own zone.
  const CalendarZone zone = all_day ? window_zone : e.zone.value_or(fallback_zone);
  std::int64_t duration;
  if (!e.end) {
    // Without an end, a timed event lasts one minute and an all-day event one day.
    duration = e.start.timed ? 1 : kMinutesPerDay;
  } else {
    // Wall-clock minutes between the first start and end. From 23:00 on day 10 to 01:00 on day 11
    // gives 1440 + 60 - 1380 = 120. The signed 64-bit first term widens the unsigned minutes, so
    // the subtraction cannot wrap.
    duration = (e.end->day - e.start.day) * kMinutesPerDay + start_minute(*e.end) - start_minute(e.start);
    duration = std::max<std::int64_t>(duration, 1);
  }
  // The sums are split back into day and minute by flooring, so an end past midnight moves to the
  // next day and days before 1970 stay correct.
  const std::int64_t start_day = floor_div(local_start, kMinutesPerDay);
  const auto start_min = static_cast<std::uint32_t>(floor_mod(local_start, kMinutesPerDay));
  const std::int64_t local_end = local_start + duration;
  const std::int64_t end_day = floor_div(local_end, kMinutesPerDay);
  const auto end_min = static_cast<std::uint32_t>(floor_mod(local_end, kMinutesPerDay));

  auto& r = p.row;
  r.noteId = note_id;
  r.title = note.title;
  r.folder = note.folder;
  r.calendar = e.calendar;
  r.timezone = e.timezone;
  r.repeat = e.repeat;
  r.remind = e.remind;
  r.uid = e.uid;
  r.allDay = all_day;
  r.repeatUnrecognized = e.repeat_unrecognized;
  for (const auto d : e.skip) r.skip.push_back(format_calendar_date({false, 0, d}));
  r.start = format_calendar_date({e.start.timed, start_min, start_day});

  if (all_day) {
    const auto s = local_to_utc_millis(start_day, zone, 0);
    // Returns with `placed` still false; the start text is already set, but no instants are.
    if (!s) return p;
    p.start = *s;
    if (!e.end) {
      // A fixed 24 hours from local midnight. interval_of uses the same length for such rows, so
      // the window test and the conflict test agree.
      p.end = *s + kMillisPerDay;
    } else {
      // The end is the midnight that opens end_day, so that day is not covered: a start on day 10
      // and an end on day 12 cover days 10 and 11.
      const auto en = local_to_utc_millis(end_day, zone, 0);
      if (!en) return p;
      p.end = *en;
      r.end = format_calendar_date({false, 0, end_day});
    }
  } else {
    const auto s = local_to_utc_millis(start_day, zone, start_min);
    if (!s) return p;
    p.start = *s;
    r.startUtc = *s;
    if (!e.end) {
      p.end = *s + duration * kMillisPerMinute;
    } else {
      r.end = format_calendar_date({true, end_min, end_day});
      // The end is converted through the zone separately, so its wall-clock time holds across an
      // offset change; the real length may then differ from `duration`. If the conversion fails,
      // the end is counted from the start and endUtc stays empty.
      if (const auto en = local_to_utc_millis(end_day, zone, end_min)) {
        p.end = *en;
        r.endUtc = *en;
      } else {
        p.end = *s + duration * kMillisPerMinute;
      }
    }
  }
  p.placed = true;
  return p;
}

// [start, end) of a row for the conflict test.
std::pair<std::int64_t, std::int64_t> interval_of(const CalendarRow& r, const CalendarZone& window_zone) {
  // Works from the finished row alone. Timed rows carry startUtc; all-day rows do not, so their
  // start text is parsed again and placed at midnight in the window's zone. If that fails, the
  // start is 0.
  std::int64_t start = 0;
  if (r.startUtc) {
    start = *r.startUtc;
  } else if (const auto d = parse_calendar_date(r.start)) {
    start = local_to_utc_millis(d->day, window_zone, 0).value_or(0);
  }
  std::optional<std::int64_t> end = r.endUtc;
  if (!end && r.end) {
    if (const auto d = parse_calendar_date(*r.end)) end = local_to_utc_millis(d->day, window_zone, start_minute(*d));
  }
  // Matches the default lengths in place(): one day for an all-day row, one minute for a timed
  // one.
  if (!end) end = start + (r.allDay ? kMillisPerDay : kMillisPerMinute);
  return {start, *end};
}

// Marks every row whose interval overlaps another's (a.start < b.end and
// b.start < a.end) in O(n log n).
void mark_conflicts(std::vector<CalendarRow>& rows, const CalendarZone& window_zone) {
  struct Span {
    std::int64_t start, end;
    std::size_t row;
  };
  std::vector<Span> spans, points;  // positive length; zero or negative length
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Empty and reversed intervals are set apart because the sweep below relies on each end lying
    // after its start.
    const auto [s, e] = interval_of(rows[i], window_zone);
    (e > s ? spans : points).push_back({s, e, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  // Positive spans among themselves: a span overlaps an earlier one exactly
  // when it starts before the largest end seen so far.
  std::int64_t max_end = std::numeric_limits<std::int64_t>::min();
  std::size_t max_row = 0;
  for (const auto& s : spans) {
    if (max_end > s.start) {
      rows[s.row].conflicts = true;
      // Marking only the holder of the largest end is enough. Any other earlier span reaching past
      // s.start also overlaps that holder, and was marked in an earlier step. For [0,10), [2,3),
      // [5,6), the second step marks the first two and the third step marks the last.
      rows[max_row].conflicts = true;
    }
    // Updated after the test, so a span is never compared with itself.
    if (s.end >= max_end) {
      max_end = s.end;
      max_row = s.row;
    }
  }
  // An empty span [p, p') with p' <= p overlaps a span b when b.start < p' and
  // p < b.end; for p' == p that is b strictly containing p.
  if (points.empty() || spans.empty()) return;
  std::vector<std::int64_t> starts;
  // Entry i holds the largest end among the first i + 1 spans in start order, so one lookup tells
  // whether any of them reaches past a given instant.
  std::vector<std::int64_t> prefix_max_end;
  std::vector<std::size_t> prefix_max_row;
  for (const auto& s : spans) {
    starts.push_back(s.start);
    if (prefix_max_end.empty() || s.end > prefix_max_end.back()) {
      prefix_max_end.push_back(s.end);
      prefix_max_row.push_back(s.row);
    } else {
      prefix_max_end.push_back(prefix_max_end.back());
      prefix_max_row.push_back(prefix_max_row.back());
    }
  }
  // Sorted by end because the last loop finds its first candidate by binary search.
  std::vector<Span> by_end = points;
  std::sort(by_end.begin(), by_end.end(), [](const Span& a, const Span& b) { return a.end < b.end; });
  // Points are checked against spans only; two intervals without positive length can never satisfy
  // both overlap conditions.
  for (const auto& p : points) {
    // Spans with start < p.end; one of them must end after p.start.
    const auto n = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), p.end) - starts.begin());
    // For a span [10,20), a point at 15 finds n = 1 and 20 > 15, so it conflicts. A point at 10
    // finds n = 0, because lower_bound leaves out a start equal to p.end.
    if (n == 0 || prefix_max_end[n - 1] <= p.start) continue;
    // Marks only the point; the loop below marks the spans.
    rows[p.row].conflicts = true;
  }
  for (const auto& s : spans) {
    // Points with end > s.start; one of them must start before s.end.
    for (auto it = std::upper_bound(by_end.begin(), by_end.end(), s.start,
                                    [](std::int64_t v, const Span& p) { return v < p.end; });
         it != by_end.end() && it->end < s.end; ++it) {
      // The scan may stop at the first end that is not before s.end: a point never starts before
      // its own end, so the remaining ones start too late as well.
      if (it->start < s.end) {
        rows[s.row].conflicts = true;
        break;
      }
    }
  }
}

// Ordering by note id keeps the list independent of the order in which the snapshot is walked.
void sort_unreadable(std::vector<UnreadableEvent>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const UnreadableEvent& a, const UnreadableEvent& b) { return a.noteId < b.noteId; });
}

}  // namespace

// Converts a local day and minute to UTC milliseconds. Returns empty for a minute past 1439, a
// year beyond 9999 either way, or an exception from the zone lookup, so callers must handle a
// missing instant.
std::optional<std::int64_t> local_to_utc_millis(std::int64_t day, const CalendarZone& zone,
                                                std::uint32_t minute_of_day) {
  if (minute_of_day >= kMinutesPerDay) return std::nullopt;
  const CivilDate c = civil_from_days(day);
  if (c.year < -9999 || c.year > 9999) return std::nullopt;
  const std::int64_t local_seconds = day * 86'400 + std::int64_t{minute_of_day} * 60;
  // A null zone means UTC, where local seconds already are UTC seconds.
  if (!zone.zone) return local_seconds * 1000;
  try {
    const date::local_seconds local{std::chrono::seconds{local_seconds}};
    const auto info = zone.zone->get_info(local);
    // Unique: the only offset; repeated hour: the earlier instant; gap: the
    // offset in force before it, which lands after the gap by its length.
    const auto offset = std::chrono::duration_cast<std::chrono::seconds>(info.first.offset).count();
    // Gap example: clocks jump from 02:00 at +1 to 03:00 at +2. A local 02:30 uses +1 and gives
    // 01:30 UTC, which reads as 03:30 on the new clock.
    return (local_seconds - offset) * 1000;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The fallback applies only when no name was given; a name that cannot be found is an error, so a
// misspelt zone does not silently shift times.
std::expected<CalendarZone, VaultIndicesError> resolve_calendar_zone(const std::optional<std::string>& name,
                                                                     const CalendarZone& fallback) {
  if (!name) return fallback;
  const auto zone = lookup_calendar_zone(*name);
  if (!zone) return std::unexpected(VaultIndicesError{VaultIndicesErrorKind::CalendarZoneUnreadable});
  return *zone;
}

// Expands each live event day by day, keeps the occurrences that touch the window, then orders,
// caps and marks them. Expects a window already checked by prepare_window, with a timed end not
// before the start.
CalendarRangeResult compute_calendar_range(const IndicesMap& snapshot, const CalendarDate& window_start,
                                           const CalendarDate& window_end, bool bounded, std::size_t row_cap,
                                           const CalendarZone& window_zone, const CalendarZone& fallback_zone) {
  CalendarRangeResult result;
  result.windowZone = window_zone.name();
  const Window w = window_of(window_start, window_end, window_zone);
  RowSink sink(bounded ? row_cap : kUnboundedRowCeiling);
  for (const auto& [id, note] : snapshot) {
    if (!note.live) continue;
    auto reading = calendar_entry_from_properties(note.properties);
    if (std::holds_alternative<NotAnEvent>(reading)) continue;
    if (const auto* reason = std::get_if<UnreadableReason>(&reading)) {
      // Reported whatever the window is, since an unreadable event may have no usable date to
      // compare, and not counted against the row cap.
      result.unreadable.push_back({id, note.title, *reason});
      continue;
    }
    const auto& e = std::get<CalendarEntry>(reading);
    // Starts from the event's own first day, even when that lies long before the window, because
    // each step is derived from the previous day. The first day is a candidate whether or not the
    // rule itself would choose it.
    std::int64_t day = e.start.day;
    // The limit counts steps, so skipped days and days before the window use it up too.
    for (std::size_t produced = 0; produced < kMaxCandidateDays; ++produced) {
      if (std::find(e.skip.begin(), e.skip.end(), day) == e.skip.end()) {
        auto p = place(id, note, e, day, true, window_zone, fallback_zone);
        if (p.placed && in_window(w, p.start, p.end)) {
          // Only repeating events get these two fields; a single event leaves them empty.
          if (e.rule) {
            p.row.occurrenceOf = id;
            const auto local_day = parse_calendar_date(p.row.start);
            p.row.occurrenceDate = format_calendar_date({false, 0, local_day ? local_day->day : day});
          }
          sink.push(std::move(p.row));
        }
      }
      if (!e.rule) break;
      const std::int64_t next = next_occurrence_day(*e.rule, day);
      // Ends the walk past the window or when the rule makes no progress; without the second test
      // a repeated day would yield the same row again until the step limit.
      if (next > w.last_candidate_day || next <= day) break;
      day = next;
    }
  }
  result.rows = sink.finish();
  // Must follow finish(), which settles the rows and their order. Only rows that survived the cap
  // are compared, so a dropped row causes no conflict mark.
  mark_conflicts(result.rows, window_zone);
  sort_unreadable(result.unreadable);
  return result;
}

// Gives one row per event without expanding repeats, for callers that apply the rule themselves or
// only need the series. Overrides, the row cap and conflict marks play no part here.
CalendarRangeResult compute_calendar_series(const IndicesMap& snapshot, const CalendarDate& window_start,
                                            const CalendarDate& window_end, const CalendarZone& window_zone,
                                            const CalendarZone& fallback_zone) {
  CalendarRangeResult result;
  result.windowZone = window_zone.name();
  const Window w = window_of(window_start, window_end, window_zone);
  for (const auto& [id, note] : snapshot) {
    if (!note.live) continue;
    auto reading = calendar_entry_from_properties(note.properties);
    if (std::holds_alternative<NotAnEvent>(reading)) continue;
    if (const auto* reason = std::get_if<UnreadableReason>(&reading)) {
      result.unreadable.push_back({id, note.title, *reason});
      continue;
    }
    const auto& e = std::get<CalendarEntry>(reading);
    auto p = place(id, note, e, e.start.day, false, window_zone, fallback_zone);
    // A repeating event is kept if it begins by the last candidate day, even when its first
    // occurrence lies before the window or could not be placed, since later ones may fall inside.
    // A single event must itself touch the window.
    const bool keep = e.rule ? e.start.day <= w.last_candidate_day : (p.placed && in_window(w, p.start, p.end));
    if (keep) result.rows.push_back(std::move(p.row));
  }
  std::stable_sort(result.rows.begin(), result.rows.end(), row_before);
  sort_unreadable(result.unreadable);
  return result;
}

// --- Commands -------------------------------------------------------------------

namespace {

using nlohmann::json;

// A missing key, a null value and arguments that are not an object all count as absent; any other
// value that is not a string is an error.
Decoded<std::optional<std::string>> optional_text_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  // is_object is tested again first, so the iterator is compared only when it came from an object.
  if (!args.is_object() || it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(ArgumentError{std::string("invalid args `") + key + "`"});
  return std::optional<std::string>{it->get<std::string>()};
}

Decoded<std::string> text_arg(const json& args, const char* key) {
  auto v = TRY(optional_text_arg(args, key));
  // An explicit null also lands here, because optional_text_arg reports it as absent.
  if (!v) return std::unexpected(ArgumentError{std::string("invalid args `") + key + "`: missing required key"});
  return *v;
}

struct WindowArgs {
  std::string start, end;
  bool bounded = false;
  std::optional<std::string> zone, legacy_zone;
};

Decoded<WindowArgs> decode_window_args(const json& args, bool with_bounded) {
  WindowArgs a;
  a.start = TRY(text_arg(args, "windowStart"));
  a.end = TRY(text_arg(args, "windowEnd"));
  // Only the range command requires `bounded`; for the series command the key is not read and the
  // value stays false.
  if (with_bounded) {
    const auto it = args.is_object() ? args.find("bounded") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_boolean())
      return std::unexpected(ArgumentError{"invalid args `bounded`: expected a boolean"});
    a.bounded = it->get<bool>();
  }
  a.zone = TRY(optional_text_arg(args, "zone"));
  a.legacy_zone = TRY(optional_text_arg(args, "legacyZone"));
  return a;
}

struct PreparedWindow {
  CalendarDate start, end;
  CalendarZone zone, legacy;
};

std::expected<PreparedWindow, VaultIndicesError> prepare_window(const WindowArgs& a, bool check_width) {
  PreparedWindow p;
  p.zone = TRY(resolve_calendar_zone(a.zone, CalendarZone{}));
  // Falls back to the zone resolved just above, so that one must come first. With neither name
  // given, both are UTC.
  p.legacy = TRY(resolve_calendar_zone(a.legacy_zone, p.zone));
  const auto start = parse_calendar_date(a.start);
  auto end = parse_calendar_date(a.end);
  if (!start || !end) return std::unexpected(VaultIndicesError{VaultIndicesErrorKind::CalendarWindowUnreadable});
  // An end without a time includes its whole day, so it becomes minute 1439, or 23:59.
  if (!end->timed) *end = {true, kMinutesPerDay - 1, end->day};
  // On the same day only a timed start can be later than the end: 10:00 to 09:00 is refused, 10:00
  // to 10:00 is accepted. An untimed start counts from midnight.
  if (end->day < start->day || (end->day == start->day && start->timed && end->minute_of_day < start->minute_of_day))
    return std::unexpected(VaultIndicesError{VaultIndicesErrorKind::CalendarWindowUnreadable});
  // Compares day numbers, so a difference equal to the limit still passes. Unbounded requests skip
  // this and are held by the row ceiling instead.
  if (check_width && a.bounded && end->day - start->day > kCalendarMaxWindowDays)
    return std::unexpected(
        VaultIndicesError{VaultIndicesErrorKind::CalendarWindowTooWide, kCalendarMaxWindowDays});
  p.start = *start;
  p.end = *end;
  return p;
}

// Shared path of both commands. The order decides which error the caller sees: malformed arguments
// first, then a locked slot, then a bad zone or window. The note snapshot is taken only after all
// of these pass.
template <typename Compute>
std::expected<std::string, CommandError> calendar_command(VaultIndicesState& state, bool unlocked, const json& args,
                                                          bool range, Compute compute) {
  auto decoded = decode_window_args(args, range);
  if (!decoded) return std::unexpected(CommandError{decoded.error()});
  if (!unlocked) return std::unexpected(CommandError{VaultIndicesError{VaultIndicesErrorKind::SlotNotUnlocked}});
  auto window = prepare_window(*decoded, range);
  if (!window) return std::unexpected(CommandError{window.error()});
  return write_calendar_result(compute(indices_snapshot(state), *window, decoded->bounded));
}

}  // namespace

std::expected<std::string, CommandError> vault_indices_calendar_range(VaultIndicesState& state, bool unlocked,
                                                                      const json& args) {
  return calendar_command(state, unlocked, args, true, [](const IndicesMap& snap, const PreparedWindow& w, bool b) {
    return compute_calendar_range(snap, w.start, w.end, b, kCalendarRowCap, w.zone, w.legacy);
  });
}

std::expected<std::string, CommandError> vault_indices_calendar_series(VaultIndicesState& state, bool unlocked,
                                                                       const json& args) {
  // Passing false drops the need for `bounded` and the width check.
  return calendar_command(state, unlocked, args, false, [](const IndicesMap& snap, const PreparedWindow& w, bool) {
    return compute_calendar_series(snap, w.start, w.end, w.zone, w.legacy);
  });
}

// Uses ordered JSON so keys come out in the order they are assigned here. Absent values are
// written as null rather than left out, so each row has the same keys.
std::string write_calendar_result(const CalendarRangeResult& r) {
  using ordered = nlohmann::ordered_json;
  auto opt = [](const auto& v) { return v ? ordered(*v) : ordered(nullptr); };
  ordered rows = ordered::array();
  for (const auto& row : r.rows) {
    ordered o = ordered::object();
    o["noteId"] = row.noteId;
    o["title"] = opt(row.title);
    o["folder"] = opt(row.folder);
    o["calendar"] = opt(row.calendar);
    o["start"] = row.start;
    o["end"] = opt(row.end);
    o["timezone"] = opt(row.timezone);
    o["startUtc"] = opt(row.startUtc);
    o["endUtc"] = opt(row.endUtc);
    o["allDay"] = row.allDay;
    o["occurrenceOf"] = opt(row.occurrenceOf);
    o["occurrenceDate"] = opt(row.occurrenceDate);
    o["conflicts"] = row.conflicts;
    o["repeat"] = opt(row.repeat);
    o["remind"] = opt(row.remind);
    o["repeatUnrecognized"] = row.repeatUnrecognized;
    o["uid"] = opt(row.uid);
    o["skip"] = row.skip;
    rows.push_back(std::move(o));
  }
  ordered unreadable = ordered::array();
  for (const auto& u : r.unreadable) {
    ordered o = ordered::object();
    o["noteId"] = u.noteId;
    o["title"] = opt(u.title);
    o["reason"] = std::string(unreadable_reason_text(u.reason));
    unreadable.push_back(std::move(o));
  }
  ordered out = ordered::object();
  out["rows"] = std::move(rows);
  out["unreadable"] = std::move(unreadable);
  out["windowZone"] = r.windowZone;
  // Writes compact JSON on one line. The replace handler substitutes invalid UTF-8 in note text;
  // the default handler would throw and lose the whole result over one bad title.
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace zuvo::vault_indices
