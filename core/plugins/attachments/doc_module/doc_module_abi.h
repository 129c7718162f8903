// The entries of the document module ("zuvo_doc_text.so", in the program's
// own folder). The module carries the ZIP and PDF libraries, so a start of
// the program never loads them; extraction opens it on its first office or
// PDF file. The program and the module are built apart: the values are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvo::attachments::doc_module {

inline constexpr const char* kDocModuleFile = "zuvo_doc_text.so";
inline constexpr const char* kZipEntriesName = "zuvo_doc_zip_entries";
inline constexpr const char* kPdfTextName = "zuvo_doc_pdf_text";
inline constexpr const char* kPdfImagesName = "zuvo_doc_pdf_images";

using Deliver = void (*)(void* context, const char* bytes, std::size_t size);

// An archive that lists more entries than the module reads (its
// directory's count, read before the ZIP library builds its table of names)
// answers kZipTooManyEntries.
enum ZipStatus : int { kZipOk = 0, kZipOpenFailed = 1, kZipNoEntry = 2, kZipReadFailed = 3, kZipTooManyEntries = 4 };
using DeliverEntry = void (*)(void* context, std::size_t entry, const char* bytes, std::size_t size);
// Opens the archive `zip` once and reads each of the `count` entries named
// exactly `names[i]` (NUL-terminated) in turn: at most `cap` decompressed
// bytes of it handed to `deliver` with its index, chunk by chunk, and its
// status put in `statuses[i]`, before it returns. Answers kZipOk once the
// archive opened; kZipOpenFailed or kZipTooManyEntries, with nothing read,
// when it does not.
using ZipEntriesFn = int (*)(const unsigned char* zip, std::size_t zip_size, const char* const* names,
                             std::size_t count, std::size_t cap, DeliverEntry deliver, int* statuses,
                             void* context);

// Both readers walk the page tree before the PDF library does: a tree
// nested deeper, or naming more pages, than the module reads answers
// kPdfPagesTooDeep or kPdfTooManyPages, and one that holds a node twice
// (a loop) kPdfLoadFailed.
enum PdfStatus : int {
  kPdfOk = 0,
  kPdfLoadFailed = 1,
  kPdfTextFailed = 2,
  kPdfTooLarge = 3,
  kPdfPagesTooDeep = 4,
  kPdfTooManyPages = 5,
};
// Hands the UTF-8 text of the pages, in page order, to `deliver` (one call a
// page, a line feed between pages), and stops after the page that takes the
// text handed over past `cap` bytes; nothing is printed. A page whose drawing
// would run more content, show more strings or text, draw more names, make
// more fonts, read more of their files or nest more forms than fixed bounds
// allow (counted before the page is read, each form as often as it is
// drawn) gives no text; the page that takes the pages' content together past
// the document's bound, and every later one, is not read. A document whose
// font files decode to too much answers kPdfTooLarge.
using PdfTextFn = int (*)(const unsigned char* pdf, std::size_t pdf_size, std::size_t cap, Deliver deliver,
                          void* context);

// The page images of a scanned PDF (qpdf), for OCR: of the first `max_pages`
// pages in order, each image whose smaller side is at least `min_side`,
// handed over as the raw bytes of a JPEG ("DCTDecode" among its filters) or
// as 8-bit grey or RGB pixels (a sole "FlateDecode", inflated once and no
// further than its pixels need); every other image, and a page whose images cannot be listed,
// is skipped. After each page `page_done` answers whether to stop. Each
// inflated image is counted against a bound of the document's decoded image
// bytes before it is inflated; the image that would pass it is not, and the
// call answers kPdfTooLarge, the images handed over before it kept.
enum ImageKind : int { kImageJpeg = 0, kImageGrey = 1, kImageRgb = 2 };
using DeliverImage = void (*)(void* context, int kind, uint32_t width, uint32_t height, const unsigned char* bytes,
                              std::size_t size);
using PageDone = int (*)(void* context);
using PdfImagesFn = int (*)(const unsigned char* pdf, std::size_t pdf_size, std::size_t max_pages, uint32_t min_side,
                            DeliverImage deliver, PageDone page_done, void* context);

}  // namespace zuvo::attachments::doc_module
