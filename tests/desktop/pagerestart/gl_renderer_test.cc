// Which GL renderers draw on the CPU, by the names their drivers give.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "desktop/host/gl_renderer.h"

namespace zuvo::desktop {
namespace {

TEST(GlRenderer, TheSoftwareRasterizersAndNoHardwareDriver) {
  const std::pair<std::string, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
      // Hardware drivers that were built with LLVM say so too.
      {"AMD Radeon RX 6800 (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3070/PCIe/SSE2", false},
      {"virgl (AMD Radeon RX 6800)", false},
      {"", false},
  };
  for (const auto& [renderer, software] : cases) EXPECT_EQ(is_software_renderer(renderer), software) << renderer;
}

}  // namespace
}  // namespace zuvo::desktop
