// The one entry point of the PDF stamper module ("zuvo_pdf_stamper.so", in
// the program's own folder). The module carries the PDF library and what it
// links (a TLS library and its own four), so a start of the program never
// loads them; the export opens the module when it first stamps a document.
#pragma once

#include <cstddef>

namespace zuvo::desktop::pdf_export {

inline constexpr const char* kStamperModuleFile = "zuvo_pdf_stamper.so";
inline constexpr const char* kStamperEntryName = "zuvo_pdf_stamp_footer";

// What the entry answers: 0 when `deliver` got the stamped document, else
// why not. The values are fixed: the program and the module are built apart.
enum StamperStatus : int {
  kStamperOk = 0,
  kStamperParse = 1,
  kStamperNoPages = 2,
  kStamperPageGeometry = 3,
  kStamperMalformed = 4,
  kStamperSave = 5,
};

// Stamps `title` (WinAnsi bytes, already trimmed; never empty) at the foot of
// every page of the document `pdf`. The stamped document is handed to
// `deliver` once, before the entry returns; nothing the module allocates
// outlives the call, and no exception leaves it.
using StamperEntry = int (*)(const unsigned char* pdf, std::size_t pdf_size, const char* title,
                             std::size_t title_size,
                             void (*deliver)(void* context, const unsigned char* bytes, std::size_t size),
                             void* context);

}  // namespace zuvo::desktop::pdf_export
