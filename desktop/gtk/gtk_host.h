// The windowed host on GTK 3 and WebKitGTK 4.1: windows with web views, the
// "app" asset scheme, the "ipc" command channel and the "attachment" scheme.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// Runs the windowed program; answers the process exit status.
int run_gtk_host(std::vector<std::string> args);

}  // namespace zuvo::desktop
