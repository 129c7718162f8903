// The meeting's tray icon in the real window, with the test as the desktop's
// tray host: its own session bus, a status-notifier watcher the icon
// registers with, its tooltip read and its left click (Activate) sent; and
// on a bus with no watcher, the indicator library's icon and its picture.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/context/window_icon.h"
#include "desktop/headless_driver.h"
#include "desktop/recording/recording_support.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;
namespace rt = zuvo::recording_test;
using Clock = std::chrono::steady_clock;

// A session bus of the test's own.
class SessionBus {
 public:
  // Any socket left from an earlier daemon is removed first, because the wait below and ready()
  // take the mere presence of the file as the sign that this daemon listens.
  explicit SessionBus(const fs::path& dir) : socket_(dir / "session.bus") {
    fs::remove(socket_);
    address_ = "unix:path=" + socket_.string();
    const std::string listen = "--address=" + address_;
    pid_ = fork();
    if (pid_ == 0) {
      // A session of its own keeps terminal signals meant for the test's process group, such as
      // Ctrl-C, away from the daemon; the destructor ends it instead.
      setsid();
      // With --nofork the daemon stays the process that fork() returned, so pid_ is the one to
      // signal and to wait for.
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit leaves without running the exit handlers and buffered
      // output the child copied from the test process.
      _exit(127);
    }
    // The wait gives up after 10 seconds without an error; the caller learns of it from ready(),
    // which looks for the socket again.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(socket_) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~SessionBus() {
    // A failed fork leaves -1 here, and kill(-1, ...) would signal every process the user may
    // signal, so only a real child is ended. waitpid then reaps it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return fs::exists(socket_); }
  const std::string& address() const { return address_; }

 private:
  fs::path socket_;
  std::string address_;
  pid_t pid_ = -1;
};

// Opens a private connection, not GLib's shared one, so each caller has its own unique name on the
// bus. The MESSAGE_BUS flag makes GLib send the Hello that obtains that name. Answers null on
// failure; otherwise the caller owns the reference and must unref it.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// GLib checks incoming calls against this description before they reach the Watcher's handlers, so
// on_method sees only the two methods with one string each, and on_property only the three names
// listed.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

// The minimal watcher a tray host runs: it owns its name and keeps the
// items that register, on a thread of its own.
class Watcher {
 public:
  // Returns once the thread has either taken the watcher's name or failed to. `started` is a local
  // of the constructor that the thread holds by reference: 0 means undecided, 1 running, -1
  // failed. The thread must not touch it after setting it, as the constructor may have returned by
  // then.
  explicit Watcher(const std::string& address) {
    std::atomic<int> started{0};
    thread_ = std::thread([this, address, &started] {
      GMainContext* context = g_main_context_new();
      // Object callbacks are delivered to the context that is the thread's default when the object
      // is registered. Pushing this one first makes on_method and on_property run in this thread's
      // loop.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GDBusConnection* bus = connect(address);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      bool ok = bus && node;
      guint object = 0;
      if (ok) {
        static const GDBusInterfaceVTable vtable = {&Watcher::on_method, &Watcher::on_property, nullptr, {}};
        // The object is registered before the name is requested, so a program that sees the name
        // appear finds the object already there.
        object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
        // Flag 4 is D-Bus's "do not queue": if another connection owns the name, the request fails
        // at once instead of waiting in line. Answer 1 means this connection is now the primary
        // owner; a missing reply leaves `answer` at 0, which counts as failure.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 answer = 0;
        if (reply) {
          g_variant_get(reply, "(u)", &answer);
          g_variant_unref(reply);
        }
        ok = object != 0 && answer == 1;
      }
      // This releases the constructor, so the name and the object must both be settled by now.
      // Calls that arrive before the loop runs wait in the context and are handled when it starts.
      started = ok ? 1 : -1;
      if (ok) g_main_loop_run(loop_);
      if (object) g_dbus_connection_unregister_object(bus, object);
      if (node) g_dbus_node_info_unref(node);
      if (bus) g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = started == 1;
  }
  ~Watcher() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_main_loop_quit(loop_);
    // The callbacks use mutex_ and items_ through the raw `self` pointer, so the thread has to end
    // before the members are destroyed.
    thread_.join();
  }
  bool ready() const { return ready_; }
  // Each registration as (sender's unique name, the service it gave).
  std::vector<std::pair<std::string, std::string>> items() {
    // Registrations arrive on the watcher's thread while the test polls from its own, so the
    // caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" lends a pointer into `args` without copying; emplace_back makes the string that
      // outlives the call. A repeated registration is appended again, so the list can hold
      // duplicates.
      g_variant_get(args, "(&s)", &service);
      std::lock_guard lock(w->mutex_);
      w->items_.emplace_back(sender, service);
    }
    // Both methods get an empty reply, also the host registration, which is otherwise ignored.
    // Without a reply the caller would wait until its own timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    const std::string p = name;
    // Claims a host is present although no RegisterStatusNotifierHost call is needed for it, so an
    // item that asks is told that its icon can be shown.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, the third property of the description. It
    // lists the services as given, without their senders.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mutex_);
    for (const auto& [sender, service] : w->items_) g_variant_builder_add(&b, "s", service.c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  // Set by the watcher's thread and read by the destructor in another thread, hence atomic.
  std::atomic<GMainLoop*> loop_{nullptr};
  bool ready_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// What the host asks of a registered item, over its own connection.
class ItemClient {
 public:
  // `service` is the bus name the calls go to. The default path is the one for items that
  // registered with a bus name; the indicator library's item sits elsewhere and needs its path
  // given.
  ItemClient(const std::string& address, std::string service, std::string path = "/StatusNotifierItem")
      : bus_(connect(address)), service_(std::move(service)), path_(std::move(path)) {}
  ~ItemClient() {
    if (bus_) g_object_unref(bus_);
  }
  // Nothing means the item did not answer. A value that is not a string gives an empty string, so
  // an empty result does not by itself prove that the property was an empty string.
  std::optional<std::string> string_property(const char* name) {
    GVariant* v = property(name);
    if (!v) return std::nullopt;
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    return out;
  }
  // The tooltip's title.
  std::optional<std::string> tooltip() {
    GVariant* v = property("ToolTip");
    if (!v) return std::nullopt;
    std::optional<std::string> out;
    // The tooltip is a tuple of icon name, pixmaps, title and text, so the title is child 2. The
    // type is checked first because taking a child of another shape would be a GLib error.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      GVariant* title = g_variant_get_child_value(v, 2);
      out = g_variant_get_string(title, nullptr);
      g_variant_unref(title);
    }
    g_variant_unref(v);
    return out;
  }
  // The first image of the icon's pixmap: width, height and ARGB bytes.
  struct Pixmap {
    int width = 0, height = 0;
    std::vector<uint8_t> argb;
  };
  // Nothing is returned both when the item does not answer and when its list of images is empty.
  std::optional<Pixmap> icon_pixmap() {
    GVariant* v = property("IconPixmap");
    if (!v) return std::nullopt;
    std::optional<Pixmap> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)")) && g_variant_n_children(v) > 0) {
      GVariant* first = g_variant_get_child_value(v, 0);
      GVariant* bytes = nullptr;
      Pixmap p;
      // "@ay" hands out a new reference to the byte array, which is why `bytes` needs its own
      // unref beside `first`.
      g_variant_get(first, "(ii@ay)", &p.width, &p.height, &bytes);
      gsize n = 0;
      const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      // `data` points into `bytes`, so the copy has to be made before `bytes` is released.
      p.argb.assign(data, data + n);
      g_variant_unref(bytes);
      g_variant_unref(first);
      out = std::move(p);
    }
    g_variant_unref(v);
    return out;
  }
  // `args` may be a fresh floating variant: the call takes it over, so callers do not unref it. An
  // error reply or 5 seconds without an answer gives false; true says only that the item replied,
  // not that it acted.
  bool call(const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, service_.c_str(), path_.c_str(),
                                                  "org.kde.StatusNotifierItem", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  // Get answers a tuple holding a variant; this unpacks both layers and returns the inner value
  // with a reference the caller must unref. Null stands for any failure, such as an item that has
  // left the bus or lacks the property.
  GVariant* property(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, service_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  GDBusConnection* bus_;
  std::string service_;
  std::string path_;
};

// Asks `probe` every 50 ms until it yields a value or the time is up. The limit is checked only
// between probes, so one that blocks, such as a D-Bus call with its 5 seconds, can run past it. T
// cannot be deduced from a lambda and must be named by the caller.
template <class T>
std::optional<T> poll(const std::function<std::optional<T>()>& probe, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (auto v = probe()) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The seconds a running meeting's tooltip shows ("Meeting session · m:ss").
std::optional<int> elapsed_of(const std::optional<std::string>& t) {
  const std::string head = "Meeting session \u00b7 ";
  if (!t || !t->starts_with(head)) return std::nullopt;
  int minutes = 0, seconds = 0;
  char tail = 0;
  // The count must be exactly 2: a character after the seconds would fill `tail` and make it 3.
  // "2:05" gives 2 * 60 + 5 = 125, while "2:05 left" gives nothing.
  if (std::sscanf(t->c_str() + head.size(), "%d:%2d%c", &minutes, &seconds, &tail) != 2) return std::nullopt;
  return minutes * 60 + seconds;
}

// Three threads work here: one feeds speech, one runs the window and its script, and this one
// plays the tray host. Results are only gathered while they run and are judged after both joins,
// because a failing ASSERT returns at once and destroying a thread that is not joined ends the
// whole test program.
TEST(RecordingWindow, AMeetingIsStoppedByTheTrayHostsLeftClickAndItsIconIsReused) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "dbus-daemon missing";
  auto page = wt::page_vault_with_note("ui-tray", "# Harbour\nminutes");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path work = ht::make_root("ui-tray-feed");
  const fs::path raw = rt::speech_raw(work, "the ferry turns at the breakwater", 16000);
  rt::SoundServer server(page.root, 16000, 1);
  ASSERT_TRUE(server.ready());
  SessionBus bus(work);
  ASSERT_TRUE(bus.ready());
  // The watcher has to own its name before the window starts; without it the icon would go through
  // the indicator library, as in the other test.
  Watcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());

  // The source reads its pipe only while a meeting records, so a feed
  // between the meetings (or after the window has gone) is cut off.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int k = 0; !done; ++k) {
      // The volume steps through 1.0, 0.95, 0.9, 0.85 and 0.8 and then repeats, so neighbouring
      // feeds differ in their bytes and two clips are not stored as one.
      const int status = server.feed_within(raw, 10, 1.0 - 0.05 * (k % 5));
      // 137 is 128 + 9, the status of a feed cut off by the KILL signal, which is expected
      // whenever nothing is recording.
      EXPECT_TRUE(status == 0 || status == 137 || status == 124) << "sox ended with " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  wt::WindowRun run;
  std::thread window([&] {
    // `run` is written in this thread and has no lock, so it may be read only after window.join().
    // The window is given the test's bus address, where the watcher listens.
    run = wt::run_window(page.root, "meeting_tray.js", page.params, wt::shots_dir("meeting-tray"), 240, "", false,
                         bus.address());
  });

  // The first meeting builds the icon, which registers with the watcher.
  auto item = poll<std::pair<std::string, std::string>>(
      [&]() -> std::optional<std::pair<std::string, std::string>> {
        auto items = watcher.items();
        if (items.empty()) return std::nullopt;
        return items.front();
      },
      150);
  std::optional<std::string> id, icon_name, first_tip, later_tip, status_running, status_stopped, status_again;
  std::optional<ItemClient::Pixmap> pixmap;
  bool side_clicks = false, activated = false;
  if (item) {
    ItemClient host(bus.address(), item->second);
    id = host.string_property("Id");
    icon_name = host.string_property("IconName");
    pixmap = host.icon_pixmap();
    status_running = host.string_property("Status");
    auto tooltip_from = [&](int seconds) {
      return poll<std::string>(
          [&]() -> std::optional<std::string> {
            auto t = host.tooltip();
            // An empty optional compares less than any number, so a missing tooltip or one without
            // a clock counts as not there yet.
            return elapsed_of(t) >= seconds ? t : std::nullopt;
          },
          60);
    };
    first_tip = tooltip_from(1);
    // The other buttons ask nothing: the clock keeps counting after them,
    // long enough for speech to reach the clip (silence is not stored).
    side_clicks = host.call("ContextMenu", g_variant_new("(ii)", 10, 10)) &&
                  host.call("SecondaryActivate", g_variant_new("(ii)", 10, 10));
    // If the first tooltip showed 0:01, this waits for 0:07 or later. A meeting stopped by one of
    // the side clicks would not get there, and later_tip would stay empty.
    if (first_tip) later_tip = tooltip_from(*elapsed_of(first_tip) + 6);
    activated = host.call("Activate", g_variant_new("(ii)", 10, 10));
    auto status_is = [&](const std::string& want) {
      return poll<std::string>(
          [&]() -> std::optional<std::string> {
            auto s = host.string_property("Status");
            return s == want ? s : std::nullopt;
          },
          60);
    };
    // Passive must be seen before Active is awaited: the icon was Active in the first meeting too,
    // so asking for Active straight away could match the old state.
    status_stopped = status_is("Passive");
    // The second meeting of the window shows the same icon again.
    status_again = status_is("Active");
  }
  // The feeder outlives the window, so the second meeting has speech as well. Once `done` is set,
  // it ends after its current feed, which the 10-second limit bounds.
  window.join();
  done = true;
  feeder.join();

  ASSERT_TRUE(item) << "no icon registered with the watcher; " << run.probe.dump();
  EXPECT_EQ(id, "meeting-session");
  // The picture is the application's window icon, as ARGB in network order.
  EXPECT_EQ(icon_name, "");
  auto app_icon = zuvo::desktop::decode_window_icon(zuvo::desktop::app_icon_resource());
  ASSERT_TRUE(app_icon);
  ASSERT_TRUE(pixmap) << "the icon has no picture";
  EXPECT_EQ(pixmap->width, int(app_icon->width));
  EXPECT_EQ(pixmap->height, int(app_icon->height));
  std::vector<uint8_t> argb(app_icon->rgba.size());
  // The decoded icon holds R, G, B, A for each pixel and the tray wants A first: 10, 20, 30, 255
  // becomes 255, 10, 20, 30.
  for (size_t i = 0; i + 3 < argb.size(); i += 4) {
    argb[i] = app_icon->rgba[i + 3];
    argb[i + 1] = app_icon->rgba[i];
    argb[i + 2] = app_icon->rgba[i + 1];
    argb[i + 3] = app_icon->rgba[i + 2];
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints this sentence and not every byte of both
  // images.
  EXPECT_TRUE(pixmap->argb == argb) << "the picture differs from the window icon";
  EXPECT_EQ(status_running, "Active");
  ASSERT_TRUE(first_tip) << "the tooltip never showed the elapsed time";
  EXPECT_TRUE(side_clicks);
  EXPECT_TRUE(later_tip) << "the meeting stopped before the left click";
  EXPECT_TRUE(activated);
  EXPECT_EQ(status_stopped, "Passive") << "the icon is hidden once the meeting stops";
  EXPECT_EQ(status_again, "Active");
  // One icon for both meetings: a service registered again (as an item does
  // when it sees the watcher's name change hands) is still the one icon.
  std::set<std::string> services;
  std::string registrations;
  for (const auto& [sender, service] : watcher.items()) {
    registrations += sender + " " + service + "; ";
    // The window's closing probe builds a tray of its own ("smoke"); with the
    // meeting's item on the connection it goes through the indicator library,
    // whose registration lands or not before the program exits.
    if (!service.ends_with("/smoke")) services.insert(service);
  }
  EXPECT_EQ(services.size(), 1u) << "one icon for both meetings: " << registrations;

  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["stopped"], "Meeting.wav");
  EXPECT_EQ(s["status"], "Not recording");
  // json::array keeps a list of one name a list; plain braces around a single value can be read as
  // the value itself.
  EXPECT_EQ(s["listed"], json::array({"Meeting.wav"}));
  EXPECT_EQ(s["second"], "Meeting.wav");
  wt::remove_root(page.root);
  wt::remove_root(work);
}

// The indicator library's item for the icon "meeting-session": it puts
// the item on the bus under its own path, whether or not a watcher hears
// of it. The unique name of the connection that serves it.
constexpr const char* kIndicatorPath = "/org/ayatana/NotificationItem/meeting_session";
// Looks once and gives up; the caller repeats it through poll while the window starts. It tries
// every connection on the bus because the library's item need not own a well-known name.
std::optional<std::string> indicator_service(const std::string& address) {
  GDBusConnection* bus = connect(address);
  if (!bus) return std::nullopt;
  std::optional<std::string> found;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (!found && g_variant_iter_next(it, "&s", &name)) {
      // Names that begin with ':' are the unique ones, one per connection. The others are aliases
      // of connections already in the list, so asking them would only repeat the question.
      if (name[0] != ':') continue;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, name, kIndicatorPath, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
          1000, nullptr, nullptr);
      // Most connections have no object at this path and answer with an error, which ends up here.
      // The limit of 1 second keeps a silent one from holding up the search for long.
      if (!reply) continue;
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
          std::string(g_variant_get_string(value, nullptr)) == "meeting-session")
        found = name;
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return found;
}

TEST(RecordingWindow, WithoutATrayHostTheIndicatorShowsTheWindowIconFromAPrivateFile) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "dbus-daemon missing";
  auto page = wt::page_vault_with_note("ui-tray-fallback", "# Harbour\nminutes");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path work = ht::make_root("ui-tray-fallback-bus");
  // Nothing feeds this source: the test looks at the icon alone, not at a stored clip.
  rt::SoundServer server(page.root, 16000, 1);
  ASSERT_TRUE(server.ready());
  // A session bus on which no watcher owns its name: the icon goes through
  // the indicator library.
  SessionBus bus(work);
  ASSERT_TRUE(bus.ready());
  // Unlike run_window in the other test, this returns while the window is still running, so the
  // icon can be read from this thread without another one.
  auto window = wt::start_window(page.root, "meeting_tray_fallback.js", page.params,
                                 wt::shots_dir("meeting-tray-fallback"), 240, "", false, bus.address());
  auto service = poll<std::string>([&] { return indicator_service(bus.address()); }, 150);
  std::optional<std::string> icon_name, theme_path;
  if (service) {
    // The properties are read before stop_now, since the item disappears from the bus with the
    // program that serves it.
    ItemClient host(bus.address(), *service, kIndicatorPath);
    icon_name = host.string_property("IconName");
    theme_path = host.string_property("IconThemePath");
  }
  const auto run = window.stop_now();
  ASSERT_TRUE(service) << "no indicator item on the bus; " << run.probe.dump() << run.steps_error;

