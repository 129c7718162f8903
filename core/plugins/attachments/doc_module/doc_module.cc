// The document module: the ZIP entry reader (libzip) and the PDF text layer
// (poppler). No exception leaves an entry; nothing is printed or logged.
#include <zip.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

// qpdf's shared pointers as std::shared_ptr, without its transition warning.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/attachments/doc_module/doc_module_abi.h"

namespace abi = zuvo::attachments::doc_module;

namespace {

void quiet(const std::string&, void*) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zuvo_doc_zip_entry(const unsigned char* zip,
                                                                        std::size_t zip_size, const char* name,
                                                                        std::size_t cap, abi::Deliver deliver,
                                                                        void* context) {
  try {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(zip, zip_size, 0, &error);
    if (!src) {
      zip_error_fini(&error);
      return abi::kZipOpenFailed;
    }
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
      zip_source_free(src);
      return abi::kZipOpenFailed;
    }
    const zip_int64_t index = zip_name_locate(archive, name, 0);
    if (index < 0) {
      zip_discard(archive);
      return abi::kZipNoEntry;
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) {
      zip_discard(archive);
      return abi::kZipReadFailed;
    }
    std::vector<char> buf(65536);
    std::size_t left = cap;
    int status = abi::kZipOk;
    while (left > 0) {
      const std::size_t want = left < buf.size() ? left : buf.size();
      const zip_int64_t got = zip_fread(file, buf.data(), want);
      if (got < 0) {
        status = abi::kZipReadFailed;
        break;
      }
      if (got == 0) break;
      deliver(context, buf.data(), static_cast<std::size_t>(got));
      left -= static_cast<std::size_t>(got);
    }
    zip_fclose(file);
    zip_discard(archive);
    return status;
  } catch (...) {
    return abi::kZipReadFailed;
  }
}

extern "C" __attribute__((visibility("default"))) int zuvo_doc_pdf_text(const unsigned char* pdf,
                                                                       std::size_t pdf_size, abi::Deliver deliver,
                                                                       void* context) {
  try {
    poppler::set_debug_error_function(quiet, nullptr);
    if (pdf_size > static_cast<std::size_t>(INT32_MAX)) return abi::kPdfLoadFailed;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(pdf), static_cast<int>(pdf_size)));
    if (!doc || doc->is_locked()) return abi::kPdfLoadFailed;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) return abi::kPdfTextFailed;
      poppler::byte_array utf8 = page->text().to_utf8();
      if (i > 0) deliver(context, "\n", 1);
      if (!utf8.empty()) deliver(context, utf8.data(), utf8.size());
    }
    return abi::kPdfOk;
  } catch (...) {
    return abi::kPdfTextFailed;
  }
}

namespace {

// Inflates `raw` (zlib format) into nothing; whether it is whole and at most
// `cap` bytes.
bool inflates_within(const std::string& raw, uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(raw.size(), std::numeric_limits<uInt>::max()));
  std::vector<unsigned char> sink(65536);
  uint64_t count = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    rc = inflate(&z, Z_NO_FLUSH);
    count += sink.size() - z.avail_out;
    if (count > cap) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream ended early
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && count <= cap;
}

std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  std::vector<std::string> out;
  QPDFObjectHandle f = dict.getKey("/Filter");
  if (f.isName()) {
    out.push_back(f.getName());
  } else if (f.isArray()) {
    for (int i = 0; i < f.getArrayNItems(); ++i) {
      QPDFObjectHandle item = f.getArrayItem(i);
      out.push_back(item.isName() ? item.getName() : std::string());
    }
  }
  return out;
}

void offer_image(QPDFObjectHandle img, uint32_t min_side, abi::DeliverImage deliver, void* context) {
  QPDFObjectHandle dict = img.getDict();
  QPDFObjectHandle wo = dict.getKey("/Width"), ho = dict.getKey("/Height");
  if (!wo.isInteger() || !ho.isInteger()) return;
  const long long w = wo.getIntValue(), h = ho.getIntValue();
  if (w < 0 || h < 0 || w > 4294967295LL || h > 4294967295LL || std::min(w, h) < min_side) return;
  const std::vector<std::string> filters = filters_of(dict);
  if (filters.empty()) return;
  if (std::find(filters.begin(), filters.end(), "/DCTDecode") != filters.end()) {
    std::shared_ptr<Buffer> raw = img.getRawStreamData();
    deliver(context, abi::kImageJpeg, uint32_t(w), uint32_t(h), raw->getBuffer(), raw->getSize());
    return;
  }
  if (filters.size() != 1 || filters[0] != "/FlateDecode") return;
  const uint64_t wh = uint64_t(w) * uint64_t(h);
  const uint64_t cap = std::max<uint64_t>(wh > UINT64_MAX / 4 ? UINT64_MAX : wh * 4, 1048576);
  {
    std::shared_ptr<Buffer> raw = img.getRawStreamData();
    const std::string bytes(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    if (!inflates_within(bytes, cap)) return;
  }
  std::shared_ptr<Buffer> data = img.getStreamData(qpdf_dl_generalized);
  QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
  if (!bpc.isNull() && !(bpc.isInteger() && bpc.getIntValue() == 8)) return;
  QPDFObjectHandle cs = dict.getKey("/ColorSpace");
  if (!cs.isName()) return;
  int kind;
  uint64_t need;
  if (cs.getName() == "/DeviceGray") {
    kind = abi::kImageGrey;
    need = wh;
  } else if (cs.getName() == "/DeviceRGB") {
    if (wh > UINT64_MAX / 3) return;
    kind = abi::kImageRgb;
    need = wh * 3;
  } else {
    return;
  }
  if (data->getSize() < need) return;
  deliver(context, kind, uint32_t(w), uint32_t(h), data->getBuffer(), static_cast<std::size_t>(need));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zuvo_doc_pdf_images(const unsigned char* pdf,
                                                                         std::size_t pdf_size, std::size_t max_pages,
                                                                         uint32_t min_side, abi::DeliverImage deliver,
                                                                         abi::PageDone page_done, void* context) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("attachment.pdf", reinterpret_cast<const char*>(pdf), pdf_size);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q).getAllPages();
    for (std::size_t i = 0; i < pages.size() && i < max_pages; ++i) {
      try {
        for (auto& [name, img] : pages[i].getImages()) {
          try {
            offer_image(img, min_side, deliver, context);
          } catch (...) {
            // an image that cannot be read is skipped
          }
        }
      } catch (...) {
        // a page whose images cannot be listed is skipped
      }
      if (page_done(context)) break;
    }
    return abi::kPdfOk;
  } catch (...) {
    return abi::kPdfLoadFailed;
  }
}
