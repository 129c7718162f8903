/*
 * Publishes a tray icon as a D-Bus object and keeps it known to the panel's watcher. create()
 * exports the object, claims a bus name and only then registers that name, because a panel may
 * read the properties as soon as it hears of the item. From then on panels call in through
 * on_method and on_property, which reach the item by a raw pointer, while the setters change the
 * stored state and then emit a signal about it. The destructor undoes whichever of these steps
 * succeeded.
 */
#include "desktop/gtk/status_notifier.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

namespace zuvo::desktop {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Bounds each blocking call made with it, so a peer that does not answer holds up the calling
// thread for two seconds at most.
constexpr int kCallTimeoutMs = 2000;

// GDBus checks incoming calls and property reads against this description, so a member handled in
// on_method or on_property must also be listed here to be reachable.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The XML is parsed once and the node kept for the life of the process. The lookup returns a
// pointer into that node without a reference of its own, so callers must not release it.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// Asks the bus daemon rather than the watcher, so the question does not start a watcher that is
// not running. A failed or timed-out call counts as no watcher.
bool watcher_present(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The bus name the protocol asks of an item: one per item and process.
bool own_name(GDBusConnection* bus, const std::string& name) {
  // With do-not-queue the bus refuses at once when the name is taken, instead of leaving the item
  // waiting behind the owner. Only the answer 1 means that the name is held.
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, nullptr);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == kPrimaryOwner;
}

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(const std::string& id, const std::string& icon,
                                                               const std::optional<WindowIcon>& picture,
                                                               const std::string& tooltip, bool visible,
                                                               WindowLayer::TrayHandler handler) {
  GDBusInterfaceInfo* info = item_interface();
  if (!info) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  if (!watcher_present(bus)) {
    g_object_unref(bus);
    return nullptr;
  }
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem);
  // The item owns the bus reference from here on, so the later early returns need no cleanup of
  // their own: the destructor does it. That is why each handle below goes into its field as soon
  // as it is obtained.
  item->bus_ = bus;
  item->id_ = id;
  item->icon_ = icon;
  item->tooltip_ = tooltip;
  item->visible_ = visible;
  // A picture whose byte count does not fit its size is left out and the item is still made. A 22
  // by 22 icon needs 22 * 22 * 4 = 1936 bytes; the product is computed in size_t.
  if (picture && picture->width > 0 && picture->height > 0 &&
      picture->rgba.size() == size_t{picture->width} * picture->height * 4) {
    item->pixmap_width_ = static_cast<int>(picture->width);
    item->pixmap_height_ = static_cast<int>(picture->height);
    item->pixmap_.resize(picture->rgba.size());
    // Moves alpha to the front of each pixel: RGBA bytes 10 20 30 FF become FF 10 20 30. Writing
    // single bytes gives network order whatever the machine's own byte order is.
    for (size_t i = 0; i < picture->rgba.size(); i += 4) {
      item->pixmap_[i] = picture->rgba[i + 3];
      item->pixmap_[i + 1] = picture->rgba[i];
      item->pixmap_[i + 2] = picture->rgba[i + 1];
      item->pixmap_[i + 3] = picture->rgba[i + 2];
    }
  }
  item->handler_ = std::move(handler);
  // Counts up for the whole process, so a new item does not reuse the name of one already
  // destroyed. In process 4211 the first item is "org.kde.StatusNotifierItem-4211-1".
  static std::atomic<unsigned> serial{0};
  item->service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method, &StatusNotifierItem::on_property,
                                              nullptr, {}};
  // GDBus keeps the plain pointer and takes no ownership. The item must stay at this address until
  // the destructor unregisters the object.
  item->object_ = g_dbus_connection_register_object(bus, kItemPath, info, &vtable, item.get(), nullptr, nullptr);
  if (item->object_ == 0 || !(item->name_owned_ = own_name(bus, item->service_)) || !item->register_with_watcher())
    return nullptr;
  // A watcher that starts again (a panel restarted) has forgotten the item.
  item->watcher_signal_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kWatcher,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer self) {
        // The three strings are borrowed from `args` and need no freeing. An empty new owner means
        // that the watcher has left the bus, when there is nobody to register with.
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(args, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (new_owner && *new_owner) static_cast<StatusNotifierItem*>(self)->register_with_watcher();
      },
      item.get(), nullptr);
  return item;
}

// create() may give up half way, so each step is undone only if its field says it was done. The
// callbacks that hold a pointer to this item are removed here; the name is given back without
// waiting for a reply.
StatusNotifierItem::~StatusNotifierItem() {
  if (!bus_) return;
  if (watcher_signal_) g_dbus_connection_signal_unsubscribe(bus_, watcher_signal_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (name_owned_)
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  g_object_unref(bus_);
}

// Called by create(), which treats false as failure, and again when a watcher appears, where the
// result is ignored. It blocks the calling thread while it waits for the reply.
bool StatusNotifierItem::register_with_watcher() {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                                g_variant_new("(s)", service_.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  // A watcher too slow to answer in time may still take the item: an icon
  // made another way beside it would show twice. Only a refusal, or no
  // watcher at all, counts as not registered.
  const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&error);
  return timed_out;
}

// The null destination broadcasts the signal. The call consumes a floating `args`, so callers pass
// a freshly made variant, or null for a signal without arguments.
void StatusNotifierItem::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
}

// Hiding leaves the item registered and only reports it as "Passive", which panels take as a
// request not to show it. Setting the same value again sends nothing.
void StatusNotifierItem::set_visible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

// The signal does not carry the text: a panel reads the ToolTip property again, so the field has
// to change before the signal goes out.
void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
  if (tooltip_ == tooltip) return;
  tooltip_ = tooltip;
  emit("NewToolTip", nullptr);
}

void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  using E = WindowLayer::TrayEvent;
  std::optional<E> event;
  const std::string m = method;
  // Activate is the host's primary click, a released left button.
  if (m == "Activate") event = E{E::Kind::Click, E::Button::Left, E::ButtonState::Up};
  else if (m == "SecondaryActivate") event = E{E::Kind::Click, E::Button::Middle, E::ButtonState::Up};
  else if (m == "ContextMenu") event = E{E::Kind::Click, E::Button::Right, E::ButtonState::Up};
  // The reply goes out before the handler runs, so the panel does not wait for whatever the
  // handler does. Scroll is answered too, though it produces no event. This call consumes the
  // invocation, which must not be used afterwards.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (event && item->handler_) item->handler_(*event);
}

// Returns a floating variant that GDBus takes over, or null with `error` set; GDBus expects one or
// the other.
GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                          GError** error, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(item->id_.c_str());
  if (p == "Title") return g_variant_new_string("Zuvo");
  if (p == "Status") return g_variant_new_string(item->visible_ ? "Active" : "Passive");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(item->icon_.c_str());
  if (p == "IconPixmap") {
    // With no child to infer it from, the element type has to be given for an empty array.
    if (item->pixmap_.empty()) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // The pixel bytes are copied into the variant, so the reply does not depend on the item's
    // buffer. The "@" in the next format inserts this variant as it is and takes over its floating
    // reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item->pixmap_.data(), item->pixmap_.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", item->pixmap_width_, item->pixmap_height_, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }
  if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         item->tooltip_.c_str(), "");
  // False tells panels that a left click should call Activate and not just open a menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace zuvo::desktop
