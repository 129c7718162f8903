// Tests of calendar dates, zones, ranges and the calendar command.
#include <gtest/gtest.h>

#include "core/plugins/vault_indices/calendar_dates.h"
#include "core/plugins/vault_indices/calendar_range.h"

namespace zuvo::vault_indices {
namespace {

// Days are counted from 1970-01-01 as day 0, and earlier dates are negative. Expected values in
// the tables below are written through this helper, so they compare as plain numbers.
std::int64_t day(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }

// Applies no zone: the clock time given is already UTC. For example 1970-01-01 01:30 gives (0 +
// 3600 + 1800) * 1000 = 5400000. The day number is 64-bit, which keeps the whole product 64-bit.
std::int64_t utc_ms(int y, unsigned m, unsigned d, int h, int min) {
  return (day(y, m, d) * 86400 + h * 3600 + min * 60) * 1000;
}

// Weekdays run from 0 for Monday to 6 for Sunday; the repeat rules and expansions below use the
// same numbering.
TEST(SearchCalendarDates, DayNumbers) {
  EXPECT_EQ(day(1970, 1, 1), 0);
  EXPECT_EQ(weekday_of(0), 3u);  // Thursday
  // The day before the epoch is a Wednesday, so day numbers below zero must still land in 0 to 6
  // and not come out negative.
  EXPECT_EQ(weekday_of(-1), 2u);
  // Converting to a day number and back must return the same date, for a negative year and for a
  // leap day alike.
  EXPECT_EQ(civil_from_days(day(-999, 2, 28)), (CivilDate{-999, 2, 28}));
  EXPECT_EQ(civil_from_days(day(2000, 2, 29)), (CivilDate{2000, 2, 29}));
  // 1900 is divisible by 100 but not by 400, so it has no leap day; 2000 above is divisible by 400
  // and has one.
  EXPECT_EQ(days_in_month(1900, 2), 28u);
}

TEST(SearchCalendarDates, ReadersTable) {
  struct Case {
    const char* text;
    // An empty value means the text is refused. Otherwise the fields are whether a time was given,
    // the minute of the day and the day number, so 09:30 is 9 * 60 + 30 = 570.
    std::optional<CalendarDate> want;
  };
  const std::int64_t may1 = day(2024, 5, 1);
  // Fields have a fixed width, so 2024-1-01 is refused, but a sign may take the place of a leading
  // digit, as in +999 or +5. Seconds are accepted and dropped: 09:30:59 still gives 570. Fractions
  // and a zone suffix are refused. Unicode spaces are trimmed at both ends, yet a no-break space
  // between date and time is refused.
  const std::vector<Case> cases = {
      {"2024-02-29", CalendarDate{false, 0, day(2024, 2, 29)}},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-05-01T09:30", CalendarDate{true, 570, may1}},
      {"2024-05-01 09:30", CalendarDate{true, 570, may1}},
      {"2024-05-01 09:30:59", CalendarDate{true, 570, may1}},
      {"2024-05-01t09:30", std::nullopt},
      {"2024-05-01T09:30Z", std::nullopt},
      {"2024-05-01T24:00", std::nullopt},
      {"2024-05-01T09:60", std::nullopt},
      {"2024-05-01T09:30:00.5", std::nullopt},
      {"  2024-05-01  ", CalendarDate{false, 0, may1}},
      {"\u20032024-05-01\u3000", CalendarDate{false, 0, may1}},
      {"2024-05-01\u00A009:30", std::nullopt},
      {"+999-05-01", CalendarDate{false, 0, day(999, 5, 1)}},
      {"-999-05-01", CalendarDate{false, 0, day(-999, 5, 1)}},
      {"2024-+5-+1", CalendarDate{false, 0, may1}},
      {"2024-05-01 +9:30", CalendarDate{true, 570, may1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_calendar_date(c.text), c.want) << c.text;
  EXPECT_EQ(parse_time_of_day("+9:30"), 570u);
  // Years are padded to four characters, and a minus sign uses up one of them: year 5 is 0005 and
  // year -5 is -005.
  EXPECT_EQ(format_calendar_date({false, 0, day(5, 3, 1)}), "0005-03-01");
  EXPECT_EQ(format_calendar_date({false, 0, day(-5, 3, 1)}), "-005-03-01");
  EXPECT_EQ(format_calendar_date({true, 425, may1}), "2024-05-01 07:05");
  // The writer puts a space between date and time, which the reader accepts, so a written value
  // reads back unchanged, with 425 being 07:05.
  EXPECT_EQ(parse_calendar_date(format_calendar_date({true, 425, may1})), (CalendarDate{true, 425, may1}));
  // A day the target month lacks is pulled back to that month's last day: 31 January plus one
  // month is 29 February in a leap year.
  EXPECT_EQ(add_calendar_months(day(2024, 1, 31), 1), day(2024, 2, 29));
  EXPECT_EQ(add_calendar_months(day(2024, 12, 15), 1), day(2025, 1, 15));
  // Going back 13 months crosses two year ends: 12 months lead to January 2023, and one more to
  // December 2022.
  EXPECT_EQ(add_calendar_months(day(2024, 1, 15), -13), day(2022, 12, 15));
}

TEST(SearchCalendarDates, RepeatRulesTable) {
  struct Case {
    const char* text;
    std::optional<RepeatRule> want;
  };
  // Weekday lists give the same rule whatever their order or repeats: "thursday,monday" is {0, 3}.
  // Counts run from 1 to 999. The nth-weekday rule holds a zero-based position and then the
  // weekday, so "second tuesday" is {1, 1}, while position 4 stands for "last", and "fifth" is
  // refused. "when done" is accepted and leaves no trace in the rule, but only with a single space
  // between its words.
  const std::vector<Case> cases = {
      {"every day", RepeatInterval{1, RepeatUnit::Day}},
      {"every 2 weeks", RepeatInterval{2, RepeatUnit::Week}},
      {"every month", RepeatInterval{1, RepeatUnit::Month}},
      {"every 3 years", RepeatInterval{3, RepeatUnit::Year}},
      {"Every Monday", RepeatWeekdays{{0}}},
      {"every   monday", RepeatWeekdays{{0}}},
      {"every monday, wednesday and friday", RepeatWeekdays{{0, 2, 4}}},
      {"every monday and thursday", RepeatWeekdays{{0, 3}}},
      {"every thursday,monday", RepeatWeekdays{{0, 3}}},
      {"every monday, thursday, monday", RepeatWeekdays{{0, 3}}},
      {"every mon", std::nullopt},
      {"every and", std::nullopt},
      {"every 2 mondays", std::nullopt},
      {"every 0 days", std::nullopt},
      {"every 1000 days", std::nullopt},
      {"every 999 days", RepeatInterval{999, RepeatUnit::Day}},
      {"every +2 weeks", RepeatInterval{2, RepeatUnit::Week}},
      {"every week when done", RepeatInterval{1, RepeatUnit::Week}},
      {"every week when  done", std::nullopt},
      {"day 0 of every month", std::nullopt},
      {"day 32 of every month", std::nullopt},
      {"day 15 of every month", RepeatMonthDay{false, 15}},
      {"last day of every month", RepeatMonthDay{true, 0}},
      {"fifth monday of every month", std::nullopt},
      {"second tuesday of every month", RepeatNthWeekday{1, 1}},
      {"last friday of every month", RepeatNthWeekday{4, 4}},
      {"", std::nullopt},
      {"daily", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_repeat_rule(c.text), c.want) << c.text;
}

TEST(SearchCalendarDates, NextOccurrence) {
  // April has no day 31, so the rule falls on the month's last day instead of skipping the month.
  EXPECT_EQ(next_occurrence_day(RepeatMonthDay{false, 31}, day(2024, 3, 31)), day(2024, 4, 30));
  // This is the last Sunday of a month. 31 March 2024 is one and lies after 5 March, yet the
  // answer is in April: month rules step to the following month and do not look at the rest of the
  // current one.
  EXPECT_EQ(next_occurrence_day(RepeatNthWeekday{4, 6}, day(2024, 3, 5)), day(2024, 4, 28));
  EXPECT_EQ(next_occurrence_day(RepeatNthWeekday{1, 1}, day(2024, 12, 20)), day(2025, 1, 14));
  // The fourth Friday, again from the next month: 26 January is passed over and the answer is 23
  // February.
  EXPECT_EQ(next_occurrence_day(RepeatNthWeekday{3, 4}, day(2024, 1, 2)), day(2024, 2, 23));
  // Each step starts from the previous result, not from the first date. Once February has cut 31
  // to 29, the later months stay on 29.
  std::int64_t d = day(2024, 1, 31);
  for (auto want : {day(2024, 2, 29), day(2024, 3, 29), day(2024, 4, 29)}) {
    d = next_occurrence_day(RepeatInterval{1, RepeatUnit::Month}, d);
    EXPECT_EQ(d, want);
  }
  // The yearly step is cut to the month's length too, as 2025 has no 29 February.
  EXPECT_EQ(next_occurrence_day(RepeatInterval{1, RepeatUnit::Year}, day(2024, 2, 29)), day(2025, 2, 28));
  // From a Wednesday, "every monday" steps to the next Monday.
  EXPECT_EQ(next_occurrence_day(RepeatWeekdays{{0}}, day(2024, 5, 1)), day(2024, 5, 6));
}

TEST(SearchCalendarDates, ListsAndNames) {
  // Commas and spaces both separate skip dates, and a repeated date is kept once.
  EXPECT_EQ(parse_skip_list("2024-05-01, 2024-05-08 2024-05-01"),
            (std::vector<std::int64_t>{day(2024, 5, 1), day(2024, 5, 8)}));
  std::string many;
  // Builds 400 distinct days in a row, more than a skip list holds.
  for (int i = 0; i < 400; ++i) many += format_calendar_date({false, 0, day(2024, 1, 1) + i}) + ",";
  const auto skip = parse_skip_list(many);
  // Stops the test here on a wrong size, since back() on an empty vector is undefined.
  ASSERT_EQ(skip.size(), 366u);
  // The list keeps the first 366 dates and drops the later ones, so the last one kept is 365 days
  // after the first.
  EXPECT_EQ(skip.back(), day(2024, 1, 1) + 365);

  // Two overrides for one day leave a single entry, and the later one wins: 660 is 11:00.
  EXPECT_EQ(parse_override_list("2024-05-01 10:00,2024-05-01 11:00"),
            (std::vector<CalendarOverride>{{day(2024, 5, 1), 660}}));
  // Unlike in a skip list, a space after the comma costs the entry that follows it: 8 May is left
  // out and only the 10:00 override (600) remains.
  EXPECT_EQ(parse_override_list("2024-05-01 10:00, 2024-05-08 11:00"),
            (std::vector<CalendarOverride>{{day(2024, 5, 1), 600}}));

  for (const char* ok : {"Work", "a\\b", "Caf\u00E9"}) EXPECT_TRUE(is_valid_calendar_name(ok)) << ok;
  // Refused are the empty name, outer spaces, a trailing dot, a slash, control characters (U+0085
  // included) and 256 letters. A backslash and an accented letter pass above.
  for (const std::string& bad : {std::string(""), std::string(" Work"), std::string("Work "), std::string("."),
                                std::string(".."), std::string("work."), std::string("a/b"), std::string(256, 'a'),
                                std::string("a\tb"), std::string("a\u0085b")})
    EXPECT_FALSE(is_valid_calendar_name(bad)) << bad;
  // 255 is the longest accepted length, one below the refused name above.
  EXPECT_TRUE(is_valid_calendar_name(std::string(255, 'a')));
}

// Keeps the order and any repeated keys of the pairs, which the test of two "kind" entries depends
// on. Each value is stored as text.
std::vector<PropertyEntry> props(std::vector<std::pair<std::string, std::string>> kv) {
  std::vector<PropertyEntry> out;
  for (auto& [k, v] : kv) out.push_back({k, "text", v, std::nullopt});
  return out;
}

TEST(SearchCalendarDates, EntryFromProperties) {
  // Gives the reason for a refusal, and an empty value for any other answer, so the nullopt rows
  // below say that the entry was not refused.
  auto reason = [](std::vector<std::pair<std::string, std::string>> kv) -> std::optional<UnreadableReason> {
    const auto r = calendar_entry_from_properties(props(std::move(kv)));
    if (const auto* u = std::get_if<UnreadableReason>(&r)) return *u;
    return std::nullopt;
  };
  // The kind is compared with its case: "Event" does not make a note an event.
  EXPECT_TRUE(std::holds_alternative<NotAnEvent>(calendar_entry_from_properties(props({{"kind", "Event"}}))));
  // A later "event" does not override an earlier "note", so the order of properties matters.
  EXPECT_TRUE(std::holds_alternative<NotAnEvent>(
      calendar_entry_from_properties(props({{"kind", "note"}, {"kind", "event"}}))));
  EXPECT_EQ(reason({{"kind", "event"}}), UnreadableReason::StartMissing);
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "soon"}}), UnreadableReason::StartUnreadable);
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01"}, {"end", "x"}}), UnreadableReason::EndUnreadable);
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01"}, {"end", "2024-05-01T10:00"}}),
            UnreadableReason::EndTimeWithoutStartTime);
  // An end without a time is not stretched to the end of its day here: it counts as earlier than
  // 10:00 on that same day.
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01"}}),
            UnreadableReason::EndBeforeStart);
  // An end equal to the start is allowed for an all-day event, which then has zero length.
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01"}, {"end", "2024-05-01"}}), std::nullopt);
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"timezone", "Mars/Olympus"}}),
            UnreadableReason::TimezoneUnreadable);
  // An all-day event has no clock time to convert, so the zone that makes the timed event above
  // unreadable does no harm here.
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01"}, {"timezone", "Mars/Olympus"}}), std::nullopt);
  EXPECT_EQ(reason({{"kind", "event"}, {"start", "2024-05-01"}, {"calendar", "a/b"}}),
            UnreadableReason::CalendarUnreadable);

  const auto r = calendar_entry_from_properties(props({{"kind", "event"},
                                                       {"start", "2024-05-01T10:00"},
                                                       {"timezone", "Europe/Berlin"},
                                                       {"repeat", "every fortnight"},
                                                       {"uid", "u1"}}));
  // std::get throws if the answer is not an entry, which fails the test. The reference points into
  // r, so r has to outlive it.
  const auto& e = std::get<CalendarEntry>(r);
  // An unreadable repeat text does not cost the note its place in the calendar: the entry stays,
  // without a rule but with this flag set.
  EXPECT_TRUE(e.repeat_unrecognized);
  EXPECT_FALSE(e.rule.has_value());
  EXPECT_EQ(e.zone->name(), "Europe/Berlin");
  EXPECT_EQ(e.uid, "u1");
}

