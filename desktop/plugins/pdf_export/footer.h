// The footer of an exported PDF: the note's title at the left and "n / N" at
// the right of every page, in 9 pt Helvetica (not embedded), stamped into the
// document the web view printed. The stamping itself runs in the stamper
// module "zuvo_pdf_stamper.so" (built from stamper/, the libqpdf half),
// opened beside the program by the first export that stamps, so libqpdf and
// the TLS libraries it brings stay out of the program's start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/plugins/pdf_export/stamper/footer_text.h"
#include "desktop/plugins/pdf_export/stamper/stamper_abi.h"
#include "protocol/result.h"

namespace zuvo::desktop::pdf_export {

// Unavailable: the stamper module is missing or is not one this program can
// call.
enum class FooterStampError { Parse, NoPages, PageGeometry, Malformed, Save, Unavailable };
std::string_view footer_stamp_error_name(FooterStampError e);

Result<std::vector<std::uint8_t>, FooterStampError> stamp_footer(const std::vector<std::uint8_t>& pdf,
                                                                 std::string_view title);

// The module's entry from the file at `path`, or why there is none (the
// loader's words). The program opens "zuvo_pdf_stamper.so" beside itself,
// once; tests open other files.
Result<StamperEntry, std::string> open_stamper(const std::filesystem::path& path);

// UTF-8 text as WinAnsi bytes ("?" for what the encoding lacks).
std::string encode_win_ansi(std::string_view utf8);

}  // namespace zuvo::desktop::pdf_export
