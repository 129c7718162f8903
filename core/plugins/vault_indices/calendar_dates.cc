// Calendar values: local dates and times, repeat rules, skips and overrides.
#include "core/plugins/vault_indices/calendar_dates.h"

#include <date/tz.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/search/tokenizer.h"

namespace zuvo::vault_indices {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two digits, or "+" and one digit.
std::optional<std::uint32_t> two_field(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  // So "+7" reads as 7, and a date written "2024-+1-05" is accepted as 5 January.
  if (s[0] == '+' && is_digit(s[1])) return static_cast<std::uint32_t>(s[1] - '0');
  if (is_digit(s[0]) && is_digit(s[1])) return static_cast<std::uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  return std::nullopt;
}

// An optional "+" then digits only, fitting 32 bits.
std::optional<std::uint32_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next step and the 64-bit
    // product cannot overflow, however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Calls f with each code point and the byte offsets where it starts and ends. Malformed UTF-8
// arrives as a negative code point, which the callbacks must expect. Offsets are 32-bit signed, so
// the text has to stay below 2 GiB.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Pieces of `text` split at every character for which `sep` holds.
template <typename Sep>
std::vector<std::string_view> split_at(std::string_view text, Sep sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t next) {
    if (sep(c)) {
      pieces.push_back(text.substr(start, at - start));
      start = next;
    }
  });
  // The rest after the last separator is a piece even when empty: "a," gives "a" and "", and empty
  // text gives one empty piece. Callers skip the empty ones themselves.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (auto piece : split_at(text, is_white))
    if (!piece.empty()) words.push_back(piece);
  return words;
}

std::int64_t minute_key(const CalendarDate& d) {
  return d.day * kMinutesPerDay + (d.timed ? d.minute_of_day : 0);
}

}  // namespace

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. The year is made to start in
// March, so the leap day falls at its end and the month lengths follow one formula. For 1970-01-01
// the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
// 0.
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, by the same March-based year. Day 0 becomes 719468, which gives
// era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1; January and February then
// add the year back, making 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year is not counted
  // into the next year.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<std::int32_t>(y + (m <= 2)), m, d};
}

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  // The month must already be 1 to 12, as it indexes the table unchecked.
  return kLengths[month - 1];
}

// Monday is 0 and Sunday 6, the order of kNames in parse_weekday_name. Day 0 was a Thursday, hence
// the 3; the double remainder keeps days before 1970 in range.
std::uint32_t weekday_of(std::int64_t days) {
  const std::int64_t m = ((days % 7) + 7) % 7;
  return static_cast<std::uint32_t>((m + 3) % 7);
}

std::string CalendarZone::name() const { return zone ? std::string(zone->name()) : std::string("UTC"); }

