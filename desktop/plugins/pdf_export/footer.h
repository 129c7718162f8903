// The footer of an exported PDF: the note's title at the left and "n / N" at
// the right of every page, in 9 pt Helvetica (not embedded), stamped into the
// document the web view printed. The printed content is wrapped in q/Q so the
// footer starts from the page's initial graphics state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace zuvo::desktop::pdf_export {

enum class FooterStampError { Parse, NoPages, PageGeometry, Malformed, Save };
std::string_view footer_stamp_error_name(FooterStampError e);

Result<std::vector<std::uint8_t>, FooterStampError> stamp_footer(const std::vector<std::uint8_t>& pdf,
                                                                 std::string_view title);

// The pieces, for tests.
std::string encode_win_ansi(std::string_view utf8);
double text_width(std::string_view win_ansi);
std::string escape_pdf_string(std::string_view bytes);
std::string format_pdf_number(double value);
// The footer stream of one page; `title` already fitted and encoded.
std::string footer_stream_text(std::string_view font_name, std::string_view title, double title_x,
                               std::string_view label, double label_x, double baseline);
// The title cut to `available` points with a closing ellipsis (empty when
// nothing fits).
std::string fit_title(std::string_view win_ansi, double available);

}  // namespace zuvo::desktop::pdf_export