// --- Time zones and expansion ---------------------------------------------------

CalendarZone zone(const char* name) { return lookup_calendar_zone(name).value(); }

TEST(SearchCalendarZones, CompatibleRuleAcrossDst) {
  const auto berlin = zone("Europe/Berlin");
  const auto york = zone("America/New_York");
  struct Case {
    const char* what;
    CalendarZone z;
    std::int64_t d;
    // Minutes since local midnight, so 150 means 02:30.
    std::uint32_t minute;
    std::int64_t want;
  };
  // In a spring gap the offset from before the change applies: 02:30 in Berlin at +1 is 01:30 UTC,
  // which clocks there show as 03:30. In an autumn overlap the first of the two instants is taken:
  // 02:30 at +2 is 00:30 UTC. New York follows the same rule, with 02:30 at -5 giving 07:30 UTC in
  // the gap.
  const std::vector<Case> cases = {
      {"Berlin winter", berlin, day(2024, 1, 15), 9 * 60, utc_ms(2024, 1, 15, 8, 0)},
      {"Berlin summer", berlin, day(2024, 7, 15), 9 * 60, utc_ms(2024, 7, 15, 7, 0)},
      {"Berlin gap 02:30 -> 03:30 CEST", berlin, day(2024, 3, 31), 150, utc_ms(2024, 3, 31, 1, 30)},
      {"Berlin repeated 02:30, earlier", berlin, day(2024, 10, 27), 150, utc_ms(2024, 10, 27, 0, 30)},
      {"New York gap 02:30 -> 03:30 EDT", york, day(2024, 3, 10), 150, utc_ms(2024, 3, 10, 7, 30)},
      {"New York repeated 01:30, earlier", york, day(2024, 11, 3), 90, utc_ms(2024, 11, 3, 5, 30)},
      {"New York after the change", york, day(2024, 11, 3), 180, utc_ms(2024, 11, 3, 8, 0)},
      {"UTC", CalendarZone{}, day(2024, 11, 3), 90, utc_ms(2024, 11, 3, 1, 30)},
  };
  for (const auto& c : cases) EXPECT_EQ(local_to_utc_millis(c.d, c.z, c.minute), c.want) << c.what;
  // Years past 9999 have no answer, so callers get an empty value and must check for it; -9999
  // still converts.
  EXPECT_FALSE(local_to_utc_millis(day(10000, 1, 1), berlin, 0).has_value());
  EXPECT_TRUE(local_to_utc_millis(day(-9999, 1, 1), CalendarZone{}, 0).has_value());
  EXPECT_FALSE(lookup_calendar_zone("europe/berlin ").has_value());
  EXPECT_EQ(CalendarZone{}.name(), "UTC");
}

