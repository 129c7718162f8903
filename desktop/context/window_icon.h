// The default window icon: the application icon resource (zuvo-mark.svg,
// rendered to a PNG at the standard icon size when the program is built)
// read into RGBA pixels once, by the context build. The window host hands it
// to every window that has no icon of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace zuvo::desktop {

// The icon size the windowing system would ask for; X11 has no metric, so
// the fallback of 32 pixels.
inline constexpr std::uint32_t kStandardIconSize = 32;

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
  bool operator==(const WindowIcon&) const = default;
};

// The PNG bytes of the application icon resource.
std::span<const std::uint8_t> app_icon_resource();

// Decodes a PNG into RGBA pixels; the error says why not.
Result<WindowIcon, std::string> decode_window_icon(std::span<const std::uint8_t> png);

// Encodes RGBA pixels as a PNG, for a reader that takes an image file.
Result<std::vector<std::uint8_t>, std::string> encode_window_icon(const WindowIcon& icon);

// The icon of `png`, or none with the warning logged (the build goes on
// without one).
std::optional<WindowIcon> load_default_window_icon(std::span<const std::uint8_t> png = app_icon_resource());

}  // namespace zuvo::desktop
