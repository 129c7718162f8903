// The shell's side of the core's hooks for the desktop services: the
// personal dictionary is hydrated after an unlock and dropped at a lock.
// The other operations do nothing yet.
#pragma once

#include <memory>

#include "core/hooks.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

std::shared_ptr<Hooks> make_service_hooks(App& app);

}  // namespace zuvo::desktop
