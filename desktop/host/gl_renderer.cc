#include "desktop/host/gl_renderer.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zuvo::desktop {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Hardware drivers built with LLVM name it too ("AMD Radeon ... LLVM 15"),
  // so the rasterizers are matched by their own names only.
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace zuvo::desktop