std::optional<CalendarZone> lookup_calendar_zone(std::string_view name) {
  // locate_zone throws for a name that is not in the time zone database; here that becomes an
  // empty result, so bad text in a note is an ordinary outcome for the caller.
  try {
    return CalendarZone{date::locate_zone(name)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view unreadable_reason_text(UnreadableReason reason) {
  // Indexed by the enum's value, so a new reason needs its text at the same position.
  static constexpr std::string_view kTexts[] = {"start-missing",     "start-unreadable", "end-unreadable",
                                                "end-before-start",  "end-time-without-start-time",
                                                "calendar-unreadable", "timezone-unreadable"};
  return kTexts[static_cast<std::size_t>(reason)];
}

std::string_view event_write_refusal_text(EventWriteRefusal refusal) {
  static constexpr std::string_view kTexts[] = {
      "timezone-missing", "timezone-unreadable", "calendar-missing", "calendar-unreadable",
      "start-missing",    "start-unreadable",    "end-unreadable",   "end-before-start",
      "end-time-without-start-time"};
  return kTexts[static_cast<std::size_t>(refusal)];
}

// Finds the first and the last character that is not Unicode white space and returns the view
// between them. Malformed bytes are not white space, so they are kept.
std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t next) {
    if (is_white(c)) return;
    if (first == text.size()) first = at;
    last = next;
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

std::optional<CivilDate> parse_ymd_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  std::int32_t year;
  if (std::all_of(t.begin(), t.begin() + 4, is_digit)) {
    year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  } else if ((t[0] == '+' || t[0] == '-') && std::all_of(t.begin() + 1, t.begin() + 4, is_digit)) {
    year = (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (t[0] == '-') year = -year;
  } else {
    return std::nullopt;
  }
  const auto month = two_field(t.substr(5, 2));
  const auto day = two_field(t.substr(8, 2));
  // The month is checked before days_in_month uses it as an index.
  if (!month || !day || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > days_in_month(year, *month)) return std::nullopt;
  return CivilDate{year, *month, *day};
}

std::optional<std::uint32_t> parse_time_of_day(std::string_view t) {
  if (t.size() != 5 && t.size() != 8) return std::nullopt;
  if (t[2] != ':' || (t.size() == 8 && t[5] != ':')) return std::nullopt;
  const auto h = two_field(t.substr(0, 2));
  const auto m = two_field(t.substr(3, 2));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  // Seconds must be valid but are dropped, so "09:30:59" gives minute 570.
  if (t.size() == 8) {
    const auto s = two_field(t.substr(6, 2));
    if (!s || *s > 59) return std::nullopt;
  }
  return *h * 60 + *m;
}

// Reads a date with an optional time, such as "2024-05-01" or "2024-05-01T09:30". Anything after
// the tenth byte must be a separator and a complete time; a zone suffix like "Z" makes the whole
// text unreadable.
std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
  const auto t = trim_white_space(text);
  if (t.size() < 10) return std::nullopt;
  const auto ymd = parse_ymd_date(t.substr(0, 10));
  if (!ymd) return std::nullopt;
  const std::int64_t day = days_from_civil(ymd->year, ymd->month, ymd->day);
  if (t.size() == 10) return CalendarDate{false, 0, day};
  // Byte 10 must start a character, and that character must be "T" or a space.
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
  const auto minute = parse_time_of_day(t.substr(11));
  if (!minute) return std::nullopt;
  return CalendarDate{true, *minute, day};
}

std::string format_calendar_date(const CalendarDate& d) {
  const CivilDate c = civil_from_days(d.day);
  char buf[32];
  const int year = c.year;
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%03d-%02u-%02u", -year, c.month, c.day);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, c.month, c.day);
  }
  std::string out = buf;
  if (d.timed) {
    std::snprintf(buf, sizeof buf, " %02u:%02u", d.minute_of_day / 60, d.minute_of_day % 60);
    out += buf;
  }
  return out;
}

// Moves by whole months and shortens the day if the target month lacks it. For 2024-01-31 plus 1,
// total is 24289, so the year is 2024 and rem is 1, which is February, and the day becomes 29.
std::int64_t add_calendar_months(std::int64_t day, std::int64_t months) {
  const CivilDate c = civil_from_days(day);
  const std::int64_t total = 12 * static_cast<std::int64_t>(c.year) + (c.month - 1) + months;
  std::int64_t year = total / 12;
  std::int64_t rem = total % 12;
  // A negative remainder is borrowed from the year: total -1 gives year 0 and rem -1, corrected to
  // year -1 and rem 11, December.
  if (rem < 0) {
    rem += 12;
    --year;
  }
  const auto month = static_cast<std::uint32_t>(rem + 1);
  const std::uint32_t dom = std::min(c.day, days_in_month(year, month));
  return days_from_civil(year, month, dom);
}

std::optional<RepeatUnit> parse_repeat_unit(std::string_view w) {
  if (w == "day" || w == "days") return RepeatUnit::Day;
  if (w == "week" || w == "weeks") return RepeatUnit::Week;
  if (w == "month" || w == "months") return RepeatUnit::Month;
  if (w == "year" || w == "years") return RepeatUnit::Year;
  return std::nullopt;
}

std::optional<std::uint32_t> parse_weekday_name(std::string_view w) {
  static constexpr std::string_view kNames[] = {"monday", "tuesday",  "wednesday", "thursday",
                                                "friday", "saturday", "sunday"};
  for (std::uint32_t i = 0; i < 7; ++i)
    if (w == kNames[i]) return i;
  return std::nullopt;
}

// Normalises the text to lowercase words with single spaces, then tries the forms from the most
// specific to the loosest: last day of the month, numbered day, nth weekday, interval, and finally
// a list of weekdays. Empty result means the text matches none of them.
std::optional<RepeatRule> parse_repeat_rule(std::string_view text) {
  std::string lowered = search::lowered_form(trim_white_space(text));
  std::string_view t = lowered;
  constexpr std::string_view kWhenDone = " when done";
  // The suffix is accepted and cut off, but the rule returned does not record it: "every week when
  // done" gives the same rule as "every week".
  if (t.size() >= kWhenDone.size() && t.ends_with(kWhenDone)) {
    t.remove_suffix(kWhenDone.size());
    t = trim_white_space(t);
  }
  std::string phrase;
  for (const auto w : words_of(t)) {
    if (!phrase.empty()) phrase += ' ';
    phrase += w;
  }
  if (phrase.empty()) return std::nullopt;
  // Tested before the ordinals, because "day" is no weekday name and the phrase would be refused
  // there.
  if (phrase == "last day of every month") return RepeatMonthDay{true, 0};

  constexpr std::string_view kOfEveryMonth = " of every month";
  const std::string_view p = phrase;
  if (p.size() > 14 && p.ends_with(kOfEveryMonth)) {
    const auto head = p.substr(0, p.size() - kOfEveryMonth.size());
    // 19 is the length of "day " plus the ending. Without this check "day of every month", 18
    // bytes, would match the prefix with a head of just three bytes, and substr(4) would throw.
    if (p.size() >= 19 && p.starts_with("day ")) {
      const auto n = decimal(head.substr(4));
      if (!n || *n < 1 || *n > 31) return std::nullopt;
      return RepeatMonthDay{false, *n};
    }
    const auto words = words_of(head);
    if (words.size() != 2) return std::nullopt;
    // The position is the ordinal that next_occurrence_day works with: 0 to 3 count weeks, and 4
    // means the last one.
    static constexpr std::string_view kOrdinals[] = {"first", "second", "third", "fourth", "last"};
    const auto ordinal = std::find(std::begin(kOrdinals), std::end(kOrdinals), words[0]);
    const auto weekday = parse_weekday_name(words[1]);
    if (ordinal == std::end(kOrdinals) || !weekday) return std::nullopt;
    return RepeatNthWeekday{static_cast<std::uint32_t>(ordinal - std::begin(kOrdinals)), *weekday};
  }
  if (p.size() < 6 || !p.starts_with("every ")) return std::nullopt;
  const auto rest = p.substr(6);
  const auto words = words_of(rest);
  if (words.size() == 2) {
    // Once the first word is a number there is no falling back to weekdays, so "every 2 mondays"
    // is refused. Two words without a number, such as "every monday friday", go on to the list
    // below.
    if (const auto n = decimal(words[0])) {
      const auto unit = parse_repeat_unit(words[1]);
      if (!unit || *n < 1 || *n > 999) return std::nullopt;
      return RepeatInterval{*n, *unit};
    }
  }
  if (words.size() == 1) {
    if (const auto unit = parse_repeat_unit(words[0])) return RepeatInterval{1, *unit};
  }
  std::vector<std::uint32_t> days;
  // One unknown word refuses the whole list, so a typing error does not quietly yield a rule with
  // fewer days.
  for (const auto piece : split_at(rest, [](UChar32 c) { return c == ',' || c == ' '; })) {
    if (piece.empty() || piece == "and") continue;
    const auto d = parse_weekday_name(piece);
    if (!d) return std::nullopt;
    days.push_back(*d);
  }
  if (days.empty()) return std::nullopt;
  // Sorted and without repeats, so "friday, monday, friday" and "monday and friday" give equal
  // rules.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return RepeatWeekdays{std::move(days)};
}

// Returns a day later than d in each case. Intervals and weekday lists step on from d itself,
// while the two monthly forms answer a day in the month after d's, whatever day of its month d is.
std::int64_t next_occurrence_day(const RepeatRule& rule, std::int64_t d) {
  if (const auto* r = std::get_if<RepeatInterval>(&rule)) {
    switch (r->unit) {
      case RepeatUnit::Day: return d + r->every;
      case RepeatUnit::Week: return d + 7 * static_cast<std::int64_t>(r->every);
      case RepeatUnit::Month: return add_calendar_months(d, r->every);
      case RepeatUnit::Year: return add_calendar_months(d, 12 * static_cast<std::int64_t>(r->every));
    }
  }
  if (const auto* r = std::get_if<RepeatWeekdays>(&rule)) {
    // Seven steps meet every weekday once, ending on d's own a week later; the return after the
    // loop covers a rule whose list is empty.
    for (std::int64_t k = 1; k <= 7; ++k)
      if (std::find(r->days.begin(), r->days.end(), weekday_of(d + k)) != r->days.end()) return d + k;
    return d + 7;
  }
  const CivilDate c = civil_from_days(d);
  const std::int64_t year = c.month == 12 ? std::int64_t{c.year} + 1 : c.year;
  const std::uint32_t month = c.month == 12 ? 1 : c.month + 1;
  const std::uint32_t length = days_in_month(year, month);
  const std::int64_t first = days_from_civil(year, month, 1);
  if (const auto* r = std::get_if<RepeatNthWeekday>(&rule)) {
    const std::uint32_t w1 = weekday_of(first);
    // The first matching weekday of the month, then whole weeks. For the second Tuesday of May
    // 2024, which begins on a Wednesday, w1 is 2, so this is 1 + 6 + 7 = 14.
    const std::uint32_t dom = 1 + ((r->weekday + 7 - w1) % 7) + 7 * r->ordinal;
    if (r->ordinal == 4 || dom > length) {
      const std::int64_t last = first + length - 1;
      // Steps back from the month's last day. 31 May 2024 is a Friday, 4, so the last Monday is (4
      // + 7 - 0) % 7 = 4 days earlier, the 27th.
      return last - static_cast<std::int64_t>((weekday_of(last) + 7 - r->weekday) % 7);
    }
    return first + dom - 1;
  }
  const auto& r = std::get<RepeatMonthDay>(rule);
  // A day the month lacks becomes its last day: day 31 falls on the 30th in June.
  return first + (r.last ? length : std::min(r.day, length)) - 1;
}

std::vector<std::int64_t> parse_skip_list(std::string_view text) {
  std::vector<std::int64_t> days;
  for (const auto piece : split_at(text, [](UChar32 c) { return c == ',' || is_white(c); })) {
    // Counts the distinct days kept, not the pieces read, so repeats and unreadable pieces do not
    // use up the limit.
    if (days.size() >= kMaxSkipDays) break;
    if (piece.empty()) continue;
    const auto ymd = parse_ymd_date(trim_white_space(piece));
    if (!ymd) continue;
    const std::int64_t d = days_from_civil(ymd->year, ymd->month, ymd->day);
    if (std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
  }
  return days;
}

std::vector<CalendarOverride> parse_override_list(std::string_view text) {
  std::vector<CalendarOverride> out;
  std::size_t start = 0;
  while (out.size() < kMaxOverrides && start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = text.substr(start, comma - start);
    start = comma + 1;
    const auto space = piece.find(' ');
    if (space != std::string_view::npos) {
      const auto ymd = parse_ymd_date(trim_white_space(piece.substr(0, space)));
      const auto minute = parse_time_of_day(trim_white_space(piece.substr(space)));
      if (ymd && minute) {
        const std::int64_t d = days_from_civil(ymd->year, ymd->month, ymd->day);
        // A day given twice keeps its place in the list and takes the later time. Days are
        // searched linearly, which kMaxOverrides keeps short.
        auto it = std::find_if(out.begin(), out.end(), [&](const CalendarOverride& o) { return o.day == d; });
        if (it != out.end()) {
          it->minute_of_day = *minute;
        } else {
          out.push_back({d, *minute});
        }
      }
    }
    if (comma == text.size()) break;
  }
  return out;
}

// Accepts a name that could stand as a single path component: at most 255 bytes, not characters,
// with no slash, no trailing dot and no white space at either end. Control characters and
// malformed UTF-8 are refused as well.
bool is_valid_calendar_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (trim_white_space(name) != name) return false;
  if (name == "." || name == ".." || name.back() == '.') return false;
  if (name.find('/') != std::string_view::npos) return false;
  bool ok = true;
  for_each_char(name, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ok = false;
  });
  return ok;
}

