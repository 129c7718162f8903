// The write check of event notes' calendar fields.
#include "core/plugins/vault_indices/note_calendar_entry.h"

#include <string>

#include "core/plugins/notes/frontmatter.h"

namespace zuvo::vault_indices {
namespace {

// The value of the first "kind:" line, cut at a comment and trimmed.
std::optional<std::string> kind_line_value(std::string_view block) {
  std::size_t pos = 0;
  // When the block ends in a newline, one more pass sees an empty line at the end of the text;
  // `pos` then moves past the size and the loop stops.
  while (pos <= block.size()) {
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = notes::ltrim_unicode(line);
    // The four-character substr is safe on shorter lines, which simply compare unequal.
    if (rest.substr(0, 4) != "kind") continue;
    rest.remove_prefix(4);
    rest = notes::ltrim_unicode(rest);
    if (rest.empty() || rest.front() != ':') continue;
    rest.remove_prefix(1);
    // A hash counts as a comment only after a space or tab, so "event # trip" gives "event" while
    // "event#1" stays whole.
    if (const auto hash = rest.find(" #"); hash != std::string_view::npos) {
      rest = rest.substr(0, hash);
    } else if (const auto tab = rest.find("\t#"); tab != std::string_view::npos) {
      rest = rest.substr(0, tab);
    }
    return std::string(trim_white_space(rest));
  }
  return std::nullopt;
}

// Minutes on one scale for both ends: day 3 at 01:30 is 4320 + 90 = 4410, and day 3 without a time
// is 4320.
std::int64_t instant_of(const CalendarDate& d) {
  return d.day * 1440 + (d.timed ? static_cast<std::int64_t>(d.minute_of_day) : 0);
}

}  // namespace

std::optional<EventWriteRefusal> note_calendar_entry(std::string_view markdown) {
  using R = EventWriteRefusal;
  const auto split = notes::split_frontmatter_h1(markdown);
  if (!split.frontmatter) return std::nullopt;
  const std::string block = notes::lossy_utf8(*split.frontmatter);
  // An absent kind compares unequal as well, so notes without one leave here together with notes
  // of other kinds.
  if (kind_line_value(block) != "event") return std::nullopt;

  const auto start_text = notes::read_frontmatter_scalar(markdown, "start");
  if (!start_text) return R::StartMissing;
  const auto start = parse_calendar_date(*start_text);
  if (!start) return R::StartUnreadable;
  if (const auto end_text = notes::read_frontmatter_scalar(markdown, "end")) {
    const auto end = parse_calendar_date(*end_text);
    if (!end) return R::EndUnreadable;
    if (end->timed && !start->timed) return R::EndTimeWithoutStartTime;
    // Equal instants are accepted, so an event may end at the moment it starts.
    if (instant_of(*end) < instant_of(*start)) return R::EndBeforeStart;
  }
  // The zone is required by the start alone. A timed end cannot get here with an untimed start,
  // because that pair was refused above.
  if (start->timed) {
    const auto zone = notes::read_frontmatter_scalar(markdown, "timezone");
    if (!zone) return R::TimezoneMissing;
    if (!lookup_calendar_zone(*zone)) return R::TimezoneUnreadable;
  }
  const auto calendar = notes::read_frontmatter_scalar(markdown, "calendar");
  if (!calendar) return R::CalendarMissing;
  // Reached only once the dates and any needed zone have passed, so a calendar refusal means that
  // the earlier fields were accepted.
  if (!is_valid_calendar_name(*calendar)) return R::CalendarUnreadable;
  return std::nullopt;
}

}  // namespace zuvo::vault_indices
