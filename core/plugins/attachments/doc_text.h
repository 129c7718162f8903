// The document module's two readers, opened on first use from the program's
// folder and kept open for the life of the process. A module that does not
// open reads every archive as unopenable and every PDF as unloadable, and is
// logged once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

enum class ZipReadFailure : uint8_t { Open, NoEntry, Read };
// At most `cap` decompressed bytes of the entry named exactly `name`.
Result<std::string, ZipReadFailure> read_zip_entry(ByteView zip, const std::string& name, size_t cap);

// TooLarge: a page, or the document, would take more to read than the
// module's bounds allow (see its entry).
enum class PdfTextFailure : uint8_t { Load, Text, TooLarge };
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
Result<void, PdfTextFailure> read_pdf_page_images(ByteView pdf, size_t max_pages, uint32_t min_side,
                                                  const std::function<void(const PdfPageImage&)>& image,
                                                  const std::function<bool()>& page_done);

}  // namespace zuvo::attachments
