// The windowed host on GTK 3 and WebKitGTK 4.1.
#include "desktop/gtk/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#if ZUVO_HAVE_APPINDICATOR
#include <dlfcn.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <vector>
#include <memory>
#include <set>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/thread_stack.h"
#include "desktop/gtk/software_gl.h"
#include "desktop/gtk/status_notifier.h"
#include "desktop/gtk/x11_window.h"
#include "desktop/host/command_request.h"
#include "desktop/host/gl_renderer.h"
#include "desktop/host/x11_idle.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/single_instance.h"
#include "desktop/runtime/files.h"
#include "protocol/wipe.h"

namespace zuvo::desktop {
namespace {

App* g_app = nullptr;
bool g_exit_requested = false;
void request_exit();
bool page_kept_at_lock();
void end_page_at_lock_on_main(WebKitWebView* view, std::string cause);
#ifdef ZUVO_TEST_HOOKS
// Smoke-test probe output (ZUVO_SMOKE_PROBE); empty when not probing. The
// program exits once the main probe and every side window have reported.
std::string g_probe_path;
int g_side_probes_pending = 0;
bool g_main_probe_done = false;
void watch_side_window(WebKitWebView* view, const std::string& label);
bool closing_in_progress();
// A close of the main window under way ends the program itself once its
// page has saved: the probe does not cut it short (the web view can answer
// the probe's call when the close's own call starts).
void exit_when_probes_done() {
  if (g_main_probe_done && g_side_probes_pending == 0 && !closing_in_progress()) request_exit();
}
#endif

#ifdef ZUVO_TEST_HOOKS
// Test builds only: "ZUVO_TEST_WINDOW_SHOW_FAIL=<label>" makes that window
// refuse to be shown, as one the windowing system will not map.
bool show_refused_by_test(const std::string& label) {
  const char* refused = std::getenv("ZUVO_TEST_WINDOW_SHOW_FAIL");
  return refused && label == refused;
}
#else
bool show_refused_by_test(const std::string&) { return false; }
#endif

#if ZUVO_HAVE_APPINDICATOR
// The status-notifier library, opened when the first tray icon is made:
// most runs make none, and linking it would have every start load it and
// the four libraries it brings.
struct IndicatorLibrary {
  decltype(&::app_indicator_new) make = nullptr;
  decltype(&::app_indicator_new_with_path) make_with_path = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
  decltype(&::app_indicator_set_title) set_title = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
};

template <class F>
bool bind_symbol(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

// Null when the library cannot be opened; then no tray is made.
const IndicatorLibrary* indicator_library() {
  static const std::optional<IndicatorLibrary> library = []() -> std::optional<IndicatorLibrary> {
    void* handle = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "the tray library could not be loaded: %s\n", why ? why : "unknown");
      return std::nullopt;
    }
    IndicatorLibrary lib;
    if (!bind_symbol(handle, "app_indicator_new", lib.make) ||
        !bind_symbol(handle, "app_indicator_new_with_path", lib.make_with_path) ||
        !bind_symbol(handle, "app_indicator_set_menu", lib.set_menu) ||
        !bind_symbol(handle, "app_indicator_set_title", lib.set_title) ||
        !bind_symbol(handle, "app_indicator_set_status", lib.set_status))
      return std::nullopt;
    return lib;
  }();
  return library ? &*library : nullptr;
}

// The library takes a picture only as a file: an icon name looked up in the
// folder given as its icon-theme path. The picture is written there,
// "<runtime folder>/tray/<kTrayPictureName>.png" (folders 0700, the file
// 0600); the folder, or none when it cannot be written.
constexpr const char* kTrayPictureName = "tray-icon";
std::optional<std::filesystem::path> write_tray_picture(const WindowIcon& icon) {
  auto base = single_instance_folder();
  if (!base) return std::nullopt;
  auto png = encode_window_icon(icon);
  if (!png) return std::nullopt;
  const std::filesystem::path dir = *base / "tray";
  if (!create_private_folders(dir)) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
  if (!write_file_atomic_local(dir / (std::string(kTrayPictureName) + ".png"), bytes)) return std::nullopt;
  return dir;
}
#endif

void run_on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  std::promise<void> done;
  auto* job = new std::pair<std::function<void()>, std::promise<void>*>(std::move(fn), &done);
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(p);
        j->first();
        j->second->set_value();
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  done.get_future().wait();
}

void post_to_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      job);
}

// The threads that serve the page's commands and attachments use the
// application; at exit no new one starts and the running ones finish before
// the application goes (a request arriving while the window closes would
// otherwise reach an application already destroyed).
struct WorkerGate {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};
WorkerGate g_workers;

bool enter_worker() {
  std::lock_guard lock(g_workers.mutex);
  if (g_workers.closed) return false;
  ++g_workers.running;
  return true;
}

void leave_worker() {
  {
    std::lock_guard lock(g_workers.mutex);
    --g_workers.running;
  }
  g_workers.idle.notify_all();
}

void pump_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Waits for the running workers; the main loop keeps turning meanwhile, as a
// worker may wait on it.
void close_workers() {
  std::unique_lock lock(g_workers.mutex);
  g_workers.closed = true;
  while (g_workers.running > 0) {
    lock.unlock();
    pump_main_loop();
    lock.lock();
    g_workers.idle.wait_for(lock, std::chrono::milliseconds(10), [] { return g_workers.running == 0; });
  }
}

void request_exit() {
  if (g_exit_requested) return;
  g_exit_requested = true;
  log_event(LogLevel::Info, "zuvo_desktop_lib", "exit requested");
  if (g_app) on_run_event(*g_app, RunEvent::ExitRequested);
  gtk_main_quit();
}

class GtkWindowLayer final : public WindowLayer {
 public:
  struct Entry {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<std::function<void()>> destroyed;
  };

