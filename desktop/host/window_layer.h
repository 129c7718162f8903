// Everything the host asks of a windowing system. The GTK build implements it
// over WebKitGTK; the headless build records what it was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context/window_icon.h"
#include "desktop/json/json.h"

namespace zuvo::desktop {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // asset path, e.g. "index.html"
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  std::string init_script;
};

// Outer position and size of a window, in physical pixels.
struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
  virtual bool create_window(const WindowSpec& spec) = 0;
  // The icon of every window that has none of its own; set before the
  // first window is made.
  virtual void set_default_icon(const WindowIcon& icon) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Answers false when the window is gone or refuses to be shown.
  virtual bool show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void destroy(const std::string& label) = 0;
  // Geometry requests answer false (or nothing) when the window is gone or
  // the windowing system cannot serve them.
  virtual bool set_position(const std::string& label, WindowPosition position) = 0;
  virtual bool set_size(const std::string& label, WindowSize size) = 0;
  virtual std::optional<WindowPosition> outer_position(const std::string& label) const = 0;
  virtual std::optional<WindowSize> outer_size(const std::string& label) const = 0;
  virtual bool unminimize(const std::string& label) = 0;
  // Runs `handler` once the window has been destroyed, however that came
  // about; no lock of the layer is held while it runs.
  virtual void on_destroyed(const std::string& label, std::function<void()> handler) = 0;
  // Applying capture exclusion; answers whether the platform supports it.
  virtual bool set_content_protected(const std::string& label, bool on) = 0;
  // Delivers an event to one window's page.
  virtual void deliver_event(const std::string& label, const std::string& name,
                             const std::string& payload_json) = 0;
  virtual bool clipboard_write_text(const std::string& text) = 0;
  virtual std::optional<std::string> clipboard_read_text() = 0;
  // Empties the clipboard; answers false when it could not.
  virtual bool clipboard_clear() { return clipboard_write_text(""); }
  // Dialogs: answers false, or no path, when the user cancels or none can be shown.
  struct FileDialog {
    std::string title;
    bool directory = false;
    bool save = false;
    std::string default_path;
    // Named extension filters ("Markdown": md, markdown); none: every file.
    struct Filter {
      std::string name;
      std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
  };
  virtual bool message_dialog(const std::string& title, const std::string& message) = 0;
  virtual std::optional<std::string> file_dialog(const FileDialog& options) = 0;
  // Tray icons, found by id. Created hidden or shown; an icon that cannot
  // be built (no tray host) answers false and nothing exists.
  struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
    enum class Button { Left, Right, Middle } button = Button::Left;
    enum class ButtonState { Up, Down } state = ButtonState::Up;
  };
  using TrayHandler = std::function<void(const TrayEvent&)>;
  struct TraySpec {
    std::string id;
    std::string tooltip;
    std::string icon;  // icon name or image path; empty: the application's icon
    bool visible = true;
    TrayHandler on_event;
  };
  virtual bool tray_create(const TraySpec& spec) = 0;
  virtual bool tray_exists(const std::string& id) const = 0;
  virtual void tray_set_visible(const std::string& id, bool visible) = 0;
  virtual void tray_set_tooltip(const std::string& id, const std::string& tooltip) = 0;
  // What a window answers to the window queries; none for an unknown label.
  struct WindowInfo {
    std::string title;
    bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
    bool resizable = true, decorated = true;
    int x = 0, y = 0;                  // outer position, physical pixels
    int width = 0, height = 0;         // outer size
    int inner_width = 0, inner_height = 0;
    double scale_factor = 1.0;
  };
  virtual std::optional<WindowInfo> window_info(const std::string& label) const = 0;
  virtual bool open_url(const std::string& url) = 0;
  virtual bool reveal_path(const std::string& path) = 0;
  virtual void quit() = 0;
  // After a lock that leaves no vault open: ends the process of a window's
  // page once the answers and events on their way to it have gone out, and
  // loads the page in a fresh process, which learns `cause` (a name of
  // LockCause) at its start. Nothing when the window is gone.
  virtual void end_page_at_lock(const std::string& label, std::string_view cause) = 0;
  // Prints a window's page to a PDF file at `path` with the web view's
  // default print settings. `done` runs once, on any thread, with the
  // outcome; false when the request could not be handed over at all.
  enum class PrintOutcome { Printed, NoWebView, Unsupported, Failed };
  using PrintDone = std::function<void(PrintOutcome)>;
  virtual bool print_to_pdf(const std::string& label, const std::string& path, PrintDone done) {
    (void)label;
    (void)path;
    done(PrintOutcome::Unsupported);
    return true;
  }
  // Milliseconds since the user's last input anywhere on the display; none
  // when the windowing system cannot tell (the interface's activity reports
  // stand in then).
  virtual std::optional<std::uint64_t> system_idle_ms() { return std::nullopt; }

  // The application's one focus listener, for every window alike; set while
  // the application is assembled, before a window can gain the focus.
  using FocusListener = std::function<void(const std::string& label)>;
  void set_focus_listener(FocusListener listener) { focus_listener_ = std::move(listener); }
  // A window has gained the focus (a loss tells nobody).
  void window_focus_gained(const std::string& label) {
    if (focus_listener_) focus_listener_(label);
  }

 private:
  FocusListener focus_listener_;
};

