// Whether a GL renderer, as its GL_RENDERER string names it, draws on the
// CPU: Mesa's software rasterizers (llvmpipe, softpipe, the classic swrast),
// alone or under a layered driver that names the one beneath it.
#pragma once

#include <string_view>

namespace zuvo::desktop {

bool is_software_renderer(std::string_view gl_renderer);

}  // namespace zuvo::desktop
