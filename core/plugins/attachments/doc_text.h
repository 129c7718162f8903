// The document module's two readers, opened on first use from the program's
// folder and kept open for the life of the process. A module that does not
// open reads every archive as unopenable and every PDF as unloadable, and is
// logged once.
#pragma once

#include <string>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

enum class ZipReadFailure : uint8_t { Open, NoEntry, Read };
// At most `cap` decompressed bytes of the entry named exactly `name`.
Result<std::string, ZipReadFailure> read_zip_entry(ByteView zip, const std::string& name, size_t cap);

enum class PdfTextFailure : uint8_t { Load, Text };
// The text layer of every page in page order, pages apart by a line feed.
Result<std::string, PdfTextFailure> read_pdf_text(ByteView pdf);

}  // namespace zuvo::attachments
