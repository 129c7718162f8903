// The fourteen "editor_" members of the preferences document and the
// EditorLayout record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/canonical_json.h"
#include "protocol/prefs_text.h"

namespace zuvo {

struct Prefs;

// The editor's side panels. In the document: an object with all four
// members in the order left_collapsed, left_width, right_collapsed,
// right_width.
struct EditorLayout {
  uint32_t left_width = 0;
  uint32_t right_width = 0;
  bool left_collapsed = false;
  bool right_collapsed = false;
  bool operator==(const EditorLayout&) const = default;
};

void write_editor_layout(JsonBuffer& out, const EditorLayout& layout);
// Exactly the canonical form; anything else fails.
std::optional<Parsed<EditorLayout>> parse_editor_layout(std::string_view slice);

// Writes the editor members that are to be written, each followed by ",".
void write_editor_prefs(JsonBuffer& out, const Prefs& prefs);
// Reads the editor members in the searched mode from the cursor.
PrefsResult<void> read_editor_prefs(std::string_view inner, size_t& cursor, Prefs& prefs);

}  // namespace zuvo
