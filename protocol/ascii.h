// ASCII case folding: A-Z to a-z, every other byte (non-ASCII included) kept
// as it is, whatever the process locale.
#pragma once

#include <string>
#include <string_view>

namespace zuvo {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);

}  // namespace zuvo
