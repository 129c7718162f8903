// Content types recognised from the leading bytes of a content (never from
// a name), and the file-name extensions that go with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"

namespace zuvo::attachments {

inline constexpr std::string_view kFallbackContentType = "application/octet-stream";

// One of "image/png", "image/jpeg", "image/gif", "image/webp", "audio/wav",
// "application/pdf", "video/mp4", "video/webm", "image/svg+xml", or none.
std::optional<std::string_view> sniff_content_type(ByteView content);
bool sniff_svg(ByteView content);
bool is_raster_image_type(std::string_view content_type);
// Without the dot; "bin" for every type outside the table (case-sensitive).
std::string_view extension_for_content_type(std::string_view content_type);
std::string default_attachment_filename(std::string_view content_type);
std::string replace_extension_for_content_type(std::string_view filename, std::string_view content_type);

}  // namespace zuvo::attachments