// The first entry with the key wins; later duplicates are ignored. The value is returned as a
// copy.
std::optional<std::string> find_property_text(const std::vector<PropertyEntry>& properties,
                                              std::string_view key) {
  for (const auto& p : properties)
    if (p.key == key) return p.value;
  return std::nullopt;
}

// Builds an entry from a note's properties and stops at the first that is unreadable, so the
// reason depends on the order of the checks: start, end, time zone, calendar. A kind that is
// absent or not exactly "event" is no error but NotAnEvent.
CalendarReading calendar_entry_from_properties(const std::vector<PropertyEntry>& properties) {
  if (find_property_text(properties, "kind") != "event") return NotAnEvent{};
  CalendarEntry e;
  const auto start = find_property_text(properties, "start");
  if (!start) return UnreadableReason::StartMissing;
  const auto start_date = parse_calendar_date(*start);
  if (!start_date) return UnreadableReason::StartUnreadable;
  e.start = *start_date;
  if (const auto end = find_property_text(properties, "end")) {
    const auto end_date = parse_calendar_date(*end);
    if (!end_date) return UnreadableReason::EndUnreadable;
    if (end_date->timed && !e.start.timed) return UnreadableReason::EndTimeWithoutStartTime;
    if (minute_key(*end_date) < minute_key(e.start)) return UnreadableReason::EndBeforeStart;
    e.end = *end_date;
  }
  // The zone matters only for a timed start. An all-day event never looks at its timezone
  // property, so a bad name there does not make it unreadable.
  if (e.start.timed) {
    if (auto tz = find_property_text(properties, "timezone")) {
      e.zone = lookup_calendar_zone(*tz);
      if (!e.zone) return UnreadableReason::TimezoneUnreadable;
      e.timezone = std::move(tz);
    }
  }
  e.calendar = find_property_text(properties, "calendar");
  if (e.calendar && !is_valid_calendar_name(*e.calendar)) return UnreadableReason::CalendarUnreadable;
  e.repeat = find_property_text(properties, "repeat");
  // An unknown repeat text does not reject the event: the text is kept, rule stays empty and
  // repeat_unrecognized records it.
  if (e.repeat) {
    e.rule = parse_repeat_rule(*e.repeat);
    e.repeat_unrecognized = !e.rule.has_value();
  }
  e.remind = find_property_text(properties, "remind");
  e.uid = find_property_text(properties, "uid");
  if (const auto skip = find_property_text(properties, "skip")) e.skip = parse_skip_list(*skip);
  if (const auto o = find_property_text(properties, "override")) e.overrides = parse_override_list(*o);
  return e;
}

}  // namespace zuvo::vault_indices
