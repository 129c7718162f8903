// UTF-8 for the programs beside the desktop program, which link nothing of
// the vault: protocol/utf8.h's one check (no overlong forms, no surrogates,
// nothing above U+10FFFF), with the lossy form their logs and replies need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuvo::ipc {

// Length (1 to 4) of the well-formed sequence at text[i], or 0 when it is
// ill-formed or cut short; sets `code_point` when one is given. `i` must be
// below text.size().
size_t utf8_sequence_len(std::string_view text, size_t i, char32_t* code_point = nullptr);

bool is_valid_utf8(std::string_view text);

// The text with each byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace zuvo::ipc
