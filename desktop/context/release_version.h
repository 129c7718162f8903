// The release version text every program of one release carries: the
// desktop program's configuration, zuvo_mcp's serverInfo and its release
// gate. Header only, so the programs beside the desktop program take it
// without linking the desktop library.
#pragma once

#include <string_view>

namespace zuvo::desktop {

inline constexpr std::string_view kVersionText = "2026.12.9-nightly.t2153.g5f778dc";

}  // namespace zuvo::desktop