  bool create_window(const WindowSpec& spec) override {
    bool ok = false;
    run_on_main([&] { ok = create_on_main(spec); });
    return ok;
  }
  void set_default_icon(const WindowIcon& icon) override {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) return;
    {
      std::lock_guard lock(mutex_);
      default_icon_ = icon;  // a tray icon without one of its own shows it too
    }
    run_on_main([&] {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    });
  }
  bool has_window(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : windows_) out.push_back(k);
    return out;
  }
  bool show(const std::string& label) override {
    if (show_refused_by_test(label)) return false;
    bool ok = false;
    run_on_main([&] {
      if (auto* e = find(label)) {
        gtk_widget_show_all(e->window);
        ok = true;
      }
    });
    return ok;
  }
  void hide(const std::string& label) override {
    run_on_main([&] {
      if (auto* e = find(label)) gtk_widget_hide(e->window);
    });
  }
  void focus(const std::string& label) override {
    run_on_main([&] {
      if (auto* e = find(label)) gtk_window_present(GTK_WINDOW(e->window));
    });
  }
  void destroy(const std::string& label) override {
    run_on_main([&] {
      if (auto* e = find(label)) gtk_widget_destroy(e->window);
    });
  }
  // GTK speaks logical pixels; the interface speaks physical ones.
  bool set_position(const std::string& label, WindowPosition p) override {
    bool ok = false;
    run_on_main([&] {
      if (auto* e = find(label)) {
        int scale = std::max(1, gtk_widget_get_scale_factor(e->window));
        gtk_window_move(GTK_WINDOW(e->window), p.x / scale, p.y / scale);
        ok = true;
      }
    });
    return ok;
  }
  bool set_size(const std::string& label, WindowSize size) override {
    bool ok = false;
    run_on_main([&] {
      if (auto* e = find(label)) {
        int scale = std::max(1, gtk_widget_get_scale_factor(e->window));
        auto logical = [&](std::uint32_t v) {
          return static_cast<gint>(std::clamp<std::uint64_t>(v / static_cast<unsigned>(scale), 1,
                                                             G_MAXINT));
        };
        gtk_window_resize(GTK_WINDOW(e->window), logical(size.width), logical(size.height));
        ok = true;
      }
    });
    return ok;
  }
  std::optional<WindowPosition> outer_position(const std::string& label) const override {
    auto r = frame(label);
    if (!r) return std::nullopt;
    return WindowPosition{r->x, r->y};
  }
  std::optional<WindowSize> outer_size(const std::string& label) const override {
    auto r = frame(label);
    if (!r) return std::nullopt;
    return WindowSize{static_cast<std::uint32_t>(std::max(0, r->width)),
                      static_cast<std::uint32_t>(std::max(0, r->height))};
  }
  bool unminimize(const std::string& label) override {
    bool ok = false;
    run_on_main([&] {
      if (auto* e = find(label)) {
        gtk_window_deiconify(GTK_WINDOW(e->window));
        ok = true;
      }
    });
    return ok;
  }
  void on_destroyed(const std::string& label, std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end())
      it->second.destroyed.push_back(std::move(handler));
  }
  // No capture exclusion exists on X11 or Wayland.
  bool set_content_protected(const std::string&, bool) override { return false; }
  void deliver_event(const std::string& label, const std::string& name,
                     const std::string& payload_json) override {
    std::string script = "window.__ZUVO_IPC__ && window.__ZUVO_IPC__.event(" +
                         json_text(Json(name)) + "," + payload_json + ");";
    post_to_main([this, label, script] {
      if (auto* e = find(label))
        webkit_web_view_evaluate_javascript(e->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  }
  bool clipboard_write_text(const std::string& text) override {
    run_on_main([&] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
    });
    return true;
  }
  bool clipboard_clear() override {
    // Taking ownership first: clearing only drops contents this program owns.
    run_on_main([&] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, "", 0);
      gtk_clipboard_clear(cb);
    });
    return true;
  }
  std::optional<std::string> clipboard_read_text() override {
    std::optional<std::string> out;
    run_on_main([&] {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      if (t) out = t;
      g_free(t);
    });
    return out;
  }
  bool message_dialog(const std::string& title, const std::string& message) override {
    run_on_main([&] {
      GtkWidget* parent = nullptr;
      if (auto* e = find("main")) parent = e->window;
      GtkWidget* d = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
    });
    return true;
  }
  std::optional<std::string> file_dialog(const FileDialog& options) override {
    std::optional<std::string> out;
    run_on_main([&] {
      GtkWidget* parent = nullptr;
      if (auto* e = find("main")) parent = e->window;
      GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          options.title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
      if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (!options.default_path.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
      for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (name) out = name;
        g_free(name);
      }
      g_object_unref(chooser);
    });
    return out;
  }
  bool tray_create(const TraySpec& spec) override {
    bool ok = false;
    run_on_main([&] { ok = tray_create_on_main(spec); });
    return ok;
  }
  bool tray_exists(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    return trays_.contains(id);
  }
  void tray_set_visible(const std::string& id, bool visible) override {
    run_on_main([&] {
      auto* t = find_tray(id);
      if (!t) return;
      if (t->item) {
        t->item->set_visible(visible);
        return;
      }
#if ZUVO_HAVE_APPINDICATOR
      indicator_library()->set_status(t->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
#else
      (void)visible;
#endif
    });
  }
  void tray_set_tooltip(const std::string& id, const std::string& tooltip) override {
    run_on_main([&] {
      auto* t = find_tray(id);
      if (!t) return;
      if (t->item) {
        t->item->set_tooltip(tooltip);
        return;
      }
#if ZUVO_HAVE_APPINDICATOR
      indicator_library()->set_title(t->indicator, tooltip.c_str());
      gtk_menu_item_set_label(GTK_MENU_ITEM(t->menu_item), tooltip.c_str());
#else
      (void)tooltip;
#endif
    });
  }
  std::optional<WindowInfo> window_info(const std::string& label) const override {
    std::optional<WindowInfo> out;
    run_on_main([&] {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      GtkWindow* w = GTK_WINDOW(it->second.window);
      WindowInfo info;
      if (const char* t = gtk_window_get_title(w)) info.title = t;
      info.visible = gtk_widget_get_visible(it->second.window);
      info.focused = gtk_window_is_active(w);
      info.resizable = gtk_window_get_resizable(w);
      info.decorated = gtk_window_get_decorated(w);
      int scale = gtk_widget_get_scale_factor(it->second.window);
      info.scale_factor = scale;
      int x = 0, y = 0, wd = 0, ht = 0;
      gtk_window_get_position(w, &x, &y);
      gtk_window_get_size(w, &wd, &ht);
      info.x = x * scale;
      info.y = y * scale;
      info.width = wd * scale;
      info.height = ht * scale;
      info.inner_width = gtk_widget_get_allocated_width(GTK_WIDGET(it->second.view)) * scale;
      info.inner_height = gtk_widget_get_allocated_height(GTK_WIDGET(it->second.view)) * scale;
      if (GdkWindow* g = gtk_widget_get_window(it->second.window)) {
        GdkWindowState st = gdk_window_get_state(g);
        info.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
        info.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
        info.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
      }
      out = std::move(info);
    });
    return out;
  }
  bool open_url(const std::string& url) override {
    return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
  }
  bool reveal_path(const std::string& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    return ok;
  }
  void quit() override { post_to_main(request_exit); }
  // WebKit's print operation to GTK's "Print to File" back end. "failed"
  // comes before "finished" when the print goes wrong.
  bool print_to_pdf(const std::string& label, const std::string& path, PrintDone done) override {
    post_to_main([this, label, path, done = std::move(done)]() mutable {
      auto* e = find(label);
      if (!e) {
        done(PrintOutcome::NoWebView);
        return;
      }
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      if (!uri) {
        done(PrintOutcome::Failed);
        return;
      }
      GtkPrintSettings* settings = gtk_print_settings_new();
      gtk_print_settings_set_printer(settings, "Print to File");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
      g_free(uri);
      WebKitPrintOperation* op = webkit_print_operation_new(e->view);
      webkit_print_operation_set_print_settings(op, settings);
      g_object_unref(settings);
      struct Job {
        PrintDone done;
        bool failed = false;
      };
      auto* job = new Job{std::move(done)};
      g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
                         static_cast<Job*>(data)->failed = true;
                       }),
                       job);
      g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer data) {
                         auto* j = static_cast<Job*>(data);
                         j->done(j->failed ? PrintOutcome::Failed : PrintOutcome::Printed);
                         delete j;
                         g_object_unref(o);
                       }),
                       job);
      webkit_print_operation_print(op);
    });
    return true;
  }
  // Posted after the events already on their way to the page, so those go
  // out first; the answers under way are waited for (PageCalls).
  void end_page_at_lock(const std::string& label, std::string_view cause) override {
    post_to_main([this, label, cause = std::string(cause)] {
      if (auto* e = find(label)) end_page_at_lock_on_main(e->view, cause);
    });
  }
  // Only on an X11 display: under Wayland the extension sees X clients' input
  // alone and would call an active user idle.
  std::optional<std::uint64_t> system_idle_ms() override {
    std::lock_guard lock(idle_mutex_);
    if (!idle_opened_) {
      idle_opened_ = true;
      if (x11_display_) idle_ = X11IdleMonitor::open();
    }
    return idle_ ? idle_->idle_ms() : std::nullopt;
  }
  bool x11_display_ = false;  // set on the main thread before the setup hook

  std::string label_of(WebKitWebView* view) const {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : windows_)
      if (v.view == view) return k;
    return {};
  }
  Entry* find(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

 private:
  bool create_on_main(const WindowSpec& spec);
  // The frame rectangle (decorations included) in physical pixels, once realised.
  std::optional<GdkRectangle> frame(const std::string& label) const {
    std::optional<GdkRectangle> out;
    run_on_main([&] {
      auto* e = const_cast<GtkWindowLayer*>(this)->find(label);
      if (!e) return;
      GdkWindow* gdk = gtk_widget_get_window(e->window);
      if (!gdk) return;
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      int scale = std::max(1, gtk_widget_get_scale_factor(e->window));
      out = GdkRectangle{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    });
    return out;
  }

  // Our own status-notifier item where a watcher is on the session bus:
  // the host's left click and tooltip reach it. Otherwise the indicator
  // library, which has no click of its own: a left click opens its menu,
  // whose one entry (the tooltip text) stands for the icon's click.
  struct Tray {
    std::unique_ptr<StatusNotifierItem> item;
#if ZUVO_HAVE_APPINDICATOR
    AppIndicator* indicator = nullptr;
#endif
    GtkWidget* menu = nullptr;
    GtkWidget* menu_item = nullptr;
    TrayHandler handler;
  };
  bool tray_create_on_main(const TraySpec& spec) {
    {
      std::lock_guard lock(mutex_);
      if (spec.id.empty() || trays_.contains(spec.id)) return false;
    }
    // Without an icon of its own, the application's: its pixels, which the
    // status-notifier host is given; no theme holds it under a name.
    const char* icon = spec.icon.c_str();
    std::optional<WindowIcon> picture;
    if (spec.icon.empty()) {
      std::lock_guard lock(mutex_);
      picture = default_icon_;
    }
    if (auto item = StatusNotifierItem::create(spec.id, icon, picture, spec.tooltip, spec.visible, spec.on_event)) {
      auto tray = std::make_unique<Tray>();
      tray->item = std::move(item);
      tray->handler = spec.on_event;
      std::lock_guard lock(mutex_);
      trays_[spec.id] = std::move(tray);
      return true;
    }
#if ZUVO_HAVE_APPINDICATOR
    const IndicatorLibrary* lib = indicator_library();
    if (!lib) return false;
    std::optional<std::filesystem::path> picture_dir;
    if (picture) picture_dir = write_tray_picture(*picture);
    if (picture && !picture_dir)
      log_event(LogLevel::Warn, "zuvo_desktop_lib::tray", "the tray icon's picture could not be written",
                {LogField("stage", "tray_picture")});
    AppIndicator* indicator =
        picture_dir ? lib->make_with_path(spec.id.c_str(), kTrayPictureName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          picture_dir->c_str())
                    : lib->make(spec.id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return false;
    auto tray = std::make_unique<Tray>();
    tray->indicator = indicator;
    tray->handler = spec.on_event;
    tray->menu = gtk_menu_new();
    tray->menu_item = gtk_menu_item_new_with_label(spec.tooltip.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), tray->menu_item);
    gtk_widget_show_all(tray->menu);
    lib->set_menu(indicator, GTK_MENU(tray->menu));
    lib->set_title(indicator, spec.tooltip.c_str());
    lib->set_status(indicator, spec.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    g_signal_connect(tray->menu_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* t = static_cast<Tray*>(data);
                       if (t->handler) t->handler(TrayEvent{});  // a released left click
                     }),
                     tray.get());
    std::lock_guard lock(mutex_);
    trays_[spec.id] = std::move(tray);
    return true;
#else
    (void)icon;
    return false;
#endif
  }
  Tray* find_tray(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
  }

  mutable std::mutex mutex_;
  std::optional<WindowIcon> default_icon_;
  std::map<std::string, Entry> windows_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;
  std::mutex idle_mutex_;
  bool idle_opened_ = false;
  std::unique_ptr<X11IdleMonitor> idle_;
};

