// Single-entry checks of a palette: variable names, CSS value texts and the
// keyword sets of the restricted layout variables.
#pragma once

#include <span>
#include <string_view>

namespace zuvo::theme {

// 3 to 66 bytes, "--", then ASCII letters, digits, '_' or '-'.
bool is_valid_variable_name(std::string_view name);
// A name of 3 bytes or more that begins with "--_".
bool is_reserved_name(std::string_view name);
// A hex colour, an rgb/hsl function of plain numbers, a keyword, or one
// number with an optional short unit; the value trimmed of white space.
bool check_css_value(std::string_view value);
// The keywords a restricted layout variable takes; empty for every other name.
std::span<const std::string_view> layout_keywords_for(std::string_view name);
// False only for a restricted layout variable whose trimmed value is none
// of its keywords.
bool layout_value_ok(std::string_view name, std::string_view value);
// Leading and trailing Unicode white space removed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zuvo::theme
