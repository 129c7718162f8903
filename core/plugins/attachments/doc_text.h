// The document module's readers, opened on first use from the program's
// folder and kept open for the life of the process. A module that does not
// open reads every archive as unopenable and every PDF as unloadable, and is
// logged once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

// TooManyEntries: the archive's directory lists more entries than are read.
enum class ZipReadFailure : uint8_t { Open, NoEntry, Read, TooManyEntries };
// At most `cap` decompressed bytes of each entry named exactly as one of
// `names`, the archive opened once: Open or TooManyEntries when it does not
// open, else one result a name, in order.
Result<std::vector<Result<std::string, ZipReadFailure>>, ZipReadFailure> read_zip_entries(
    ByteView zip, const std::vector<std::string>& names, size_t cap);

// TooLarge: a page, or the document, would take more to read than the
// module's bounds allow (see its entry). PagesTooDeep and TooManyPages: the
// page tree is nested deeper, or names more pages, than is read.
enum class PdfTextFailure : uint8_t { Load, Text, TooLarge, PagesTooDeep, TooManyPages };

// The display text of each variant (a sentence; no payload, no newline).
// A failure past a bound is also logged with it when the reader meets it.
const char* zip_read_failure_message(ZipReadFailure f);
const char* pdf_text_failure_message(PdfTextFailure f);
// The text layer of the pages in page order, pages apart by a line feed,
// read until the text passes `cap` bytes.
Result<std::string, PdfTextFailure> read_pdf_text(ByteView pdf, size_t cap);

struct PdfPageImage {
  enum class Kind : uint8_t { Jpeg, Grey, Rgb } kind;
  uint32_t width = 0, height = 0;
  ByteView bytes;  // valid during the call only
};
// The page images OCR may read of the first `max_pages` pages (see the
// module's entry); `page_done` after each page answers whether to stop.
// TooLarge once the document's images would inflate past their bound: the
// images handed over before stay handed over.
Result<void, PdfTextFailure> read_pdf_page_images(ByteView pdf, size_t max_pages, uint32_t min_side,
                                                  const std::function<void(const PdfPageImage&)>& image,
                                                  const std::function<bool()>& page_done);

}  // namespace zuvo::attachments
