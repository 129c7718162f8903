/*
 * Forwards each call to protocol/utf8.h; without a code_point pointer only the length is looked
 * up, otherwise the sequence is decoded too.
 */
#include "desktop/ipc/utf8_check.h"

#include "protocol/utf8.h"

namespace zuvo::ipc {

size_t utf8_sequence_len(std::string_view s, size_t i, char32_t* code_point) {
  if (!code_point) return zuvo::utf8_sequence_len(s, i);
  return zuvo::utf8_decode(s, i, *code_point);
}

bool is_valid_utf8(std::string_view text) { return zuvo::is_valid_utf8(text); }

std::string lossy_utf8(std::string_view s) { return zuvo::lossy_utf8_per_byte(s); }

}  // namespace zuvo::ipc
