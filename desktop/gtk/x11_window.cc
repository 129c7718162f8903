/*
 * Reads a widget's X id after ruling out a null widget, a missing GDK window and a non-X11 one.
 */
#include "desktop/gtk/x11_window.h"

#include <gdk/gdkx.h>

namespace zuvo::desktop {

std::optional<unsigned long> x11_window_id(GtkWidget* widget) {
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(window));
}

}  // namespace zuvo::desktop
