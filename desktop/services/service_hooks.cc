#include "desktop/services/service_hooks.h"

#include "desktop/shell/desktop_hooks.h"

namespace zuvo::desktop {

// The desktop hooks answer for the services themselves (dictionary
// hydration and reset, capture protection, detached windows at a lock).
std::shared_ptr<Hooks> make_service_hooks(App& app) { return std::make_shared<DesktopHooks>(app); }

}  // namespace zuvo::desktop
