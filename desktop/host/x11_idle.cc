// The display idle time through the X screen-saver extension.
#include "desktop/host/x11_idle.h"

#if ZUVO_HAVE_XSS
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace zuvo::desktop {

#if ZUVO_HAVE_XSS
// Opens a private X connection, keeps it for the monitor's lifetime and asks the screen-saver
// extension over it for the idle time. open() builds a monitor only once both the display and the
// extension have answered, so idle_ms() and the destructor can count on a non-null display.
// Without ZUVO_HAVE_XSS, open() yields null.
std::unique_ptr<X11IdleMonitor> X11IdleMonitor::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::unique_ptr<X11IdleMonitor>(new X11IdleMonitor(display));
}

X11IdleMonitor::~X11IdleMonitor() { XCloseDisplay(static_cast<Display*>(display_)); }

std::optional<uint64_t> X11IdleMonitor::idle_ms() {
  auto* display = static_cast<Display*>(display_);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<uint64_t> idle;
  // A zero status leaves `idle` empty, so a failed query is not mistaken for 0 ms, which would
  // mean input just now.
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = info->idle;
  XFree(info);
  return idle;
}
#else
std::unique_ptr<X11IdleMonitor> X11IdleMonitor::open(const std::string&) { return nullptr; }
X11IdleMonitor::~X11IdleMonitor() = default;
std::optional<uint64_t> X11IdleMonitor::idle_ms() { return std::nullopt; }
#endif

}  // namespace zuvo::desktop
