// Chat-template markers in text that reaches a model. A prompt built from a
// user's notes or a remembered entry must not be able to open or close a turn
// of the template, so the markers are removed before any text is sent.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::inference {

// One pass: every "<|im_start|>", then every "<|im_end|>", then every
// "<|endoftext|>" removed over the whole text, each a plain replacement by
// nothing. A marker assembled from the fragments a removal joins survives it.
std::string strip_chat_markers(std::string_view text);

// Repeats the pass until it changes nothing, so no marker survives at all.
std::string sanitize_prompt_text(std::string_view text);

}  // namespace zuvo::inference
