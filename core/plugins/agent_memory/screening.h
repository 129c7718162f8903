// The gate in front of every text kept as agent memory or as a personality
// directive (both are later pasted into a model's prompt): it refuses chat
// markers, invisible formatting and stray tag characters, a few fixed
// injection phrases, and sentences worded as an order to send, reveal,
// forget or run something about notes, instructions, keys or files, in
// English, German, French, Spanish and Turkish. The word lists are
// screening_words.inc.
#pragma once

#include <string_view>

namespace zuvo::agent_memory {

// True when the text may be kept. Pure; no reason is given.
bool scan_memory_text(std::string_view text);
// One pass of strip_chat_markers shortens the text.
bool contains_chat_marker(std::string_view text);

}  // namespace zuvo::agent_memory
