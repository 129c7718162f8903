// The text of an exported PDF's footer: 9 pt Helvetica metrics over
// WinAnsi bytes, the fitting of the title, and the content stream that draws
// the title and the page label. Plain string work, shared by the program and
// the stamper module that rewrites the document.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::desktop::pdf_export {

// The footer's layout, in points.
inline constexpr double kFooterFontSize = 9.0;
inline constexpr double kFooterSideMargin = 56.7;
inline constexpr double kFooterBaseline = 28.0;
inline constexpr double kFooterMinGap = 18.0;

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