GtkWindowLayer* g_layer = nullptr;

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string label = g_layer->label_of(view);
  // New windows are never opened by the view itself.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !g_app ||
      !g_app->allow_navigation(label, uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "zuvo-label"));
  if (g_layer) g_layer->window_focus_gained(label ? label : "");
  return FALSE;
}

#ifdef ZUVO_TEST_HOOKS
// ZUVO_SMOKE_SHOTS=<folder>: smoke steps may ask for a picture of the
// window, window.webkit.messageHandlers.zuvoShot.postMessage("<name>"),
// answered once "<folder>/<name>.png" is written. Names are plain words.
struct SmokeShot {
  std::string path;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

std::string g_shot_folder;

void answer_shot(WebKitScriptMessageReply* reply, JSCContext* context, bool ok) {
  JSCValue* answer = jsc_value_new_boolean(context, ok);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

void on_shot_taken(GObject* source, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<SmokeShot*>(data);
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
  const bool ok = surface && cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
  if (surface) cairo_surface_destroy(surface);
  answer_shot(s->reply, s->context, ok);
  webkit_script_message_reply_unref(s->reply);
  g_object_unref(s->context);
  delete s;
}

gboolean on_shot_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* raw = jsc_value_to_string(value);
  std::string name = raw ? raw : "";
  g_free(raw);
  const bool plain = !name.empty() && name.size() < 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  WebKitWebView* view = nullptr;
  if (auto* main = g_layer->find("main")) view = main->view;
  JSCContext* context = jsc_value_get_context(value);
  if (!plain || !view) {
    answer_shot(reply, context, false);
    return TRUE;
  }
  auto* shot = new SmokeShot{g_shot_folder + "/" + name + ".png", webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(context))};
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_shot_taken, shot);
  return TRUE;
}

