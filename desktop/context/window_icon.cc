/*
 * Turns PNG bytes into RGBA pixels and back through libpng's simplified API, and returns an error
 * text when libpng fails. Both directions hold an icon to 1 to 1024 pixels a side. Decoding reads
 * the header, checks the size and then reads the pixels; encoding measures the output first and
 * then writes it. The default icon goes through the decoder, and a failure there becomes a logged
 * warning and an empty value, so the context build can go on.
 */
#include "desktop/context/window_icon.h"

#include <png.h>

#include "core/log.h"

namespace zuvo::desktop {
namespace {

// An icon is small; a resource that claims more is not one.
constexpr std::uint32_t kMaxIconSide = 1024;

}  // namespace

Result<WindowIcon, std::string> decode_window_icon(std::span<const std::uint8_t> png) {
  if (png.empty()) return std::unexpected(std::string("the resource is empty"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string why = image.message[0] ? image.message : "not a PNG image";
    png_image_free(&image);
    return std::unexpected(why);
  }
  // Checked before the buffer is sized, so a header's claim cannot ask for more than 1024 * 1024 *
  // 4 = 4194304 bytes.
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
    png_image_free(&image);
    return std::unexpected("an icon of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " pixels");
  }
  // Makes libpng convert whatever the file holds to 8-bit RGBA. It must come before
  // PNG_IMAGE_SIZE, which computes from the format.
  image.format = PNG_FORMAT_RGBA;
  WindowIcon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    std::string why = image.message[0] ? image.message : "the image data do not decode";
    png_image_free(&image);
    return std::unexpected(why);
  }
  return icon;
}

Result<std::vector<std::uint8_t>, std::string> encode_window_icon(const WindowIcon& icon) {
  // A 32x32 icon needs exactly 4096 bytes; libpng gets a bare pointer and would read past the end
  // of a shorter buffer.
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxIconSide || icon.height > kMaxIconSide ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return std::unexpected(std::string("the pixels do not make an icon"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = icon.width;
  image.height = icon.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, icon.rgba.data(), 0, nullptr)) {
    std::string why = image.message[0] ? image.message : "the pixels do not encode";
    png_image_free(&image);
    return std::unexpected(why);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, icon.rgba.data(), 0, nullptr)) {
    std::string why = image.message[0] ? image.message : "the pixels do not encode";
    png_image_free(&image);
    return std::unexpected(why);
  }
  out.resize(size);
  return out;
}

std::optional<WindowIcon> load_default_window_icon(std::span<const std::uint8_t> png) {
  auto icon = decode_window_icon(png);
  if (icon) return std::move(*icon);
  const std::string message = "failed to load the default window icon from the application icon resource: " + icon.error();
  log_event(LogLevel::Warn, "zuvo_desktop_lib", {{"message", message}});
  return std::nullopt;
}

}  // namespace zuvo::desktop
