/*
 * Decides whether a note may be stored, from its frontmatter alone. The text passes through a line
 * scan for its kind, and anything other than an event is let through at once. For an event the
 * start, end, time zone and calendar are then checked in that order, and the first failure is
 * returned as the refusal. No state is kept between calls.
 */
#include "core/plugins/vault_indices/note_calendar.h"

#include <string>

#include "core/plugins/notes/frontmatter.h"

namespace zuvo::vault_indices {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of the first "kind" line of the block, or nothing.
std::optional<std::string> kind_value(std::string_view block) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = notes::ltrim_unicode(line);
    // A longer key such as "kinds:" passes this test too, but fails the colon test below and the
    // scan goes on.
    if (!line.starts_with("kind")) continue;
    std::string_view rest = line.substr(4);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != ':') continue;
    std::string_view value = rest.substr(1);
    size_t cut = value.find(" #");
    if (cut == std::string_view::npos) cut = value.find("\t#");
    if (cut != std::string_view::npos) value = value.substr(0, cut);
    return std::string(notes::trim_unicode(value));
  }
  return std::nullopt;
}

std::int64_t minute_key(const CalendarDate& d) {
  // A date without a time counts as midnight, so dates with and without times can be compared as
  // plain minutes.
  return d.day * kMinutesPerDay + (d.timed ? d.minute_of_day : 0);
}

}  // namespace

std::optional<EventWriteRefusal> note_calendar_entry(std::string_view markdown) {
  using R = EventWriteRefusal;
  const auto split = notes::split_frontmatter_h1(markdown);
  if (!split.frontmatter) return std::nullopt;
  const std::string block = notes::lossy_utf8(*split.frontmatter);
  const auto kind = kind_value(block);
  // The match is exact: "Event" with a capital is not treated as an event.
  if (!kind || *kind != "event") return std::nullopt;

  const auto start_text = notes::read_frontmatter_scalar(markdown, "start");
  if (!start_text) return R::StartMissing;
  const auto start = parse_calendar_date(*start_text);
  if (!start) return R::StartUnreadable;
  if (const auto end_text = notes::read_frontmatter_scalar(markdown, "end")) {
    const auto end = parse_calendar_date(*end_text);
    if (!end) return R::EndUnreadable;
    // Has to precede the comparison below, where an untimed start counts as midnight and a timed
    // end on the same day would pass.
    if (end->timed && !start->timed) return R::EndTimeWithoutStartTime;
    if (minute_key(*end) < minute_key(*start)) return R::EndBeforeStart;
  }
  // An untimed start needs no zone, so a zone given with one is not looked at.
  if (start->timed) {
    const auto zone = notes::read_frontmatter_scalar(markdown, "timezone");
    if (!zone) return R::TimezoneMissing;
    if (!lookup_calendar_zone(*zone)) return R::TimezoneUnreadable;
  }
  const auto calendar = notes::read_frontmatter_scalar(markdown, "calendar");
  if (!calendar) return R::CalendarMissing;
  if (!is_valid_calendar_name(*calendar)) return R::CalendarUnreadable;
  return std::nullopt;
}

}  // namespace zuvo::vault_indices
