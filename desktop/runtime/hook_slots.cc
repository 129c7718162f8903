// The application's hook slots.
#include "desktop/runtime/hook_slots.h"

namespace zuvo::desktop {

std::shared_ptr<DesktopHookSlots> hook_slots(App& app) {
  if (auto s = app.state<DesktopHookSlots>()) return s;
  app.manage(std::make_shared<DesktopHookSlots>());  // a concurrent first registration wins
  return app.state<DesktopHookSlots>();
}

}  // namespace zuvo::desktop
