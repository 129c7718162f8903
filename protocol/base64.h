// Base64 in the standard alphabet with "=" padding, as the sync server's
// records, the SCRAM exchange, presence frames, attachment imports and
// release signatures carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"

namespace zuvo {

std::string base64_encode(ByteView bytes);
// Padding required and canonical (the bits it drops are zero); anything
// else gives none.
std::optional<Bytes> base64_decode_strict(std::string_view text);
// Why base64_decode_strict refuses `text`, for a log: "InvalidLength",
// "InvalidPadding", "InvalidByte(offset, byte)" or
// "InvalidLastSymbol(offset, byte)" (byte as a decimal number); empty
// when it decodes.
std::string base64_strict_refusal(std::string_view text);
// As base64_decode_strict once every CR and LF is left out, for text that
// may come wrapped in lines.
std::optional<Bytes> base64_decode_skipping_line_ends(std::string_view text);

}  // namespace zuvo
