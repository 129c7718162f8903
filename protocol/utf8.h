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

// The text with ill-formed UTF-8 replaced by U+FFFD; well-formed sequences
// are kept. The three policies differ in how many U+FFFD a bad stretch gets:
//
//   input (then end)     per_byte   maximal_subparts   by_lead_length
//   E2 82                2          1                  1
//   ED A0 80 (surrogate) 3          3                  1
//   C0 80 (overlong)     2          2                  1
//   F5 80 80 80          4          4                  1
//   E2 41                1 + "A"    1 + "A"            1 + "A"
//
// Each byte that starts no well-formed sequence is one U+FFFD.
std::string lossy_utf8_per_byte(std::string_view text);
// Each maximal subpart (the longest start of a well-formed sequence, else a
// single byte) is one U+FFFD, as Unicode recommends.
std::string lossy_utf8_maximal_subparts(std::string_view text);
// A lead byte announces a length by its high bits alone (C0-DF two, E0-EF
// three, F0-F7 four); when those bytes do not hold a scalar value (cut short,
// a missing continuation, overlong, a surrogate, above U+10FFFF), the lead
// and the continuation bytes that follow it, up to that length, are one
// U+FFFD. Any other byte that is not ASCII is one U+FFFD.
std::string lossy_utf8_by_lead_length(std::string_view text);

// Appends the code point's UTF-8 bytes. The caller passes a scalar value
// (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace zuvo
