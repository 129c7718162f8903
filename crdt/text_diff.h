// Grapheme-cluster difference of two code point sequences, used by
// update_text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crdt/error.h"
#include "protocol/result.h"
#include "protocol/utf8.h"

namespace zuvo::crdt {

// Replace old[old_pos, old_pos + old_len) by new[new_pos, new_pos + new_len);
// positions count code points. Edits come in ascending order and do not
// overlap.
struct TextEdit {
  size_t old_pos = 0, old_len = 0, new_pos = 0, new_len = 0;
};

// Boundaries of extended grapheme clusters: 0, ..., text.size().
Result<std::vector<size_t>, CrdtError> grapheme_boundaries(const std::u32string& text);

// An edit script over grapheme clusters (Myers), minimal except that an
// unchanged stretch no longer than the changes on both its sides is taken
// into them, so a rewritten run is one deletion and one insertion; beyond
// `max_distance` differing clusters the middle part is replaced whole. A
// deletion or insertion that can be written as whole lines is.
Result<std::vector<TextEdit>, CrdtError> diff_graphemes(const std::u32string& old_text,
                                                        const std::u32string& new_text,
                                                        size_t max_distance = 2000);

// UTF-8 to code points, refusing malformed input and surrogates (append_utf8
// of protocol/utf8.h goes back).
Result<std::u32string, CrdtError> utf8_to_code_points(std::string_view s);

}  // namespace zuvo::crdt