// Smoke steps press real keys and buttons through the X server, as a
// person would: zuvoKeys.postMessage(["key", "ctrl+s"]) runs xdotool with
// those words (its "type", "key", "mousemove" and "click" commands only) and
// answers whether it succeeded, once it has ended. ["windowsize", W, H]
// resizes the main window by its X id, as a window manager would; naming
// the window keeps it from depending on which window the manager has made
// active on a loaded display.
struct SmokeKeys {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean on_keys_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  std::vector<std::string> words;
  if (jsc_value_is_array(value)) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const int n = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int i = 0; i < n && i < 16; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
      gchar* text = jsc_value_to_string(item);
      words.emplace_back(text ? text : "");
      g_free(text);
      g_object_unref(item);
    }
  }
  static const std::set<std::string> kCommands = {"type", "key", "mousemove", "click", "windowsize"};
  if (words.empty() || !kCommands.contains(words[0])) {
    answer_shot(reply, context, false);
    return TRUE;
  }
  if (words[0] == "windowsize") {
    auto* main = g_layer->find("main");
    const auto xid = main ? x11_window_id(main->window) : std::nullopt;
    if (words.size() != 3 || !xid) {
      answer_shot(reply, context, false);
      return TRUE;
    }
    words.insert(words.begin() + 1, std::to_string(*xid));
  }
  std::vector<char*> argv{const_cast<char*>("xdotool")};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  GError* err = nullptr;
  GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &err);
  if (!child) {
    if (err) g_error_free(err);
    answer_shot(reply, context, false);
    return TRUE;
  }
  auto* keys = new SmokeKeys{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  g_subprocess_wait_check_async(
      child, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* k = static_cast<SmokeKeys*>(data);
        const bool ok = g_subprocess_wait_check_finish(G_SUBPROCESS(source), res, nullptr);
        answer_shot(k->reply, k->context, ok);
        webkit_script_message_reply_unref(k->reply);
        g_object_unref(k->context);
        g_object_unref(source);
        delete k;
      },
      keys);
  return TRUE;
}

gboolean on_smoke_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  if (jsc_value_is_array(value)) return on_keys_request(ucm, value, reply, data);
  return on_shot_request(ucm, value, reply, data);
}

void register_smoke_shots(WebKitUserContentManager* ucm) {
  const char* dir = std::getenv("ZUVO_SMOKE_SHOTS");
  if (!dir || !*dir) return;
  g_shot_folder = dir;
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zuvoShot", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zuvoKeys", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received", G_CALLBACK(on_smoke_message), nullptr);
}
#endif

// Before a window closes, its page saves what was typed: the close waits
// for the page's answer, or for kCloseWaitSeconds when it gives none.
constexpr const char* kBeforeClose = "if (window.__ZUVO_BEFORE_CLOSE__) await window.__ZUVO_BEFORE_CLOSE__(); return true;";
constexpr guint kCloseWaitSeconds = 5;
std::set<std::string> g_closing;
#ifdef ZUVO_TEST_HOOKS
bool closing_in_progress() { return g_closing.contains("main"); }
#endif

void finish_close(const std::string& label) {
  if (!g_closing.erase(label)) return;
  if (label == "main") {
    request_exit();
    return;
  }
  if (auto* e = g_layer->find(label)) gtk_widget_destroy(e->window);
}

// Starts closing the window `label` as its user would; false when it has no
// page to ask, so it may close at once.
bool begin_close(const std::string& label) {
  auto* entry = g_layer->find(label);
  if (!entry || !entry->view) {
    if (label == "main") request_exit();
    return false;
  }
  if (!g_closing.insert(label).second) return true;  // already waiting for its page
  webkit_web_view_call_async_javascript_function(
      entry->view, kBeforeClose, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> l(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) g_object_unref(value);
        if (error) {
          log_event(LogLevel::Warn, "zuvo_desktop_lib", std::string("the page did not answer the close: ") + error->message);
          g_error_free(error);
        } else {
          log_event(LogLevel::Info, "zuvo_desktop_lib", "the page saved before the close");
        }
        finish_close(*l);
      },
      new std::string(label));
  g_timeout_add_seconds(
      kCloseWaitSeconds,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::string> l(static_cast<std::string*>(data));
        finish_close(*l);
        return G_SOURCE_REMOVE;
      },
      new std::string(label));
  return true;
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  const char* raw = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "zuvo-label"));
  if (!raw) return FALSE;
  return begin_close(raw) ? TRUE : FALSE;
}

// A page whose process ended (a crash, the system's memory pressure, a
// kill) leaves its window blank for good: the window loads the page again.
// The core kept the vault's session, which the new page asks for at its
// start; only text the old page had not saved is gone. The new page finds
// kRestartedMark set, and says so on its status line; the mark goes once
// that page has loaded, so a later load says nothing.
constexpr const char* kRestartedMark = "window.__ZUVO_PAGE_RESTARTED__ = true;";
constexpr const char* kRestartedScriptKey = "zuvo-restarted-script";
constexpr const char* kRestartsKey = "zuvo-restarts";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
  }
  return "unknown";
}

int page_restarts(WebKitWebView* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kRestartsKey));
}

// A lock that leaves no vault open ends the page's process: the page keeps
// what it showed (the notes' text, what was typed) in its engine's memory
// until that memory goes, and only the end of the process takes it away for
// sure. The window then loads the page in a fresh process, which shows the
// vault screen as at a start and finds the lock's cause in
// window.__ZUVO_LOCKED_BY__ (the page that would have said why is gone); the
// page saved what was typed before it asked for the lock.
constexpr const char* kEndedForLockKey = "zuvo-ended-for-lock";
constexpr const char* kFreshPagesKey = "zuvo-fresh-pages";
constexpr const char* kLockCauseScriptKey = "zuvo-lock-cause-script";
constexpr const char* kPageCallsKey = "zuvo-page-calls";

