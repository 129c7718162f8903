// The PDF stamper module: the footer stamped over libqpdf. Loads the printed
// document, adds the font and the two streams, rewrites each page's
// resources and contents, and writes a whole new file. The printed content
// is wrapped in q/Q so the footer starts from the page's initial graphics
// state.
#include "desktop/plugins/pdf_export/stamper/stamper_abi.h"

// qpdf 11 without the PointerHolder compatibility layer.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/plugins/pdf_export/stamper/footer_text.h"

namespace zuvo::desktop::pdf_export {
namespace {

constexpr int kMaxAncestors = 64;

struct Failure {
  int status;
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
    if (!node.isInitialized() || !node.isDictionary()) throw Failure{kStamperMalformed};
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
  if (!box.isArray() || box.getArrayNItems() != 4) throw Failure{kStamperPageGeometry};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = box.getArrayItem(i);
    if (!item.isNumber()) throw Failure{kStamperPageGeometry};
    v[i] = item.getNumericValue();
    if (!std::isfinite(v[i])) throw Failure{kStamperPageGeometry};
  }
  Box b{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
  if (!(b.right - b.left > 0) || !(b.top - b.bottom > 0)) throw Failure{kStamperPageGeometry};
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

int stamp(const unsigned char* bytes, std::size_t size, std::string_view title,
          void (*deliver)(void*, const unsigned char*, std::size_t), void* context) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  std::vector<QPDFObjectHandle> pages;
  try {
    pdf.processMemoryFile("capture", reinterpret_cast<const char*>(bytes), size);
    pages = pdf.getAllPages();
  } catch (const std::exception&) {
    return kStamperParse;
  }
  if (pages.empty()) return kStamperNoPages;
  try {
    QPDFObjectHandle font = QPDFObjectHandle::newDictionary();
    font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/Helvetica"));
    font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
    font = pdf.makeIndirectObject(font);
    QPDFObjectHandle opening = QPDFObjectHandle::newStream(&pdf, std::string("q\n"));

    const std::string count = std::to_string(pages.size());
    for (size_t n = 1; n <= pages.size(); ++n) {
      QPDFObjectHandle page = pages[n - 1];
      const Box box = media_box(page);
      QPDFObjectHandle resources = dictionary_copy(inherited(page, "/Resources"));
      QPDFObjectHandle fonts = dictionary_copy(resources.getKey("/Font"));
      const std::string name = font_resource_name(fonts);
      fonts.replaceKey(name, font);
      resources.replaceKey("/Font", fonts);
      if (!page.isDictionary()) throw Failure{kStamperMalformed};
      std::vector<QPDFObjectHandle> contents = existing_contents(pdf, page);

      const std::string label = std::to_string(n) + " / " + count;
      const double label_width = text_width(label);
      const double available = (box.right - box.left) - 2 * kFooterSideMargin - label_width - kFooterMinGap;
      const std::string fitted = fit_title(title, available);
      const std::string footer = footer_stream_text(name.substr(1), fitted, box.left + kFooterSideMargin, label,
                                                    box.right - kFooterSideMargin - label_width, box.bottom + kFooterBaseline);
      QPDFObjectHandle footer_stream = QPDFObjectHandle::newStream(&pdf, footer);

      page.replaceKey("/Resources", resources);
      QPDFObjectHandle array = QPDFObjectHandle::newArray();
      array.appendItem(opening);
      for (auto& c : contents) array.appendItem(c);
      array.appendItem(footer_stream);
      page.replaceKey("/Contents", array);
    }
  } catch (const Failure& f) {
    return f.status;
  } catch (const std::exception&) {
    return kStamperMalformed;
  }
  try {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Existing streams keep their encoding; the added ones stay plain.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    deliver(context, out->getBuffer(), out->getSize());
    return kStamperOk;
  } catch (const std::exception&) {
    return kStamperSave;
  }
}

}  // namespace
}  // namespace zuvo::desktop::pdf_export

extern "C" __attribute__((visibility("default"))) int zuvo_pdf_stamp_footer(
    const unsigned char* pdf, std::size_t pdf_size, const char* title, std::size_t title_size,
    void (*deliver)(void* context, const unsigned char* bytes, std::size_t size), void* context) {
  // The entry's type is the one the program calls through.
  static_assert(std::is_same_v<decltype(&zuvo_pdf_stamp_footer), zuvo::desktop::pdf_export::StamperEntry>);
  try {
    return zuvo::desktop::pdf_export::stamp(pdf, pdf_size, std::string_view(title, title_size), deliver, context);
  } catch (...) {
    // Out of memory while building or writing: nothing was delivered.
    return zuvo::desktop::pdf_export::kStamperSave;
  }
}
