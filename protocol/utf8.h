// The one UTF-8 check, as every reader and writer here takes it: well-formed
// sequences only (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvo {

// Length (1 to 4) of the well-formed sequence at text[i], or 0 when it is
// ill-formed or cut short. `i` must be below text.size().
size_t utf8_sequence_len(std::string_view text, size_t i);

// As utf8_sequence_len, also giving the code point of the sequence.
size_t utf8_decode(std::string_view text, size_t i, char32_t& code_point);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends the code point's UTF-8 bytes. The caller passes a scalar value
// (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace zuvo