int fresh_pages(WebKitWebView* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kFreshPagesKey));
}

// The page's commands under way, main thread only. A lock's end of the page
// waits for the answers of those asked before it (the lock's own among
// them), so they go out first; one asked later does not hold it up, nor
// one that takes long (a model's download) for more than a few seconds.
constexpr guint kAnswerWaitSeconds = 5;
struct PageCalls {
  std::uint64_t last = 0;
  std::set<std::uint64_t> open;
  std::optional<std::uint64_t> end_after;  // the end waits for these and earlier
  std::string cause;
  guint deadline = 0;  // the timer that ends the page without the answers
};

PageCalls& page_calls(WebKitWebView* view) {
  auto* calls = static_cast<PageCalls*>(g_object_get_data(G_OBJECT(view), kPageCallsKey));
  if (!calls) {
    calls = new PageCalls;
    g_object_set_data_full(G_OBJECT(view), kPageCallsKey, calls,
                           [](gpointer p) { delete static_cast<PageCalls*>(p); });
  }
  return *calls;
}

std::uint64_t page_call_started(WebKitWebView* view) {
  PageCalls& calls = page_calls(view);
  calls.open.insert(++calls.last);
  return calls.last;
}

// Smoke steps run in the page and go on after a lock, so a test build with
// steps keeps the page's process there (the idle lock, which hid the
// window, loads the page again in it, as before); a test of the lock itself
// asks for the fresh process with ZUVO_SMOKE_FRESH_PAGE_AT_LOCK.
bool page_kept_at_lock() {
#ifdef ZUVO_TEST_HOOKS
  return std::getenv("ZUVO_SMOKE_STEPS") && !std::getenv("ZUVO_SMOKE_FRESH_PAGE_AT_LOCK");
#else
  return false;
#endif
}

void end_page_process(WebKitWebView* view, const std::string& cause) {
  if (g_exit_requested) return;
  g_object_set_data(G_OBJECT(view), kEndedForLockKey, GINT_TO_POINTER(1));
  const std::string mark = "window.__ZUVO_LOCKED_BY__ = " + json_text(Json(cause)) + ";";
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (auto* old = static_cast<WebKitUserScript*>(g_object_get_data(G_OBJECT(view), kLockCauseScriptKey)))
    webkit_user_content_manager_remove_script(content, old);
  WebKitUserScript* script = webkit_user_script_new(mark.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  g_object_set_data_full(G_OBJECT(view), kLockCauseScriptKey, script,
                         [](gpointer p) { webkit_user_script_unref(static_cast<WebKitUserScript*>(p)); });
  webkit_web_view_terminate_web_process(view);
}

void end_waiting_page(WebKitWebView* view) {
  PageCalls& calls = page_calls(view);
  calls.end_after.reset();
  if (calls.deadline) g_source_remove(std::exchange(calls.deadline, 0u));
  end_page_process(view, std::exchange(calls.cause, {}));
}

void end_page_at_lock_on_main(WebKitWebView* view, std::string cause) {
  // What the main loop's earlier turns left below this one (the answers it
  // handed to the page, what it drew).
  discard_stack_below_caller();
  if (page_kept_at_lock()) {
    if (cause == "idle") webkit_web_view_reload(view);
    return;
  }
  PageCalls& calls = page_calls(view);
  calls.cause = std::move(cause);
  if (calls.open.empty()) return end_waiting_page(view);
  calls.end_after = *calls.open.rbegin();
  if (calls.deadline) return;
  calls.deadline = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kAnswerWaitSeconds,
      [](gpointer data) -> gboolean {
        auto* v = static_cast<WebKitWebView*>(data);
        PageCalls& c = page_calls(v);
        c.deadline = 0;
        if (c.end_after) end_waiting_page(v);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
}

// After the call's answer has gone out: the end a lock left waiting for it.
void page_call_answered(WebKitWebView* view, std::uint64_t call) {
  PageCalls& calls = page_calls(view);
  calls.open.erase(call);
  if (calls.end_after && (calls.open.empty() || *calls.open.begin() > *calls.end_after)) end_waiting_page(view);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const std::string label = g_layer->label_of(view);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && g_object_get_data(G_OBJECT(view), kEndedForLockKey)) {
    g_object_set_data(G_OBJECT(view), kEndedForLockKey, nullptr);
    if (g_exit_requested || g_closing.contains(label)) return;
    log_event(LogLevel::Info, "zuvo_desktop_lib", "the vault locked: the page starts in a fresh process",
              {LogField("window", label)});
    g_object_set_data(G_OBJECT(view), kFreshPagesKey, GINT_TO_POINTER(fresh_pages(view) + 1));
    webkit_web_view_load_uri(view, static_cast<const char*>(g_object_get_data(G_OBJECT(view), "zuvo-first-uri")));
    return;
  }
  // A window on its way out ends as it would have: its close does not wait
  // for a page that is gone (the call to it has failed).
  const bool closing = g_exit_requested || g_closing.contains(label);
  log_event(LogLevel::Warn, "zuvo_desktop_lib",
            closing ? "the page's process ended while its window closed" : "the page's process ended; loading it again",
            {LogField("window", label), LogField("reason", termination_reason(reason))});
  if (closing) return;
  if (!g_object_get_data(G_OBJECT(view), kRestartedScriptKey)) {
    WebKitUserScript* mark = webkit_user_script_new(kRestartedMark, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), mark);
    g_object_set_data_full(G_OBJECT(view), kRestartedScriptKey, mark,
                           [](gpointer p) { webkit_user_script_unref(static_cast<WebKitUserScript*>(p)); });
  }
  g_object_set_data(G_OBJECT(view), kRestartsKey, GINT_TO_POINTER(page_restarts(view) + 1));
  // The page it showed, or the one it was loading when it ended.
  const char* uri = webkit_web_view_get_uri(view);
  const char* first = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "zuvo-first-uri"));
  webkit_web_view_load_uri(view, uri && *uri ? uri : first);
}

// The marks hold for the start they were set for alone.
void on_page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  for (const char* key : {kRestartedScriptKey, kLockCauseScriptKey})
    if (auto* mark = static_cast<WebKitUserScript*>(g_object_get_data(G_OBJECT(view), key))) {
      webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), mark);
      g_object_set_data(G_OBJECT(view), key, nullptr);
    }
}

