// The write check of event notes: a note whose frontmatter says it is an
// event must carry a readable start (and end), a time zone when timed, and a
// valid calendar name. Reads the note's own text, not the indices.
#pragma once

#include <optional>
#include <string_view>

#include "core/plugins/vault_indices/calendar_dates.h"

namespace zuvo::vault_indices {

// Nothing when the note may be written.
std::optional<EventWriteRefusal> note_calendar_entry(std::string_view markdown);

}  // namespace zuvo::vault_indices
