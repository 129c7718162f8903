// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/services/window_hooks.h"

#include "desktop/services/detached_windows.h"
#include "desktop/services/screen_capture.h"

namespace zuvo::desktop {

void ShellHooks::close_detached_windows() { zuvo::desktop::close_detached_windows(app_); }

// The preference after an unlock or a change, and true on a lock.
void ShellHooks::apply_capture_protection(bool protect, std::string_view reason) {
  apply_screen_capture_protection_all(app_, protect, reason);
}

}  // namespace zuvo::desktop
