// The footer stamper over libqpdf: load, add the font and the two streams,
// rewrite each page's resources and contents, write a whole new file.
#include "desktop/plugins/pdf_export/footer.h"

// qpdf 11 without the PointerHolder compatibility layer.
#define POINTERHOLDER_TRANSITION 4
#ifndef ZUVO_NO_QPDF
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/plugins/notes/frontmatter.h"
#include "protocol/utf8.h"

namespace zuvo::desktop::pdf_export {
namespace {

constexpr double kFontSize = 9.0;
constexpr double kSideMargin = 56.7;
constexpr double kBaseline = 28.0;
constexpr double kMinGap = 18.0;
constexpr int kMaxAncestors = 64;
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

struct Cp1252 {
  char32_t cp;
  unsigned char byte;
};
constexpr std::array<Cp1252, 27> kCp1252 = {{
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
}};

#ifndef ZUVO_NO_QPDF
struct Failure {
  FooterStampError kind;
};

// A copy of the dictionary `h` is or leads to; else an empty one.
QPDFObjectHandle dictionary_copy(QPDFObjectHandle h) {
  if (h.isInitialized() && h.isDictionary()) return h.shallowCopy();
  return QPDFObjectHandle::newDictionary();
}

// The value of `key` on the page or its nearest ancestor that has it; null
// when none of the first 64 dictionaries has it.
QPDFObjectHandle inherited(QPDFObjectHandle node, const std::string& key) {
  for (int i = 0; i < kMaxAncestors; ++i) {
    if (!node.isInitialized() || !node.isDictionary()) throw Failure{FooterStampError::Malformed};
    if (node.hasKey(key)) return node.getKey(key);
    QPDFObjectHandle parent = node.getKey("/Parent");
    if (!parent.isIndirect()) return QPDFObjectHandle::newNull();
    node = parent;
  }
  return QPDFObjectHandle::newNull();
}

struct Box {
  double left, bottom, right, top;
};

Box media_box(QPDFObjectHandle page) {
  QPDFObjectHandle box = inherited(page, "/MediaBox");
  if (!box.isArray() || box.getArrayNItems() != 4) throw Failure{FooterStampError::PageGeometry};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = box.getArrayItem(i);
    if (!item.isNumber()) throw Failure{FooterStampError::PageGeometry};
    v[i] = item.getNumericValue();
    if (!std::isfinite(v[i])) throw Failure{FooterStampError::PageGeometry};
  }
  Box b{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
  if (!(b.right - b.left > 0) || !(b.top - b.bottom > 0)) throw Failure{FooterStampError::PageGeometry};
  return b;
}

std::vector<QPDFObjectHandle> existing_contents(QPDF& pdf, QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> out;
  if (!page.hasKey("/Contents")) return out;
  QPDFObjectHandle c = page.getKey("/Contents");
  if (c.isIndirect()) {
    if (c.isArray())
      for (int i = 0; i < c.getArrayNItems(); ++i) out.push_back(c.getArrayItem(i));
    else
      out.push_back(c);
    return out;
  }
  if (c.isArray()) {
    for (int i = 0; i < c.getArrayNItems(); ++i) out.push_back(c.getArrayItem(i));
  } else if (c.isStream()) {
    out.push_back(pdf.makeIndirectObject(c));
  }
  return out;
}

std::string font_resource_name(QPDFObjectHandle fonts) {
  for (unsigned k = 0;; ++k) {
    std::string name = "/Ftr" + std::to_string(k);
    if (!fonts.hasKey(name)) return name;
  }
}

#endif  // ZUVO_NO_QPDF

}  // namespace

std::string_view footer_stamp_error_name(FooterStampError e) {
  switch (e) {
    case FooterStampError::Parse: return "Parse";
    case FooterStampError::NoPages: return "NoPages";
    case FooterStampError::PageGeometry: return "PageGeometry";
    case FooterStampError::Malformed: return "Malformed";
    case FooterStampError::Save: return "Save";
  }
  return "Parse";
}

std::string encode_win_ansi(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode(utf8, i, cp);
    if (n == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    i += n;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    auto hit = std::find_if(kCp1252.begin(), kCp1252.end(), [&](const Cp1252& e) { return e.cp == cp; });
    if (hit != kCp1252.end()) {
      out.push_back(static_cast<char>(hit->byte));
      continue;
    }
    switch (cp) {
      case 0x011E: out.push_back('G'); break;
      case 0x011F: out.push_back('g'); break;
      case 0x0130: out.push_back('I'); break;
      case 0x0131: out.push_back('i'); break;
      case 0x015E: out.push_back('S'); break;
      case 0x015F: out.push_back('s'); break;
      default: out.push_back('?');
    }
  }
  return out;
}

double text_width(std::string_view bytes) {
  long total = 0;
  for (unsigned char c : bytes) total += glyph_width(c);
  return static_cast<double>(total) * kFontSize / 1000.0;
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
  if (s == "-0") s = "0";
  return s;
}

std::string fit_title(std::string_view title, double available) {
  if (text_width(title) <= available) return std::string(title);
  std::string copy(title);
  for (size_t m = copy.size(); m > 0; --m) {
    copy[m - 1] = static_cast<char>(kEllipsis);
    std::string_view head(copy.data(), m);
    if (text_width(head) <= available) return std::string(head);
  }
  return {};
}

std::string footer_stream_text(std::string_view font_name, std::string_view title, double title_x,
                               std::string_view label, double label_x, double baseline) {
  std::string out = "Q\nq\n0.42 0.42 0.39 rg\n";
  auto text = [&](std::string_view bytes, double x) {
    out += "BT\n/";
    out += font_name;
    out += " " + format_pdf_number(kFontSize) + " Tf\n";
    out += format_pdf_number(x) + " " + format_pdf_number(baseline) + " Td\n";
    out += "(" + escape_pdf_string(bytes) + ") Tj\nET\n";
  };
  if (!title.empty()) text(title, title_x);
  text(label, label_x);
  out += "Q\n";
  return out;
}

Result<std::vector<std::uint8_t>, FooterStampError> stamp_footer(const std::vector<std::uint8_t>& bytes,
                                                                 std::string_view title) {
#ifdef ZUVO_NO_QPDF
  // A build without the PDF library (the fuzzing build) cannot stamp.
  (void)bytes;
  (void)title;
  return std::unexpected(FooterStampError::Save);
#else
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  std::vector<QPDFObjectHandle> pages;
  try {
    pdf.processMemoryFile("capture", reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pages = pdf.getAllPages();
  } catch (const std::exception&) {
    return std::unexpected(FooterStampError::Parse);
  }
  if (pages.empty()) return std::unexpected(FooterStampError::NoPages);
  try {
    QPDFObjectHandle font = QPDFObjectHandle::newDictionary();
    font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/Helvetica"));
    font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
    font = pdf.makeIndirectObject(font);
    QPDFObjectHandle opening = QPDFObjectHandle::newStream(&pdf, std::string("q\n"));

    std::string trimmed(notes::trim_unicode(title));
    const std::string encoded = encode_win_ansi(trimmed.empty() ? std::string_view("Untitled") : trimmed);
    const std::string count = std::to_string(pages.size());
    for (size_t n = 1; n <= pages.size(); ++n) {
      QPDFObjectHandle page = pages[n - 1];
      const Box box = media_box(page);
      QPDFObjectHandle resources = dictionary_copy(inherited(page, "/Resources"));
      QPDFObjectHandle fonts = dictionary_copy(resources.getKey("/Font"));
      const std::string name = font_resource_name(fonts);
      fonts.replaceKey(name, font);
      resources.replaceKey("/Font", fonts);
      if (!page.isDictionary()) throw Failure{FooterStampError::Malformed};
      std::vector<QPDFObjectHandle> contents = existing_contents(pdf, page);

      const std::string label = std::to_string(n) + " / " + count;
      const double label_width = text_width(label);
      const double available = (box.right - box.left) - 2 * kSideMargin - label_width - kMinGap;
      const std::string fitted = fit_title(encoded, available);
      const std::string footer = footer_stream_text(name.substr(1), fitted, box.left + kSideMargin, label,
                                                    box.right - kSideMargin - label_width, box.bottom + kBaseline);
      QPDFObjectHandle footer_stream = QPDFObjectHandle::newStream(&pdf, footer);

      page.replaceKey("/Resources", resources);
      QPDFObjectHandle array = QPDFObjectHandle::newArray();
      array.appendItem(opening);
      for (auto& c : contents) array.appendItem(c);
      array.appendItem(footer_stream);
      page.replaceKey("/Contents", array);
    }
  } catch (const Failure& f) {
    return std::unexpected(f.kind);
  } catch (const std::exception&) {
    return std::unexpected(FooterStampError::Malformed);
  }
  try {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Existing streams keep their encoding; the added ones stay plain.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    std::vector<std::uint8_t> result;
    result.reserve(bytes.size() + 1024);
    result.assign(out->getBuffer(), out->getBuffer() + out->getSize());
    return result;
  } catch (const std::exception&) {
    return std::unexpected(FooterStampError::Save);
  }
#endif
}

}  // namespace zuvo::desktop::pdf_export