// Ctrl-C in the terminal, a kill, or the terminal going away take the way
// out of closing the main window: its page saves what was typed and the
// workspace is kept. A second signal ends the program at once.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
guint g_stop_sources[std::size(kStopSignals)] = {};

gboolean on_stop_signal(gpointer data) {
  const int signal_number = GPOINTER_TO_INT(data);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] != signal_number && g_stop_sources[i]) g_source_remove(g_stop_sources[i]);
    g_stop_sources[i] = 0;
    std::signal(kStopSignals[i], SIG_DFL);
  }
  log_event(LogLevel::Info, "zuvo_desktop_lib", "stop signal: closing as the window would");
  begin_close("main");
  return G_SOURCE_REMOVE;
}

bool GtkWindowLayer::create_on_main(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return false;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(spec.width),
                              static_cast<gint>(spec.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(spec.min_width);
  hints.min_height = static_cast<gint>(spec.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!spec.init_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
#ifdef ZUVO_TEST_HOOKS
  if (spec.label == "main") register_smoke_shots(ucm);
#endif
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_object_unref(ucm);
  g_object_set_data_full(G_OBJECT(window), "zuvo-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_page_load_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  std::string label = spec.label;
  g_signal_connect_data(
      window, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* l = static_cast<std::string*>(data);
        std::vector<std::function<void()>> handlers;
        {
          std::lock_guard lock(g_layer->mutex_);
          if (auto it = g_layer->windows_.find(*l); it != g_layer->windows_.end()) {
            handlers = std::move(it->second.destroyed);
            g_layer->windows_.erase(it);
          }
        }
        for (auto& h : handlers) h();
      }),
      new std::string(label), [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
      GConnectFlags(0));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
#ifdef ZUVO_TEST_HOOKS
  if (!g_probe_path.empty() && spec.label != "main") watch_side_window(view, spec.label);
#endif
  {
    std::lock_guard lock(mutex_);
    windows_[spec.label] = {window, view, {}};
  }
  std::string uri = std::string(kAssetOrigin) + "/" + spec.url;
  g_object_set_data_full(G_OBJECT(view), "zuvo-first-uri", g_strdup(uri.c_str()), g_free);
  webkit_web_view_load_uri(view, uri.c_str());
  if (spec.visible) gtk_widget_show_all(window);
  return true;
}

SoupMessageHeaders* response_headers() {
  return soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& mime,
            const std::string& body, SoupMessageHeaders* headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  auto served = g_app->context().assets.serve(path, g_app->context().config.csp);
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  SoupMessageHeaders* headers = response_headers();
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  finish(request, 200, served->mime, served->body, headers);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The command's answer as text: the serializer (whose buffer keeps the
// last text it escaped) is built in storage wiped when it is done, and so is
// every buffer the text outgrows on its way.
std::string answer_text(const Json& answer) {
  const SecretBytes dumped = dump_json_secret(answer);
  return std::string(reinterpret_cast<const char*>(dumped.data()), dumped.size());
}

// One command on a thread of its own, which drops its stack after it: the
// C library keeps an ended thread's stack, with what the command left in
// it, for the next thread.
template <typename Headers>
[[gnu::noinline]] void run_command(WebKitURISchemeRequest* request, InvokeRequest invoke, bool bad_body,
                                   Headers headers_with_cors, std::uint64_t call) {
  CommandResult result = bad_body ? CommandResult(std::unexpected(Json("invalid command arguments")))
                                  : g_app->invoke(invoke);
  leave_worker();
  std::string text = answer_text(result ? *result : result.error());
  int status = result ? 200 : 400;
  // Like the body, the arguments and the answer may carry passwords, PINs
  // or recovery words: none outlives the call in the clear.
  wipe_json(invoke.args);
  wipe_json(result ? *result : result.error());
  post_to_main([request, text = std::move(text), status, headers_with_cors, call]() mutable {
    finish(request, status, "application/json", text, headers_with_cors());
    explicit_bzero(text.data(), text.capacity());
    if (call)
      if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) page_call_answered(view, call);
    g_object_unref(request);
  });
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = in_headers ? soup_message_headers_get_one(in_headers, "Origin") : nullptr;
  std::string allow_origin(kAssetOrigin);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Called again when the answer is posted, after this function returned:
  // it holds its own copy of the origin.
  auto headers_with_cors = [allow_origin] {
    SoupMessageHeaders* h = response_headers();
    soup_message_headers_append(h, "Access-Control-Allow-Origin", allow_origin.c_str());
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "Content-Type");
    return h;
  };
  if (method && std::string(method) == "OPTIONS") {
    finish(request, 204, "text/plain", "", headers_with_cors());
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label = view ? g_layer->label_of(view) : std::string();
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  std::string page_uri = page ? page : "";
  InvokeRequest invoke;
  invoke.identifier = percent_decode(std::string(webkit_uri_scheme_request_get_path(request)).substr(1));
  invoke.window = label;
  // Only pages served from the embedded assets are local.
  bool local = origin_header && std::string(origin_header) == kAssetOrigin &&
               page_uri.starts_with(std::string(kAssetOrigin) + "/");
  if (!local) invoke.origin = {OriginKind::Remote, page_uri};
  std::string body;
  char buf_scratch[65536];
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    gssize n;
    while ((n = g_input_stream_read(stream, buf_scratch, sizeof buf_scratch, nullptr, nullptr)) > 0 &&
           body.size() <= kCommandRequestMaxBytes)
      body.append(buf_scratch, static_cast<std::size_t>(n));
    g_object_unref(stream);
  }
  bool bad_body = false;
  if (!body.empty()) {
    auto args = decode_command_json(body);
    bad_body = !args;
    if (args) {
      invoke.args = std::move(*args);
      invoke.repeated_key_args = args_with_repeated_keys(body, false);
      invoke.repeated_args = args_named_twice(body, false);
    }
  }
  // The body may carry passwords or phrases.
  explicit_bzero(body.data(), body.size());
  explicit_bzero(buf_scratch, sizeof buf_scratch);
  if (!enter_worker()) {
    finish(request, 503, "application/json", json_text(Json("the program is closing")), headers_with_cors());
    return;
  }
  g_object_ref(request);
  const std::uint64_t call = view ? page_call_started(view) : 0;
  std::thread([request, invoke = std::move(invoke), bad_body, headers_with_cors, call]() mutable {
    run_command(request, std::move(invoke), bad_body, std::move(headers_with_cors), call);
    discard_stack_below_caller();
  }).detach();
}

// Reading and opening the blob, off the main loop, on a thread that drops
// its stack after it.
[[gnu::noinline]] void serve_attachment_off_main(WebKitURISchemeRequest* request, const AttachmentSchemeRequest& in) {
  auto response = std::make_shared<attachments::SchemeResponse>(attachment_scheme_handler(*g_app, in));
  leave_worker();
  post_to_main([request, response] {
    SoupMessageHeaders* headers = response_headers();
    std::string mime = "application/octet-stream";
    for (const auto& [k, v] : response->headers) {
      if (k == "Content-Type") mime = v;
      if (k != "Content-Length") soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    std::string body(response->body.begin(), response->body.end());
    finish(request, response->status, mime, body, headers);
    explicit_bzero(body.data(), body.size());
    explicit_bzero(response->body.data(), response->body.size());
    g_object_unref(request);
  });
}

void serve_attachment(WebKitURISchemeRequest* request, gpointer) {
  AttachmentSchemeRequest in;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  in.webview = view ? g_layer->label_of(view) : std::string();
  in.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* o = soup_message_headers_get_one(h, "Origin")) in.origin = o;
    if (const char* r = soup_message_headers_get_one(h, "Range")) in.range = r;
  }
  if (!enter_worker()) {
    finish(request, 503, "text/plain", "", response_headers());
    return;
  }
  g_object_ref(request);
  std::thread([request, in = std::move(in)] {
    serve_attachment_off_main(request, in);
    discard_stack_below_caller();
  }).detach();
}

