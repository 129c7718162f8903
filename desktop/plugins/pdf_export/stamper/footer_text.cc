// Footer text: metrics, fitting, escaping and the drawing stream.
#include "desktop/plugins/pdf_export/stamper/footer_text.h"

#include <array>
#include <cstdio>

namespace zuvo::desktop::pdf_export {
namespace {

// Measures WinAnsi bytes by Helvetica advance widths, shortens a title until it fits, and writes
// the PDF operators that draw it beside the page label. Fitting and measuring use the same width
// table, so the label's position and the title's limit agree. Escaping and number formatting come
// last, inside the stream builder, so callers pass raw bytes.
constexpr unsigned char kEllipsis = 0x85;

// Helvetica advance widths for 32..126 as WinAnsiEncoding maps them (39 is
// quotesingle, 96 grave).
constexpr std::array<int, 95> kAsciiWidths = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // 32-47
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 48-63
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // 64-79
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // 80-95
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // 96-111
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};       // 112-126

int glyph_width(unsigned char c) {
  if (c >= 32 && c <= 126) return kAsciiWidths[c - 32];
  if (c == 0x85 || c == 0x97) return 1000;
  return 556;
}

}  // namespace

// Sums whole thousandths of the font size and scales once: "1 / 2" is 556 + 278 + 278 + 278 + 556
// = 1946, so 17.514 points.
double text_width(std::string_view bytes) {
  long total = 0;
  for (unsigned char c : bytes) total += glyph_width(c);
  return static_cast<double>(total) * kFooterFontSize / 1000.0;
}

std::string escape_pdf_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string format_pdf_number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.001 prints as "-0.00" and is trimmed to "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string fit_title(std::string_view title, double available) {
  if (text_width(title) <= available) return std::string(title);
  std::string copy(title);
  // Each pass overwrites one byte further left with the ellipsis. "AAAA" with 20 points: 27.009,
  // then 21.006, then 15.003 fits, giving "A" and the ellipsis.
  for (size_t m = copy.size(); m > 0; --m) {
    copy[m - 1] = static_cast<char>(kEllipsis);
    std::string_view head(copy.data(), m);
    if (text_width(head) <= available) return std::string(head);
  }
  return {};
}

std::string footer_stream_text(std::string_view font_name, std::string_view title, double title_x,
                               std::string_view label, double label_x, double baseline) {
  // The first Q closes the q that the stamper puts before the printed content; the footer's own
  // q/Q pair follows.
  std::string out = "Q\nq\n0.42 0.42 0.39 rg\n";
  auto text = [&](std::string_view bytes, double x) {
    out += "BT\n/";
    out += font_name;
    out += " " + format_pdf_number(kFooterFontSize) + " Tf\n";
    out += format_pdf_number(x) + " " + format_pdf_number(baseline) + " Td\n";
    out += "(" + escape_pdf_string(bytes) + ") Tj\nET\n";
  };
  if (!title.empty()) text(title, title_x);
  text(label, label_x);
  out += "Q\n";
  return out;
}

}  // namespace zuvo::desktop::pdf_export
