// The meeting's tray icon ("meeting-session"): built by the first meeting of
// the process, then only shown and hidden; its tooltip counts the meeting's
// time and a released left click emits "meeting:tray-stop" (the interface
// stops the meeting). Callable from any thread; the icon is found by its id.
#pragma once

#include <cstdint>

#include "desktop/host/app.h"

namespace zuvo::desktop {

void meeting_tray_show(App& app);
void meeting_tray_hide(App& app);
void meeting_tray_set_elapsed(App& app, uint64_t seconds);
void meeting_tray_on_click(App& app, const WindowLayer::TrayEvent& event);

}  // namespace zuvo::desktop
