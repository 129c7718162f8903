/*
 * Keeps one tray icon for a running meeting: the first show creates it, and later calls hide it,
 * show it again or change its tooltip. A left click on it is sent on as an event.
 */
#include "desktop/shell/features/meeting_tray.h"

#include <string>

#include "core/log.h"
#include "core/plugins/recording/recorder.h"

namespace zuvo::desktop {
namespace {

constexpr const char* kTrayId = "meeting-session";

}  // namespace

void meeting_tray_show(App& app) {
  WindowLayer& w = app.windows();
  if (w.tray_exists(kTrayId)) {
    w.tray_set_visible(kTrayId, true);
    return;
  }
  WindowLayer::TraySpec spec;
  spec.id = kTrayId;
  spec.tooltip = "Meeting session running";
  spec.on_event = [&app](const WindowLayer::TrayEvent& e) { meeting_tray_on_click(app, e); };
  if (!w.tray_create(spec))
    log_event(LogLevel::Warn, "zuvo_desktop_lib::tray", {{"message", "tray creation failed"}, {"stage", "meeting_tray"}});
}

void meeting_tray_hide(App& app) {
  WindowLayer& w = app.windows();
  if (w.tray_exists(kTrayId)) w.tray_set_visible(kTrayId, false);
}

void meeting_tray_set_elapsed(App& app, uint64_t seconds) {
  WindowLayer& w = app.windows();
  // Does not create the icon, so a late tick cannot bring one up.
  if (!w.tray_exists(kTrayId)) return;
  w.tray_set_tooltip(kTrayId, "Meeting session \u00b7 " + recording::format_elapsed(seconds));
}

void meeting_tray_on_click(App& app, const WindowLayer::TrayEvent& event) {
  using E = WindowLayer::TrayEvent;
  // A click can report both press and release. Acting on the release alone sends one stop for one
  // click.
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
    app.emit("meeting:tray-stop", Json(nullptr));
}

}  // namespace zuvo::desktop
