// The document module: the ZIP entry reader (libzip) and the PDF text layer
// (poppler). No exception leaves an entry; nothing is printed or logged.
#include <zip.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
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
