// The entries of the document module ("zuvo_doc_text.so", in the program's
// own folder). The module carries the ZIP and PDF libraries, so a start of
// the program never loads them; extraction opens it on its first office or
// PDF file. The program and the module are built apart: the values are fixed.
#pragma once

#include <cstddef>

namespace zuvo::attachments::doc_module {

inline constexpr const char* kDocModuleFile = "zuvo_doc_text.so";
inline constexpr const char* kZipEntryName = "zuvo_doc_zip_entry";
inline constexpr const char* kPdfTextName = "zuvo_doc_pdf_text";

using Deliver = void (*)(void* context, const char* bytes, std::size_t size);

enum ZipStatus : int { kZipOk = 0, kZipOpenFailed = 1, kZipNoEntry = 2, kZipReadFailed = 3 };
// Hands at most `cap` decompressed bytes of the entry named exactly `name`
// (NUL-terminated) of the archive `zip` to `deliver`, chunk by chunk, before it
// returns.
using ZipEntryFn = int (*)(const unsigned char* zip, std::size_t zip_size, const char* name, std::size_t cap,
                           Deliver deliver, void* context);

enum PdfStatus : int { kPdfOk = 0, kPdfLoadFailed = 1, kPdfTextFailed = 2 };
// Hands the UTF-8 text of every page, in page order, to `deliver` (one call a
// page, a line feed between pages); nothing is printed.
using PdfTextFn = int (*)(const unsigned char* pdf, std::size_t pdf_size, Deliver deliver, void* context);

}  // namespace zuvo::attachments::doc_module
