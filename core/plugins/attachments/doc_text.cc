// Opens the document module by full path beside the running program.
#include "core/plugins/attachments/doc_text.h"


#include <filesystem>
#include <vector>

#include "core/log.h"
#include "core/program_module.h"
#include "core/plugins/attachments/doc_module/doc_module_abi.h"

namespace zuvo::attachments {
namespace {

namespace abi = doc_module;

// Turns requests for archive entries, PDF text and PDF page images into calls through C function
// pointers. The pointers are looked up once and shared by the three public readers, and each
// reader checks its own pointer before use. Output comes back through callbacks that get an
// untyped context pointer, so the context type handed over must match the cast in the callback.
// The integer status is then mapped to a failure enum, and failures at a reader's bound are logged
// on the way out.
constexpr std::string_view kLogTarget = "zuvo_core::plugins::attachments::doc_text";

// Either the three pointers are set or none is, since entries() clears a partial set. A reader
// therefore needs to test only the pointer it calls.
struct Entries {
  abi::ZipEntriesFn zip = nullptr;
  abi::PdfTextFn pdf = nullptr;
  abi::PdfImagesFn images = nullptr;
};

const Entries& entries() {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it. A
  // failed load is kept as well: the null pointers stay until the process ends, and the error is
  // logged a single time.
  static const Entries e = [] {
    Entries out;
    std::string why;
    if (auto m = open_program_module(abi::kDocModuleFile)) {
      out.zip = reinterpret_cast<abi::ZipEntriesFn>(module_entry(*m, abi::kZipEntriesName));
      out.pdf = reinterpret_cast<abi::PdfTextFn>(module_entry(*m, abi::kPdfTextName));
      out.images = reinterpret_cast<abi::PdfImagesFn>(module_entry(*m, abi::kPdfImagesName));
      if (out.zip && out.pdf && out.images) return out;
      // If one entry was found and another was not, the found one is dropped too, so the readers
      // fail alike instead of some working.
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

// The context must be the std::string given as the last argument of the call, as read_pdf_text
// does. Appending lets the text arrive in several pieces.
void append(void* context, const char* bytes, std::size_t size) {
  static_cast<std::string*>(context)->append(bytes, size);
}

// The context is the vector that read_zip_entries has already sized to one string a name; `entry`
// is the position in that list.
void append_entry(void* context, std::size_t entry, const char* bytes, std::size_t size) {
  (*static_cast<std::vector<std::string>*>(context))[entry].append(bytes, size);
}

// Serves both the status of the whole archive and that of a single entry. A code without a case of
// its own counts as Read.
ZipReadFailure zip_failure(int status) {
  switch (status) {
    case abi::kZipOpenFailed: return ZipReadFailure::Open;
    case abi::kZipNoEntry: return ZipReadFailure::NoEntry;
    case abi::kZipTooManyEntries: return ZipReadFailure::TooManyEntries;
    default: return ZipReadFailure::Read;
  }
}

// A code without a case of its own becomes Text, so a status unknown here is still a failure.
PdfTextFailure pdf_failure(int status) {
  switch (status) {
    case abi::kPdfLoadFailed: return PdfTextFailure::Load;
    case abi::kPdfTooLarge: return PdfTextFailure::TooLarge;
    case abi::kPdfPagesTooDeep: return PdfTextFailure::PagesTooDeep;
    case abi::kPdfTooManyPages: return PdfTextFailure::TooManyPages;
    default: return PdfTextFailure::Text;
  }
}

// A document a reader stopped at one of its bounds; the others are files
// that do not open, as any damaged file.
void log_bound(std::string_view stage, const char* why) {
  log_event(LogLevel::Warn, kLogTarget,
            {{"message", "an attachment was not read: it is past a bound of its reader"}, {"stage", stage},
             {"error", why}});
}

// Hands the failure back unchanged, so a return statement can wrap it. Other variants pass without
// a log line.
ZipReadFailure logged(std::string_view stage, ZipReadFailure f) {
  if (f == ZipReadFailure::TooManyEntries) log_bound(stage, zip_read_failure_message(f));
  return f;
}

PdfTextFailure logged(std::string_view stage, PdfTextFailure f) {
  if (f == PdfTextFailure::TooLarge || f == PdfTextFailure::PagesTooDeep || f == PdfTextFailure::TooManyPages)
    log_bound(stage, pdf_text_failure_message(f));
  return f;
}

// Borrowed pointers to the two callbacks of read_pdf_page_images, bundled because the C call
// carries just one context pointer.
struct ImageCalls {
  const std::function<void(const PdfPageImage&)>* image;
  const std::function<bool()>* page_done;
};

void take_image(void* context, int kind, uint32_t width, uint32_t height, const unsigned char* bytes,
                std::size_t size) {
  const auto* calls = static_cast<ImageCalls*>(context);
  // A kind that is neither Jpeg nor Grey is taken as Rgb. The bytes are viewed, not copied, so the
  // callback must copy what it wants to keep.
  PdfPageImage img{kind == abi::kImageJpeg  ? PdfPageImage::Kind::Jpeg
                   : kind == abi::kImageGrey ? PdfPageImage::Kind::Grey
                                             : PdfPageImage::Kind::Rgb,
                   width, height, ByteView(bytes, size)};
  (*calls->image)(img);
}

int page_finished(void* context) { return (*static_cast<ImageCalls*>(context)->page_done)() ? 1 : 0; }

}  // namespace

// The switch has no default, which lets a compiler warn about a variant without a sentence; the
// return after it serves values outside the enum.
const char* zip_read_failure_message(ZipReadFailure f) {
  switch (f) {
    case ZipReadFailure::Open: return "The archive could not be opened.";
    case ZipReadFailure::NoEntry: return "The archive lacks a part the document needs.";
    case ZipReadFailure::Read: return "A part of the archive could not be read.";
    case ZipReadFailure::TooManyEntries: return "The archive lists more entries than the reader allows.";
  }
  return "The archive could not be opened.";
}

const char* pdf_text_failure_message(PdfTextFailure f) {
  switch (f) {
    case PdfTextFailure::Load: return "The PDF file could not be loaded.";
    case PdfTextFailure::Text: return "The text of the PDF file could not be read.";
    case PdfTextFailure::TooLarge: return "The PDF file would take more work to read than the reader allows.";
    case PdfTextFailure::PagesTooDeep: return "The pages of the PDF file are nested deeper than the reader allows.";
    case PdfTextFailure::TooManyPages: return "The PDF file has more pages than the reader allows.";
  }
  return "The PDF file could not be loaded.";
}

Result<void, PdfTextFailure> read_pdf_page_images(ByteView pdf, size_t max_pages, uint32_t min_side,
                                                  const std::function<void(const PdfPageImage&)>& image,
                                                  const std::function<bool()>& page_done) {
  const Entries& e = entries();
  if (!e.images) return std::unexpected(PdfTextFailure::Load);
  // Lives on this stack frame, as do the references it points at, so it is valid until the module
  // call returns.
  ImageCalls calls{&image, &page_done};
  const int status = e.images(pdf.data(), pdf.size(), max_pages, min_side, take_image, page_finished, &calls);
  if (status != abi::kPdfOk) return std::unexpected(logged("pdf_images", pdf_failure(status)));
  return {};
}

Result<std::vector<Result<std::string, ZipReadFailure>>, ZipReadFailure> read_zip_entries(
    ByteView zip, const std::vector<std::string>& names, size_t cap) {
  const Entries& e = entries();
  if (!e.zip) return std::unexpected(ZipReadFailure::Open);
  std::vector<const char*> c_names;
  // The pointers refer to the strings in `names`, which must stay unchanged until the call below
  // has returned.
  for (const std::string& n : names) c_names.push_back(n.c_str());
  std::vector<std::string> read(names.size());
  // Starting from a failed status means that an entry the module does not report on counts as
  // unread, not as an empty success.
  std::vector<int> statuses(names.size(), abi::kZipReadFailed);
  // Two levels of outcome: the return value speaks for the archive, `statuses` for each name.
  const int opened = e.zip(zip.data(), zip.size(), c_names.data(), c_names.size(), cap, append_entry, statuses.data(),
                           &read);
  if (opened != abi::kZipOk) return std::unexpected(logged("zip", zip_failure(opened)));
  std::vector<Result<std::string, ZipReadFailure>> out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Results keep the order of `names`: statuses of kZipOk and kZipNoEntry for two names give the
    // first text, then a NoEntry failure.
    if (statuses[i] == abi::kZipOk) {
      out.emplace_back(std::move(read[i]));
    } else {
      // A failed entry may have delivered some bytes already; they are wiped before the string is
      // freed, and the caller gets only the failure.
      secure_wipe(read[i].data(), read[i].size());
      out.emplace_back(std::unexpected(zip_failure(statuses[i])));
    }
  }
  return out;
}

Result<std::string, PdfTextFailure> read_pdf_text(ByteView pdf, size_t cap) {
  const Entries& e = entries();
  if (!e.pdf) return std::unexpected(PdfTextFailure::Load);
  std::string out;
  const int status = e.pdf(pdf.data(), pdf.size(), cap, append, &out);
  if (status == abi::kPdfOk) return out;
  // Text gathered before the failure is wiped and not returned, so a caller gets a complete answer
  // or an error.
  secure_wipe(out.data(), out.size());
  return std::unexpected(logged("pdf_text", pdf_failure(status)));
}

}  // namespace zuvo::attachments
