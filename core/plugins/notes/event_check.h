// The write check of event notes. The calendar rules belong to the vault
// indices; the notes take the check as a role so they never include them.
// The shell fills it with vault_indices::note_calendar_entry
// (core/plugins/vault_indices/note_calendar_entry.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zuvo::notes {

// Why a note whose frontmatter says it is an event may not be written.
enum class EventWriteRefusal : std::uint8_t {
  TimezoneMissing,
  TimezoneUnreadable,
  CalendarMissing,
  CalendarUnreadable,
  StartMissing,
  StartUnreadable,
  EndUnreadable,
  EndBeforeStart,
  EndTimeWithoutStartTime,
};

// Nothing when the note may be written.
using EventNoteCheck = std::function<std::optional<EventWriteRefusal>(std::string_view markdown)>;

}  // namespace zuvo::notes