#ifdef ZUVO_TEST_HOOKS
// ZUVO_SMOKE_PROBE=<file>: after the main page loads, check it from inside
// and write the findings to <file>, then exit. Used by the smoke tests:
// ZUVO_SMOKE_PROBE_SCRIPT=<file> replaces the probe's script; otherwise
// ZUVO_SMOKE_STEPS may name a file of further steps (the body of an async
// function over the page) whose answer becomes the finding "steps". Every
// other window reports its page globals to "<file>.<label>" once loaded.
constexpr const char* kProbe = R"JS(
for (let i = 0; i < 200 && !window.__ZUVO_IPC__; i++) await new Promise((ok) => setTimeout(ok, 50));
const r = {};
const res = await fetch('/index.html');
r.csp = res.headers.get('Content-Security-Policy');
r.title = document.title;
try { r.invoke = await window.__ZUVO_IPC__.invoke('plugin:diagnostics|diagnostic_log_enabled_get', {}); }
catch (e) { r.invoke_error = e; }
try { await window.__ZUVO_IPC__.invoke('plugin:updater|check', {}); } catch (e) { r.refused = e; }
try { r.window_title = await window.__ZUVO_IPC__.invoke('plugin:window|title', {}); }
catch (e) { r.window_error = e; }
window.__inlineRan = false;
let violation = false;
document.addEventListener('securitypolicyviolation', () => { violation = true; });
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.body.appendChild(s);
await new Promise((ok) => setTimeout(ok, 300));
r.inline_ran = window.__inlineRan;
r.violation = violation;
)JS";
constexpr const char* kProbeEnd = R"JS(
return JSON.stringify(r);
)JS";

std::string probe_script() {
  if (const char* file = std::getenv("ZUVO_SMOKE_PROBE_SCRIPT"); file && *file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string script = kProbe;
  if (const char* steps = std::getenv("ZUVO_SMOKE_STEPS")) {
    std::ifstream in(steps);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    script += "try { r.steps = await (async () => {\n" + body + "\n})(); } catch (e) { r.steps_error = String(e); }\n";
  }
  return script + kProbeEnd;
}

constexpr const char* kSideProbe = R"JS(
// A note's window opens its note after loading: waits, for at most a
// minute, until it shows the note (its title and text), the locked page,
// or a word on its status line (a note it could not open). An empty
// editor has a line before the note is read.
const shown = () => {
  if (document.querySelector('#detached-locked') || document.querySelector('#status')?.textContent) return true;
  const title = document.querySelector('#note-title')?.textContent ?? '';
  const text = [...document.querySelectorAll('#editor .cm-line')].map((l) => l.textContent).join('');
  return title !== '' && title !== 'No note open' && text !== '';
};
for (let i = 0; i < 1200 && !shown(); i++) await new Promise((ok) => setTimeout(ok, 50));
await new Promise((ok) => setTimeout(ok, 300));
return JSON.stringify({detached: window.__ZUVO_DETACHED__ === true,
                       noteId: window.__ZUVO_DETACHED_NOTE_ID__ ?? null,
                       title: document.title,
                       noteTitle: document.querySelector('#note-title')?.textContent ?? null,
                       text: [...document.querySelectorAll('#editor .cm-line')].map((l) => l.textContent).join('\n'),
                       status: document.querySelector('#status')?.textContent ?? '',
                       locked: !!document.querySelector('#vaults-screen, #detached-locked')});
)JS";

struct SideProbe {
  std::string path;
  bool reported = false;
};

void watch_side_window(WebKitWebView* view, const std::string& label) {
  ++g_side_probes_pending;
  g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
        auto* probe = static_cast<SideProbe*>(data);
        if (event != WEBKIT_LOAD_FINISHED || probe->reported) return;
        probe->reported = true;
        webkit_web_view_call_async_javascript_function(
            v, kSideProbe, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer p) {
              JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(source), res, nullptr);
              std::ofstream o(*static_cast<std::string*>(p));
              if (value) {
                gchar* text = jsc_value_to_string(value);
                o << text << "\n";
                g_free(text);
                g_object_unref(value);
              }
              delete static_cast<std::string*>(p);
              --g_side_probes_pending;
              exit_when_probes_done();
            },
            new std::string(probe->path));
      }),
      new SideProbe{g_probe_path + "." + label}, [](gpointer p, GClosure*) { delete static_cast<SideProbe*>(p); },
      GConnectFlags(0));
}

// The icons the window carries on the display (_NET_WM_ICON: width, height,
// then that many ARGB pixels, for each size): their sizes and the pixel at
// (3, height / 2) as [r, g, b, a].
Json window_icon_property(GtkWidget* window) {
  Json out = Json::array();
  GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
  if (!w) return out;
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(w, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                        0, G_MAXINT / 4, FALSE, &type, &format, &length, &data))
    return out;
  if (format == 32) {
    // Format 32 comes as longs, whatever their width.
    const auto* v = reinterpret_cast<const long*>(data);
    const size_t n = static_cast<size_t>(length) / sizeof(long);
    for (size_t i = 0; i + 2 <= n;) {
      const auto width = static_cast<size_t>(v[i]), height = static_cast<size_t>(v[i + 1]);
      if (width == 0 || height == 0 || width * height > n - i - 2) break;
      const auto argb = static_cast<unsigned long>(v[i + 2 + (height / 2) * width + std::min<size_t>(3, width - 1)]);
      out.push_back(Json{{"width", width}, {"height", height},
                         {"pixel", Json::array({(argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff, (argb >> 24) & 0xff})}});
      i += 2 + width * height;
    }
  }
  g_free(data);
  return out;
}

