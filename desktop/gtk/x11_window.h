// The X window behind a GTK window, kept apart so that Xlib's macros
// (None, Status, True...) never reach the host's own sources.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace zuvo::desktop {

// The X id of `widget`'s window; nullopt when it is not realised or the
// display is not X (Wayland).
std::optional<unsigned long> x11_window_id(GtkWidget* widget);

}  // namespace zuvo::desktop
