// Content types recognised from leading bytes, and their file-name extensions.
#include "core/plugins/attachments/sniff.h"

#include <algorithm>
#include <cstring>

#include "protocol/ascii.h"

namespace zuvo::attachments {
namespace {

// Recognises a content type from fixed signatures near the start of the bytes and maps types to
// file-name extensions. The signature tests run in order and the first match wins, with the looser
// SVG text search left to the end. The helper here checks the length before it compares, so short
// content simply fails to match. The file-name functions share one extension table, whose fallback
// is "bin".
bool starts(ByteView c, size_t at, std::string_view s) {
  return c.size() >= at + s.size() && std::memcmp(c.data() + at, s.data(), s.size()) == 0;
}

}  // namespace

bool sniff_svg(ByteView c) {
  size_t i = 0;
  if (c.size() >= 3 && c[0] == 0xEF && c[1] == 0xBB && c[2] == 0xBF) i = 3;
  while (i < c.size() && (c[i] == 0x09 || c[i] == 0x0A || c[i] == 0x0C || c[i] == 0x0D || c[i] == 0x20)) ++i;
  if (i >= c.size() || c[i] != '<') return false;
  // Only 1024 bytes from the first '<' are searched, so a prolog or comment may come before the
  // root element, but an "<svg" further in is missed. Lower-casing the window makes "<SVG" match
  // too.
  const size_t n = std::min<size_t>(c.size() - i, 1024);
  const std::string window = ascii_lower(std::string_view(reinterpret_cast<const char*>(c.data() + i), n));
  return window.find("<svg") != std::string::npos;
}

std::optional<std::string_view> sniff_content_type(ByteView c) {
  static constexpr uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const size_t n = c.size();
  if (n >= 8 && std::memcmp(c.data(), kPng, 8) == 0) return "image/png";
  if (n >= 3 && c[0] == 0xFF && c[1] == 0xD8 && c[2] == 0xFF) return "image/jpeg";
  if (starts(c, 0, "GIF87a") || starts(c, 0, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 are left out of the comparison, since RIFF keeps a length there; the form name at
  // offset 8 tells WebP from WAVE.
  if (n >= 12 && starts(c, 0, "RIFF") && starts(c, 8, "WEBP")) return "image/webp";
  if (n >= 12 && starts(c, 0, "RIFF") && starts(c, 8, "WAVE")) return "audio/wav";
  if (starts(c, 0, "%PDF-")) return "application/pdf";
  if (n >= 12 && starts(c, 4, "ftyp")) {
    // Only the brand at offset 8 is looked at; a file with another one there falls through to the
    // tests below.
    for (std::string_view brand : {"isom", "mp41", "mp42", "avc1", "iso2", "M4V ", "dash"})
      if (starts(c, 8, brand)) return "video/mp4";
  }
  if (n >= 7 && c[0] == 0x1A && c[1] == 0x45 && c[2] == 0xDF && c[3] == 0xA3) {
    static constexpr uint8_t kDocType[7] = {0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'};
    const size_t limit = std::min<size_t>(n, 1024);
    // The four leading bytes alone do not decide: the "webm" pattern must lie wholly within the
    // first 1024 bytes.
    for (size_t i = 0; i + 7 <= limit; ++i)
      if (std::memcmp(c.data() + i, kDocType, 7) == 0) return "video/webm";
  }
  if (sniff_svg(c)) return "image/svg+xml";
  return std::nullopt;
}

bool is_raster_image_type(std::string_view t) { return t == "image/png" || t == "image/jpeg" || t == "image/webp"; }

std::string_view extension_for_content_type(std::string_view t) {
  if (t == "image/png") return "png";
  if (t == "image/jpeg") return "jpg";
  if (t == "image/gif") return "gif";
  if (t == "image/webp") return "webp";
  if (t == "image/svg+xml") return "svg";
  if (t == "application/pdf") return "pdf";
  return "bin";
}

std::string default_attachment_filename(std::string_view t) {
  return "attachment." + std::string(extension_for_content_type(t));
}

std::string replace_extension_for_content_type(std::string_view name, std::string_view t) {
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" as image/png becomes "a.tar.png". A leading dot does
  // not start an extension, so ".hidden" becomes ".hidden.png".
  std::string_view stem = (dot != std::string_view::npos && dot != 0) ? name.substr(0, dot) : name;
  return std::string(stem) + "." + std::string(extension_for_content_type(t));
}

}  // namespace zuvo::attachments
