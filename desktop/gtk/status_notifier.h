// A tray icon as a StatusNotifierItem on the session bus, for panels that
// host such items through org.kde.StatusNotifierWatcher: the host's left
// click (Activate) reaches the icon's handler and its tooltip is ours.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/window_layer.h"

namespace zuvo::desktop {

class StatusNotifierItem {
 public:
  // Null when there is no session bus, no watcher owns its name or the
  // watcher refuses the item: the caller falls back to another tray. Call
  // on the thread that runs the default main context.
  // `picture`, when given, is the icon's image (`icon` may then be empty).
  static std::unique_ptr<StatusNotifierItem> create(const std::string& id, const std::string& icon,
                                                    const std::optional<WindowIcon>& picture,
                                                    const std::string& tooltip, bool visible,
                                                    WindowLayer::TrayHandler handler);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_visible(bool visible);
  void set_tooltip(const std::string& tooltip);

 private:
  StatusNotifierItem() = default;
  bool register_with_watcher();
  void emit(const char* signal, GVariant* args);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self);

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint watcher_signal_ = 0;
  std::string service_, id_, icon_, tooltip_;
  // The picture as the protocol carries it: ARGB, 32 bits a pixel, in
  // network byte order; none when the item has only a name.
  int pixmap_width_ = 0, pixmap_height_ = 0;
  std::vector<uint8_t> pixmap_;
  bool visible_ = true;
  bool name_owned_ = false;
  WindowLayer::TrayHandler handler_;
};

}  // namespace zuvo::desktop
