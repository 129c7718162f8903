#include "desktop/host/window_layer.h"

#include <algorithm>

namespace zuvo::desktop {

bool HeadlessWindowLayer::create_window(const WindowSpec& spec) {
  if (has_window(spec.label)) return false;
  windows.push_back({spec, spec.visible});
  return true;
}

bool HeadlessWindowLayer::has_window(const std::string& label) const {
  return std::any_of(windows.begin(), windows.end(),
                     [&](const Window& w) { return w.spec.label == label; });
}

std::vector<std::string> HeadlessWindowLayer::window_labels() const {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.spec.label);
  return out;
}

void HeadlessWindowLayer::show(const std::string& label) {
  for (auto& w : windows)
    if (w.spec.label == label) w.visible = true;
}

void HeadlessWindowLayer::hide(const std::string& label) {
  for (auto& w : windows)
    if (w.spec.label == label) w.visible = false;
}

void HeadlessWindowLayer::focus(const std::string&) {}

void HeadlessWindowLayer::destroy(const std::string& label) {
  std::erase_if(windows, [&](const Window& w) { return w.spec.label == label; });
}

bool HeadlessWindowLayer::set_content_protected(const std::string&, bool) { return false; }

void HeadlessWindowLayer::deliver_event(const std::string& label, const std::string& name,
                                        const std::string& payload_json) {
  delivered.push_back({label, name, payload_json});
}

bool HeadlessWindowLayer::clipboard_write_text(const std::string& text) {
  clipboard = text;
  return true;
}

std::optional<std::string> HeadlessWindowLayer::clipboard_read_text() { return clipboard; }

bool HeadlessWindowLayer::message_dialog(const std::string& title, const std::string& message) {
  messages.push_back(title + ": " + message);
  return true;
}

std::optional<std::string> HeadlessWindowLayer::file_dialog(const FileDialog&) {
  if (dialog_answers.empty()) return std::nullopt;
  auto answer = dialog_answers.front();
  dialog_answers.erase(dialog_answers.begin());
  return answer;
}

bool HeadlessWindowLayer::tray_create(const TraySpec& spec) {
  if (!tray_host_available || spec.id.empty() || trays.contains(spec.id)) return false;
  trays[spec.id] = Tray{spec, spec.visible};
  return true;
}

void HeadlessWindowLayer::tray_set_visible(const std::string& id, bool visible) {
  if (auto it = trays.find(id); it != trays.end()) it->second.visible = visible;
}

void HeadlessWindowLayer::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  if (auto it = trays.find(id); it != trays.end()) it->second.spec.tooltip = tooltip;
}

void HeadlessWindowLayer::tray_fire(const std::string& id, const TrayEvent& event) {
  auto it = trays.find(id);
  if (it == trays.end() || !it->second.spec.on_event) return;
  auto handler = it->second.spec.on_event;
  handler(event);
}

std::optional<WindowLayer::WindowInfo> HeadlessWindowLayer::window_info(const std::string& label) const {
  for (const auto& w : windows) {
    if (w.spec.label != label) continue;
    WindowInfo info;
    info.title = w.spec.title;
    info.visible = w.visible;
    info.width = info.inner_width = static_cast<int>(w.spec.width);
    info.height = info.inner_height = static_cast<int>(w.spec.height);
    return info;
  }
  return std::nullopt;
}

bool HeadlessWindowLayer::open_url(const std::string& url) {
  opened.push_back(url);
  return true;
}

bool HeadlessWindowLayer::reveal_path(const std::string& path) {
  opened.push_back(path);
  return true;
}

}  // namespace zuvo::desktop
