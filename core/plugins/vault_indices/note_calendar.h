// The write check of event notes: a note whose frontmatter says
// "kind: event" is stored only with a readable start, a calendar, a time
// zone when the start is timed, and an end (if any) not before the start.
#pragma once

#include <optional>
#include <string_view>

#include "core/plugins/vault_indices/calendar_dates.h"

namespace zuvo::vault_indices {

// Nothing when the note may be written.
std::optional<EventWriteRefusal> note_calendar_entry(std::string_view markdown);

}  // namespace zuvo::vault_indices
