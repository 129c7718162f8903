// The GL renderer the web view's page processes get where no display is
// named: Mesa picks the first GPU it can open, else its software rasterizer.
// Used before the toolkit or WebKit open a display of their own: it opens
// and closes the same shared display they would.
#pragma once

#include <optional>
#include <string>

namespace zuvo::desktop {

// WebKit's switch to painting pages on the CPU, read from the environment
// a page process starts with.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The renderer's GL_RENDERER string; none when EGL offers no display
// without a window system or no context on it.
std::optional<std::string> default_gl_renderer();

}  // namespace zuvo::desktop