// Records calls; used by the headless driver and the tests.
class HeadlessWindowLayer final : public WindowLayer {
 public:
  struct Delivered {
    std::string window;
    std::string name;
    std::string payload;
  };

  bool create_window(const WindowSpec& spec) override;
  void set_default_icon(const WindowIcon& icon) override { default_icon = icon; }
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  bool show(const std::string& label) override;
  void hide(const std::string& label) override;
  // Gives the window the focus, as the windowing system would; a window
  // that did not hold it tells the focus listener.
  void focus(const std::string& label) override;
  // Every window loses the focus (the user went to another program).
  void blur_all();
  void destroy(const std::string& label) override;
  bool set_position(const std::string& label, WindowPosition position) override;
  bool set_size(const std::string& label, WindowSize size) override;
  std::optional<WindowPosition> outer_position(const std::string& label) const override;
  std::optional<WindowSize> outer_size(const std::string& label) const override;
  bool unminimize(const std::string& label) override;
  void on_destroyed(const std::string& label, std::function<void()> handler) override;
  bool set_content_protected(const std::string& label, bool on) override;
  void deliver_event(const std::string& label, const std::string& name,
                     const std::string& payload_json) override;
  bool clipboard_write_text(const std::string& text) override;
  std::optional<std::string> clipboard_read_text() override;
  bool clipboard_clear() override {
    clipboard.reset();
    return true;
  }
  bool message_dialog(const std::string& title, const std::string& message) override;
  std::optional<std::string> file_dialog(const FileDialog& options) override;
  bool tray_create(const TraySpec& spec) override;
  bool tray_exists(const std::string& id) const override {
    std::lock_guard lock(trays_mutex);
    return trays.contains(id);
  }
  void tray_set_visible(const std::string& id, bool visible) override;
  void tray_set_tooltip(const std::string& id, const std::string& tooltip) override;
  std::optional<WindowInfo> window_info(const std::string& label) const override;
  // Delivers an event to an icon's handler, as a click on it would.
  void tray_fire(const std::string& id, const TrayEvent& event);
  bool open_url(const std::string& url) override;
  bool reveal_path(const std::string& path) override;
  void quit() override { quit_requested = true; }
  void end_page_at_lock(const std::string& label, std::string_view cause) override;
  std::optional<std::uint64_t> system_idle_ms() override { return idle_source ? idle_source() : std::nullopt; }
  // No web view here: the print answers what `printer` does (Unsupported
  // when unset).
  bool print_to_pdf(const std::string& label, const std::string& path, PrintDone done) override {
    if (!printer) return WindowLayer::print_to_pdf(label, path, std::move(done));
    return printer(label, path, std::move(done));
  }
  std::function<bool(const std::string&, const std::string&, PrintDone)> printer;

  // Answers the next file dialog gives; empty: the user cancels.
  std::vector<std::optional<std::string>> dialog_answers;
  // The dialogs asked for, in order.
  std::vector<FileDialog> dialogs_shown;
  std::vector<std::string> messages;
  struct Tray {
    TraySpec spec;
    bool visible = true;
  };
  std::map<std::string, Tray> trays;
  mutable std::mutex trays_mutex;  // icons change from other threads (a meeting's clock)
  bool tray_host_available = true;  // false: building an icon fails

  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    WindowPosition position;
    WindowSize size;
    std::optional<bool> content_protected;  // the last request, if any
    std::vector<std::string> fresh_pages;  // the cause of each page started anew at a lock
    std::vector<std::function<void()>> destroyed_handlers;
  };
  std::vector<Window> windows;
  Window* find(const std::string& label);
  const Window* find(const std::string& label) const;
  // Removes a window as if it had gone without its destroyed handlers running.
  void vanish(const std::string& label);
  // Windows whose show request, or geometry requests, are refused.
  std::set<std::string> refuse_show;
  std::set<std::string> refuse_geometry;
  // Events, in delivery order. Events may arrive from other threads (a
  // listener, a timer): those readers use the two calls below, which lock.
  std::vector<Delivered> delivered;
  // Moves out everything delivered so far.
  std::vector<Delivered> take_delivered();
  // Waits until an event called `name` has been delivered and not yet taken,
  // or the time is up; answers whether it came.
  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout);
  std::optional<std::string> clipboard;
  std::optional<WindowIcon> default_icon;
  std::vector<std::string> opened;
  bool quit_requested = false;
  // The display's idle time as a test sets it; empty: none can be told.
  std::function<std::optional<std::uint64_t>()> idle_source;

 private:
  std::mutex delivered_mutex_;
  std::condition_variable delivered_cv_;
};

}  // namespace zuvo::desktop
