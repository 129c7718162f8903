// Everything the host asks of a windowing system. The GTK build implements it
// over WebKitGTK; the headless build records what it was asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/host/json.h"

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

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
  virtual bool create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void destroy(const std::string& label) = 0;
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
  };
  virtual bool message_dialog(const std::string& title, const std::string& message) = 0;
  virtual std::optional<std::string> file_dialog(const FileDialog& options) = 0;
  // Tray icon (meetings); answers whether an icon is shown.
  virtual bool tray_show(const std::string& tooltip) = 0;
  virtual void tray_remove() = 0;
  virtual bool open_url(const std::string& url) = 0;
  virtual bool reveal_path(const std::string& path) = 0;
  virtual void quit() = 0;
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
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void focus(const std::string& label) override;
  void destroy(const std::string& label) override;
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
  bool tray_show(const std::string& tooltip) override;
  void tray_remove() override { tray.reset(); }
  bool open_url(const std::string& url) override;
  bool reveal_path(const std::string& path) override;
  void quit() override { quit_requested = true; }

  // Answers the next file dialog gives; empty: the user cancels.
  std::vector<std::optional<std::string>> dialog_answers;
  std::vector<std::string> messages;
  std::optional<std::string> tray;

  struct Window {
    WindowSpec spec;
    bool visible = false;
  };
  std::vector<Window> windows;
  std::vector<Delivered> delivered;
  std::optional<std::string> clipboard;
  std::vector<std::string> opened;
  bool quit_requested = false;
};

}  // namespace zuvo::desktop