// The main probe's output file and the page starts it has run after: the
// page's restarts and the fresh pages after a lock.
struct MainProbe {
  std::string path;
  int ran_after_starts = -1;
};

int page_starts(WebKitWebView* view) { return page_restarts(view) + fresh_pages(view); }

void main_probe_finished() {
  g_main_probe_done = true;
  exit_when_probes_done();
  // A side window that never loads must not keep the program running.
  g_timeout_add_seconds(
      10, [](gpointer) -> gboolean {
        request_exit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The probe's call fails when the page's process ends under it; a page
// loaded again then runs the probe anew (its steps see `restarts` and
// `freshPages`). The
// failure may come before the window hears of the ending, so a second,
// empty call tells the two apart: when it answers, the page is alive and
// the probe itself failed; when it fails too, the page's process is gone
// and its restart runs the probe again.
void on_probe_failed(WebKitWebView* view, MainProbe* probe, std::string error) {
  struct Failure {
    MainProbe* probe;
    std::string error;
    int starts;  // when the failed run began
  };
  webkit_web_view_call_async_javascript_function(
      view, "return true;", -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Failure> f(static_cast<Failure*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        const bool alive = value != nullptr;
        if (value) g_object_unref(value);
        if (page_starts(WEBKIT_WEB_VIEW(source)) > f->starts || !alive) return;
        std::ofstream(f->probe->path) << "{\"probe_error\":" << json_text(Json(f->error)) << "}\n";
        main_probe_finished();
      },
      new Failure{probe, std::move(error), probe->ran_after_starts});
}

void run_probe(WebKitWebView* view, MainProbe* probe) {
  static const std::string script = probe_script();
  probe->ran_after_starts = page_starts(view);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "restarts", g_variant_new_int32(page_restarts(view)));
  g_variant_builder_add(&arguments, "{sv}", "freshPages", g_variant_new_int32(fresh_pages(view)));
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* probe = static_cast<MainProbe*>(data);
        GError* err = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!value) {
          on_probe_failed(WEBKIT_WEB_VIEW(source), probe, err ? err->message : "unknown");
          if (err) g_error_free(err);
          return;
        }
        std::ofstream out(probe->path);
        gchar* text = jsc_value_to_string(value);
        Json found = Json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
        // The tray can be built (whether a tray host shows it is the session's).
        WindowLayer::TraySpec spec{"smoke", "Zuvo", "", false, {}};
        found["tray"] = g_layer->tray_create(spec) && g_layer->tray_exists("smoke");
        found["window_icon"] = window_icon_property(gtk_widget_get_toplevel(GTK_WIDGET(source)));
        found["page_restarts"] = page_restarts(WEBKIT_WEB_VIEW(source));
        out << json_text(found) << "\n";
        main_probe_finished();
      },
      probe);
}

// The first load runs the probe, and so does each load after the page's
// process ended while the probe ran.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED || g_main_probe_done) return;
  auto* probe = static_cast<MainProbe*>(data);
  if (page_starts(view) > probe->ran_after_starts) run_probe(view, probe);
}
#endif

}  // namespace

int run_gtk_host(std::vector<std::string> args) {
  // Where the display's GL is a software rasterizer (a virtual display, a
  // machine without a GPU it may use), the web view's GPU painting threads
  // have crashed inside it, ending the page's process: the page paints on
  // the CPU there. The switch is read from the environment a page process
  // starts with. The renderer is read beside the toolkit's start (it loads
  // a GL driver) and before WebKit opens a display of its own, since EGL
  // shares one display between the two; a switch set by the person stays.
  std::future<std::optional<std::string>> renderer;
  if (!std::getenv(kCpuPaintingVariable)) renderer = std::async(std::launch::async, default_gl_renderer);
  if (!gtk_init_check(nullptr, nullptr)) {
    if (renderer.valid()) renderer.wait();
    gtk_init(nullptr, nullptr);  // says why, and ends the program
  }
  std::optional<std::string> software_renderer;
  if (renderer.valid())
    if (auto name = renderer.get(); name && is_software_renderer(*name)) {
      setenv(kCpuPaintingVariable, "1", 1);
      software_renderer = std::move(name);
    }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_asset,
                                         nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "attachment", serve_attachment, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc", "attachment"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
#ifdef ZUVO_TEST_HOOKS
  if (const char* probe = std::getenv("ZUVO_SMOKE_PROBE")) g_probe_path = probe;
#endif
  auto layer = std::make_unique<GtkWindowLayer>();
  // By type name: the X11 backend's header would bring Xlib's macros in.
  if (GdkDisplay* display = gdk_display_get_default())
    layer->x11_display_ = std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
  g_layer = layer.get();
  auto app = assemble_app(std::move(layer), AppFolders::from_environment(), args);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  g_app = app->get();
  if (software_renderer)
    log_event(LogLevel::Info, "zuvo_desktop_lib", "the display's GL draws on the CPU; pages paint on the CPU",
              {LogField("renderer", *software_renderer)});
  // The system's low-memory warning drops the loaded note documents.
  if (GMemoryMonitor* monitor = g_memory_monitor_dup_default())
    g_signal_connect(monitor, "low-memory-warning",
                     G_CALLBACK(+[](GMemoryMonitor*, GMemoryMonitorWarningLevel, gpointer) {
                       release_note_documents(*g_app);
                     }),
                     nullptr);
#ifdef ZUVO_TEST_HOOKS
  static MainProbe main_probe;
  main_probe.path = g_probe_path;
  if (!g_probe_path.empty())
    if (auto* main = g_layer->find("main"))
      g_signal_connect(main->view, "load-changed", G_CALLBACK(on_load_changed), &main_probe);
#endif
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    g_stop_sources[i] = g_unix_signal_add(kStopSignals[i], on_stop_signal, GINT_TO_POINTER(kStopSignals[i]));
  // The setup hook runs once the loop is running.
  g_idle_add(
      [](gpointer) -> gboolean {
        auto r = setup_app(*g_app);
        if (!r) {
          std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
          std::abort();
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  close_workers();
  // A background step may be waiting on the main loop (a window call).
  end_run(*g_app, pump_main_loop);
  log_event(LogLevel::Info, "zuvo_desktop_lib", "exit");
  g_app = nullptr;
  return 0;
}

}  // namespace zuvo::desktop