  // The icon is a name in the folder given as the icon-theme path, a
  // private folder of the runtime folder holding the window icon's pixels.
  const fs::path dir = page.root / "run" / "quvant.desktop" / "tray";
  EXPECT_EQ(theme_path, dir.string());
  ASSERT_TRUE(icon_name && !icon_name->empty()) << "the indicator has no picture";
  const fs::path file = dir / (*icon_name + ".png");
  std::error_code ec;
  // With the error code, a missing folder or file does not throw; its permissions then come back
  // as unknown, which cannot equal the expected bits, and the check fails. The folder must be 0700
  // and the file 0600, so no other user can read or replace the picture.
  EXPECT_EQ(fs::status(dir, ec).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file, ec).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string png = rt::read_file(file);
  // The span only refers to the bytes of `png`, which therefore has to stay alive during the
  // decoding.
  auto shown = zuvo::desktop::decode_window_icon(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  auto app_icon = zuvo::desktop::decode_window_icon(zuvo::desktop::app_icon_resource());
  ASSERT_TRUE(app_icon);
  ASSERT_TRUE(shown) << "the picture file does not decode: " << shown.error();
  // Both sides are compared after decoding, so the file may be compressed differently from the
  // resource as long as the picture is the same.
  EXPECT_TRUE(*shown == *app_icon) << "the picture differs from the window icon";
  wt::remove_root(page.root);
  wt::remove_root(work);
}

}  // namespace
