// The windows role of the desktop Hooks: the detached windows, capture
// protection and the clipper pairings shown to the browser side.
#include "desktop/shell/hooks/desktop_hooks.h"

#include "desktop/services/detached_windows.h"
#include "desktop/services/screen_capture.h"

namespace zuvo::desktop {

void DesktopHooks::close_detached_windows() {
  if (auto fn = slot(&WindowHookSlots::close_detached_windows)) return fn();
  zuvo::desktop::close_detached_windows(app_);
}

void DesktopHooks::apply_capture_protection(bool protect, std::string_view reason) {
  if (auto fn = slot(&WindowHookSlots::apply_capture_protection)) return fn(protect, reason);
  apply_screen_capture_protection_all(app_, protect, reason);
}

void DesktopHooks::load_clipper_pairings(const std::vector<PairedExtension>& entries) {
  if (auto fn = slot(&WindowHookSlots::load_clipper_pairings)) fn(entries);
}

}  // namespace zuvo::desktop
