// The shell's side of the core's hooks, with the desktop services' steps:
// the personal dictionary hydrated after an unlock and dropped at a lock,
// capture protection, detached windows closed at a lock.
#pragma once

#include <memory>

#include "core/hooks.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

std::shared_ptr<Hooks> make_service_hooks(App& app);

}  // namespace zuvo::desktop