NoteIndices event(std::vector<std::pair<std::string, std::string>> kv, std::optional<std::string> title = {}) {
  NoteIndices n;
  n.live = true;
  n.title = std::move(title);
  // The kind goes in front, so it is the first one found even if a test passes another.
  kv.insert(kv.begin(), {"kind", "event"});
  n.properties = props(std::move(kv));
  return n;
}

// Throws on text that does not parse, so it suits only dates known to be good.
CalendarDate date_of(const char* text) { return parse_calendar_date(text).value(); }

// Runs the expansion with the live row cap. The fallback zone, for timed events that name none, is
// the window's own unless a test gives another.
CalendarRangeResult range(const IndicesMap& notes, const char* from, const char* to, bool bounded = true,
                          CalendarZone window = {}, std::optional<CalendarZone> fallback = {}) {
  auto end = date_of(to);
  // A plain date as the window's end means the whole day, so it becomes 23:59 (1439 = 23 * 60 +
  // 59). Left at midnight, the window would miss that day's timed events.
  if (!end.timed) end = {true, 1439, end.day};
  return compute_calendar_range(notes, date_of(from), end, bounded, kCalendarRowCap, window,
                                fallback.value_or(window));
}

// Keeps the row order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> starts(const CalendarRangeResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.start);
  return out;
}

