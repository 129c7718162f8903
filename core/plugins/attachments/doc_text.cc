// Opens the document module by full path beside the running program.
#include "core/plugins/attachments/doc_text.h"

#include <dlfcn.h>

#include <filesystem>

#include "core/log.h"
#include "core/plugins/attachments/doc_module/doc_module_abi.h"

namespace zuvo::attachments {
namespace {

namespace abi = doc_module;

constexpr std::string_view kLogTarget = "zuvo_core::plugins::attachments::doc_text";

struct Entries {
  abi::ZipEntryFn zip = nullptr;
  abi::PdfTextFn pdf = nullptr;
};

const Entries& entries() {
  static const Entries e = [] {
    Entries out;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string why = "the program's own path is unknown";
    if (!ec) {
      const std::filesystem::path path = exe.parent_path() / abi::kDocModuleFile;
      // By full path only: no search of the library path or the working folder.
      if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        out.zip = reinterpret_cast<abi::ZipEntryFn>(::dlsym(h, abi::kZipEntryName));
        out.pdf = reinterpret_cast<abi::PdfTextFn>(::dlsym(h, abi::kPdfTextName));
        if (out.zip && out.pdf) return out;
        out = {};
        why = path.string() + " lacks its entries";
      } else {
        const char* e = ::dlerror();
        why = e ? e : "cannot open " + path.string();
      }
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

}  // namespace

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

Result<std::string, PdfTextFailure> read_pdf_text(ByteView pdf) {
  const Entries& e = entries();
  if (!e.pdf) return std::unexpected(PdfTextFailure::Load);
  std::string out;
  switch (e.pdf(pdf.data(), pdf.size(), append, &out)) {
    case abi::kPdfOk: return out;
    case abi::kPdfLoadFailed: return std::unexpected(PdfTextFailure::Load);
    default: return std::unexpected(PdfTextFailure::Text);
  }
}

}  // namespace zuvo::attachments
