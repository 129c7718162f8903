// Opens the document module by full path beside the running program.
#include "core/plugins/attachments/doc_text.h"


#include <filesystem>

#include "core/log.h"
#include "core/program_module.h"
#include "core/plugins/attachments/doc_module/doc_module_abi.h"

namespace zuvo::attachments {
namespace {

namespace abi = doc_module;

constexpr std::string_view kLogTarget = "zuvo_core::plugins::attachments::doc_text";

struct Entries {
  abi::ZipEntryFn zip = nullptr;
  abi::PdfTextFn pdf = nullptr;
  abi::PdfImagesFn images = nullptr;
};

const Entries& entries() {
  static const Entries e = [] {
    Entries out;
    std::string why;
    if (auto m = open_program_module(abi::kDocModuleFile)) {
      out.zip = reinterpret_cast<abi::ZipEntryFn>(module_entry(*m, abi::kZipEntryName));
      out.pdf = reinterpret_cast<abi::PdfTextFn>(module_entry(*m, abi::kPdfTextName));
      out.images = reinterpret_cast<abi::PdfImagesFn>(module_entry(*m, abi::kPdfImagesName));
      if (out.zip && out.pdf && out.images) return out;
      out = {};
      why = m->path.string() + " lacks its entries";
    } else {
      why = m.error();
    }
    log_event(LogLevel::Error, kLogTarget,
              {{"message", "document module not loaded; office and PDF files extract as failed"},
               {"stage", "doc_module"}, {"error", why}});
    return out;
  }();
  return e;
}

void append(void* context, const char* bytes, std::size_t size) {
  static_cast<std::string*>(context)->append(bytes, size);
}

struct ImageCalls {
  const std::function<void(const PdfPageImage&)>* image;
  const std::function<bool()>* page_done;
};

void take_image(void* context, int kind, uint32_t width, uint32_t height, const unsigned char* bytes,
                std::size_t size) {
  const auto* calls = static_cast<ImageCalls*>(context);
  PdfPageImage img{kind == abi::kImageJpeg  ? PdfPageImage::Kind::Jpeg
                   : kind == abi::kImageGrey ? PdfPageImage::Kind::Grey
                                             : PdfPageImage::Kind::Rgb,
                   width, height, ByteView(bytes, size)};
  (*calls->image)(img);
}

int page_finished(void* context) { return (*static_cast<ImageCalls*>(context)->page_done)() ? 1 : 0; }

}  // namespace

Result<void, PdfTextFailure> read_pdf_page_images(ByteView pdf, size_t max_pages, uint32_t min_side,
                                                  const std::function<void(const PdfPageImage&)>& image,
                                                  const std::function<bool()>& page_done) {
  const Entries& e = entries();
  if (!e.images) return std::unexpected(PdfTextFailure::Load);
  ImageCalls calls{&image, &page_done};
  if (e.images(pdf.data(), pdf.size(), max_pages, min_side, take_image, page_finished, &calls) != abi::kPdfOk)
    return std::unexpected(PdfTextFailure::Load);
  return {};
}

Result<std::string, ZipReadFailure> read_zip_entry(ByteView zip, const std::string& name, size_t cap) {
  const Entries& e = entries();
  if (!e.zip) return std::unexpected(ZipReadFailure::Open);
  std::string out;
  switch (e.zip(zip.data(), zip.size(), name.c_str(), cap, append, &out)) {
    case abi::kZipOk: return out;
    case abi::kZipNoEntry: return std::unexpected(ZipReadFailure::NoEntry);
    case abi::kZipOpenFailed: return std::unexpected(ZipReadFailure::Open);
    default: return std::unexpected(ZipReadFailure::Read);
  }
}

Result<std::string, PdfTextFailure> read_pdf_text(ByteView pdf, size_t cap) {
  const Entries& e = entries();
  if (!e.pdf) return std::unexpected(PdfTextFailure::Load);
  std::string out;
  const int status = e.pdf(pdf.data(), pdf.size(), cap, append, &out);
  if (status == abi::kPdfOk) return out;
  secure_wipe(out.data(), out.size());
  switch (status) {
    case abi::kPdfLoadFailed: return std::unexpected(PdfTextFailure::Load);
    case abi::kPdfTooLarge: return std::unexpected(PdfTextFailure::TooLarge);
    default: return std::unexpected(PdfTextFailure::Text);
  }
}

}  // namespace zuvo::attachments