TEST(SearchCalendarRange, RepeatingEventsTable) {
  struct Case {
    const char* what;
    NoteIndices note;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  };
  // The start is listed even where it does not match its own rule: 1 May is a Wednesday under
  // "every monday". An override changes the time of its own day, and one for a day outside the
  // window adds no row. The 1991 event would need 12174 daily steps to reach the window and gives
  // no rows. The check after the loop picks the override case by its position, so new cases belong
  // after it.
  const std::vector<Case> cases = {
      {"weekly from a Wednesday", event({{"start", "2024-05-01T10:00"}, {"repeat", "every monday"}}),
       "2024-05-01", "2024-05-14", {"2024-05-01 10:00", "2024-05-06 10:00", "2024-05-13 10:00"}},
      {"day 15 from 10 May", event({{"start", "2024-05-10"}, {"repeat", "day 15 of every month"}}), "2024-05-01",
       "2024-07-31", {"2024-05-10", "2024-06-15", "2024-07-15"}},
      {"monthly from 31 January", event({{"start", "2024-01-31"}, {"repeat", "every month"}}), "2024-02-01",
       "2024-04-30", {"2024-02-29", "2024-03-29", "2024-04-29"}},
      {"skip removes one day", event({{"start", "2024-05-01"}, {"repeat", "every day"}, {"skip", "2024-05-02"}}),
       "2024-05-01", "2024-05-03", {"2024-05-01", "2024-05-03"}},
      {"skip of a single event", event({{"start", "2024-05-01"}, {"skip", "2024-05-01"}}), "2024-05-01",
       "2024-05-03", {}},
      {"override moves one occurrence",
       event({{"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}, {"repeat", "every day"},
              {"override", "2024-05-02 15:30,2024-05-09 08:00"}}),
       "2024-05-01", "2024-05-02", {"2024-05-01 10:00", "2024-05-02 15:30"}},
      {"a daily event 12000 days old", event({{"start", "1991-01-01"}, {"repeat", "every day"}}), "2024-05-01",
       "2024-05-03", {}},
      {"last friday", event({{"start", "2024-01-26"}, {"repeat", "last friday of every month"}}), "2024-02-01",
       "2024-03-31", {"2024-02-23", "2024-03-29"}},
  };
  for (const auto& c : cases) EXPECT_EQ(starts(range({{"n", c.note}}, c.from, c.to)), c.want) << c.what;

  // The moved occurrence keeps its duration.
  const auto moved = range({{"n", cases[5].note}}, "2024-05-02", "2024-05-02");
  ASSERT_EQ(moved.rows.size(), 1u);
  // The original hour from 10:00 to 11:00 is carried over to the new start: 15:30 becomes 16:30.
  EXPECT_EQ(moved.rows[0].end, "2024-05-02 16:30");
  EXPECT_EQ(moved.rows[0].occurrenceOf, "n");
  // The moved row still names the note and the day it belongs to, which ties it back to its
  // series.
  EXPECT_EQ(moved.rows[0].occurrenceDate, "2024-05-02");
}

TEST(SearchCalendarRange, DailyEventAcrossDstInTwoZones) {
  const auto york = zone("America/New_York");
  const auto berlin = zone("Europe/Berlin");
  const IndicesMap notes = {
      {"ny", event({{"start", "2024-03-09T09:00"}, {"timezone", "America/New_York"}, {"repeat", "every day"}})},
      {"be", event({{"start", "2024-03-30T02:30"}, {"timezone", "Europe/Berlin"}, {"repeat", "every day"}})},
  };
  const auto r = range(notes, "2024-03-09", "2024-03-31");
  std::map<std::string, std::int64_t> got;
  // Reading startUtc without a check works because both events are timed; an all-day row has none.
  for (const auto& row : r.rows) got[row.noteId + " " + row.start] = *row.startUtc;
  EXPECT_EQ(got.at("ny 2024-03-09 09:00"), utc_ms(2024, 3, 9, 14, 0));   // EST
  EXPECT_EQ(got.at("ny 2024-03-10 09:00"), utc_ms(2024, 3, 10, 13, 0));  // EDT
  EXPECT_EQ(got.at("be 2024-03-30 02:30"), utc_ms(2024, 3, 30, 1, 30));  // CET
  // The row keeps the written 02:30 as its start text even though that time does not occur on this
  // day; only the UTC instant shows the shift.
  EXPECT_EQ(got.at("be 2024-03-31 02:30"), utc_ms(2024, 3, 31, 1, 30));  // in the gap: 03:30 CEST
  (void)york;
  (void)berlin;

  // A timed event without a zone falls back; all-day events use the window zone.
  const IndicesMap plain = {{"t", event({{"start", "2024-07-01T12:00"}})}, {"a", event({{"start", "2024-07-01"}})}};
  const auto in_berlin = range(plain, "2024-07-01", "2024-07-01", true, berlin, york);
  ASSERT_EQ(in_berlin.rows.size(), 2u);
  EXPECT_EQ(in_berlin.windowZone, "Europe/Berlin");
  EXPECT_EQ(in_berlin.rows[0].noteId, "a");  // the all-day row sorts first by its start text
  EXPECT_FALSE(in_berlin.rows[0].startUtc.has_value());
  // New York is four hours behind UTC in July. The same instant is 18:00 in Berlin, still within
  // the window's day.
  EXPECT_EQ(in_berlin.rows[1].startUtc, utc_ms(2024, 7, 1, 16, 0));  // 12:00 in New York
  // The all-day row covers 1 July in Berlin time, 22:00 UTC on 30 June to 22:00 UTC on 1 July. The
  // timed event at 16:00 UTC falls inside, so both are marked.
  EXPECT_TRUE(in_berlin.rows[0].conflicts && in_berlin.rows[1].conflicts);
}

TEST(SearchCalendarRange, WindowEdgesAndConflicts) {
  // Ends are exclusive: the event that ends at midnight on 1 May does not reach into the window,
  // and the span to 3 May leaves that day free.
  const IndicesMap notes = {
      {"late", event({{"start", "2024-05-03T23:59"}})},
      {"ends-at-start", event({{"start", "2024-04-30T23:00"}, {"end", "2024-05-01T00:00"}})},
      {"span", event({{"start", "2024-05-01"}, {"end", "2024-05-03"}})},
      {"zero", event({{"start", "2024-05-05"}, {"end", "2024-05-05"}})},
      {"a", event({{"start", "2024-05-02T10:00"}, {"end", "2024-05-02T11:00"}})},
      {"b", event({{"start", "2024-05-02T11:00"}, {"end", "2024-05-02T12:00"}})},
      {"c", event({{"start", "2024-05-04T09:00"}})},
      {"d", event({{"start", "2024-05-04T09:00"}})},
      {"hidden", [] {
         auto n = event({{"start", "2024-05-02"}});
         // A note that is not live must not show up, even with a readable date inside the window.
         n.live = false;
         return n;
       }()},
      {"bad", event({{"start", "nope"}}, "Bad")},
  };
  const auto r = range(notes, "2024-05-01", "2024-05-05");
  // Looking up with at() throws for an id without a row, so the checks below also prove that those
  // notes are listed.
  std::map<std::string, bool> conflicts;
  for (const auto& row : r.rows) conflicts[row.noteId] = row.conflicts;
  EXPECT_FALSE(conflicts.contains("ends-at-start"));
  EXPECT_FALSE(conflicts.contains("hidden"));
  EXPECT_TRUE(conflicts.contains("late"));
  // The all-day span (1 and 2 May) overlaps a and b; a and b only touch each other.
  EXPECT_TRUE(conflicts.at("span"));
  // One event ends at 11:00 as the other begins, which is no conflict; both are marked because of
  // the all-day span.
  EXPECT_TRUE(conflicts.at("a"));
  EXPECT_TRUE(conflicts.at("b"));
  // Events without an end still conflict when they start in the same minute.
  EXPECT_TRUE(conflicts.at("c") && conflicts.at("d"));  // same minute
  EXPECT_FALSE(conflicts.at("late"));
  // The zero-length event is listed here, where the window began days earlier, and overlaps
  // nothing.
  EXPECT_FALSE(conflicts.at("zero"));
  // A note that cannot be read is reported in its own list with the reason, so it is not silently
  // missing from the rows.
  ASSERT_EQ(r.unreadable.size(), 1u);
  EXPECT_EQ(r.unreadable[0].reason, UnreadableReason::StartUnreadable);

  // A zero-length all-day event is not listed on a window starting at its midnight.
  EXPECT_TRUE(range({{"zero", notes.at("zero")}}, "2024-05-05", "2024-05-06").rows.empty());
}

TEST(SearchCalendarRange, CapsAndSeries) {
  IndicesMap notes;
  // One event for each minute from 00:00 to 09:59, 100 more than the bounded cap lets through.
  for (int i = 0; i < 600; ++i)
    notes["n" + std::to_string(1000 + i)] =
        event({{"start", format_calendar_date({true, static_cast<std::uint32_t>(i), day(2024, 5, 1)})}});
  const auto bounded = range(notes, "2024-05-01", "2024-05-01", true);
  ASSERT_EQ(bounded.rows.size(), 500u);
  // The cap keeps the earliest rows: the 500th is minute 499, which is 8 * 60 + 19.
  EXPECT_EQ(bounded.rows.back().start, "2024-05-01 08:19");
  EXPECT_EQ(range(notes, "2024-05-01", "2024-05-01", false).rows.size(), 600u);

  // An unbounded request over decades stays within the row ceiling.
  IndicesMap daily;
  // Each series has 10959 days in the window, so the 15 of them could come to 164385 rows.
  for (int i = 0; i < 15; ++i) daily["d" + std::to_string(i)] = event({{"start", "2000-01-01"}, {"repeat", "every day"}});
  const auto wide = range(daily, "2000-01-01", "2030-01-01", false);
  EXPECT_EQ(wide.rows.size(), kUnboundedRowCeiling);
  // The ceiling cuts the late end, so the earliest start is still there.
  EXPECT_EQ(wide.rows.front().start, "2000-01-01");

  // A repeating note counts if it began before the window's end, even with no occurrence inside:
  // the yearly one falls on 1 March, outside May. A single event has to lie in the window itself,
  // and a series that starts later is left out.
  const IndicesMap series_notes = {
      {"old", event({{"start", "2010-03-01"}, {"repeat", "every year"}})},
      {"single-in", event({{"start", "2024-05-02"}})},
      {"single-out", event({{"start", "2023-05-02"}})},
      {"future", event({{"start", "2030-01-01"}, {"repeat", "every year"}})},
  };
  auto end = date_of("2024-05-31");
  end = {true, 1439, end.day};
  const auto s = compute_calendar_series(series_notes, date_of("2024-05-01"), end, {}, {});
  std::vector<std::string> ids;
  for (const auto& row : s.rows) {
    ids.push_back(row.noteId);
    // A series row stands for the note as a whole, so it names no occurrence.
    EXPECT_FALSE(row.occurrenceOf.has_value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "single-in"}));
}

TEST(SearchCalendarCommand, WindowChecksAndAnswer) {
  VaultIndicesState state;
  auto run = [&](nlohmann::json args, bool unlocked = true) {
    return vault_indices_calendar_range(state, unlocked, args);
  };
  using K = VaultIndicesErrorKind;
  // The error is one of two types. This reads the vault kind and throws for an argument error,
  // which is why the missing argument below is checked differently.
  auto kind = [](const auto& r) { return std::get<VaultIndicesError>(r.error()).kind; };
  const nlohmann::json base = {{"windowStart", "2024-05-01"}, {"windowEnd", "2024-05-31"}, {"bounded", true}};
  EXPECT_TRUE(std::holds_alternative<ArgumentError>(run({{"windowStart", "2024-05-01"}}).error()));
  // The arguments are valid here, so the refusal comes from the lock alone.
  EXPECT_EQ(kind(run(base, false)), K::SlotNotUnlocked);
  auto args = base;
  args["zone"] = "Nowhere/City";
  EXPECT_EQ(kind(run(args)), K::CalendarZoneUnreadable);
  args = base;
  args["windowEnd"] = "2024-04-30";
  EXPECT_EQ(kind(run(args)), K::CalendarWindowUnreadable);
  args = base;
  args["windowStart"] = "2024-05-01T10:00";
  // An end one minute before the start is refused like an end on an earlier day: times count, not
  // just dates.
  args["windowEnd"] = "2024-05-01T09:59";
  EXPECT_EQ(kind(run(args)), K::CalendarWindowUnreadable);
  args["windowEnd"] = "2024-05-01";  // a date end is 23:59
  EXPECT_TRUE(run(args).has_value());
  args = base;
  // Width is the end day minus the start day. 1 May 2025 is 365 days on, as 29 February 2024 lies
  // before the window, so 3 May is 367.
  args["windowEnd"] = "2025-05-03";  // 367 days
  const auto wide = run(args);
  ASSERT_FALSE(wide.has_value());
  // The error carries the limit, 366, and not the width that was asked for.
  EXPECT_EQ(std::get<VaultIndicesError>(wide.error()), (VaultIndicesError{K::CalendarWindowTooWide, 366}));
  args["windowEnd"] = "2025-05-02";  // exactly 366
  EXPECT_TRUE(run(args).has_value());
  args["windowEnd"] = "2027-05-01";
  // The width limit holds for bounded requests; without it a window of 1095 days is accepted.
  args["bounded"] = false;
  EXPECT_TRUE(run(args).has_value());

  // The note is added after the window checks, which ran on an empty state and so did not depend
  // on any rows.
  apply_note_indices(state, "n", event({{"start", "2024-05-02T10:00"}, {"timezone", "Europe/Berlin"}}, "Meet"));
  args = base;
  args["zone"] = "Europe/Berlin";
  const auto answer = run(args).value();
  // Compares the exact text, so the order of keys and a null for each absent value are part of
  // what callers receive. 10:00 in Berlin in May is 08:00 UTC, which is 1714636800000.
  EXPECT_EQ(answer,
            R"({"rows":[{"noteId":"n","title":"Meet","folder":null,"calendar":null,"start":"2024-05-02 10:00",)"
            R"("end":null,"timezone":"Europe/Berlin","startUtc":1714636800000,"endUtc":null,"allDay":false,)"
            R"("occurrenceOf":null,"occurrenceDate":null,"conflicts":false,"repeat":null,"remind":null,)"
            R"("repeatUnrecognized":false,"uid":null,"skip":[]}],"unreadable":[],"windowZone":"Europe/Berlin"})");
  // The series command accepts the same arguments as the range command.
  EXPECT_TRUE(vault_indices_calendar_series(state, true, args).has_value());
}

}  // namespace
}  // namespace zuvo::vault_indices
