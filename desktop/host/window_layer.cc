// The headless window layer that records what the host asked of it.
#include "desktop/host/window_layer.h"

#include <algorithm>

namespace zuvo::desktop {

// Stands in for a real desktop by keeping windows, trays, dialogs, clipboard text and events as
// plain records in memory. Calls from the host change or append to those records, and the caller
// can read them back to see what was asked. Refusals and answers are set up beforehand through
// refuse_show, refuse_geometry, tray_host_available and dialog_answers. Delivered events and trays
// have a mutex each; the window list is used here without one, so calls that touch it need to be
// serialised by the caller.
bool HeadlessWindowLayer::create_window(const WindowSpec& spec) {
  if (has_window(spec.label)) return false;
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  w.size = {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
  windows.push_back(std::move(w));
  return true;
}

// The pointer goes into the windows vector, so it holds only until a window is created or removed.
HeadlessWindowLayer::Window* HeadlessWindowLayer::find(const std::string& label) {
  for (auto& w : windows)
    if (w.spec.label == label) return &w;
  return nullptr;
}

const HeadlessWindowLayer::Window* HeadlessWindowLayer::find(const std::string& label) const {
  for (const auto& w : windows)
    if (w.spec.label == label) return &w;
  return nullptr;
}

// Drops the window without running its destroyed handlers, unlike destroy().
void HeadlessWindowLayer::vanish(const std::string& label) {
  std::erase_if(windows, [&](const Window& w) { return w.spec.label == label; });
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

bool HeadlessWindowLayer::show(const std::string& label) {
  Window* w = find(label);
  // A label in refuse_show makes the call fail and leaves the window's visibility as it was.
  if (!w || refuse_show.contains(label)) return false;
  w->visible = true;
  return true;
}

void HeadlessWindowLayer::hide(const std::string& label) {
  for (auto& w : windows)
    if (w.spec.label == label) w.visible = false;
}

void HeadlessWindowLayer::focus(const std::string& label) {
  const Window* target = find(label);
  // Read before the loop below overwrites the flags, so focusing a window that already has focus
  // reports no gain.
  const bool gained = target && !target->focused;
  // An unknown label matches no window, so it takes the focus from whichever one had it.
  for (auto& w : windows) w.focused = w.spec.label == label;
  if (gained) window_focus_gained(label);
}

void HeadlessWindowLayer::blur_all() {
  for (auto& w : windows) w.focused = false;
}

void HeadlessWindowLayer::destroy(const std::string& label) {
  Window* w = find(label);
  if (!w) return;
  // Moved out first because vanish() destroys the Window that owns them. The handlers then run
  // with the label already gone, so has_window() answers false inside them.
  auto handlers = std::move(w->destroyed_handlers);
  vanish(label);
  for (auto& h : handlers) h();
}

bool HeadlessWindowLayer::set_position(const std::string& label, WindowPosition position) {
  Window* w = find(label);
  // refuse_geometry blocks reads as well as writes: for such a label outer_position() and
  // outer_size() answer nullopt.
  if (!w || refuse_geometry.contains(label)) return false;
  w->position = position;
  return true;
}

bool HeadlessWindowLayer::set_size(const std::string& label, WindowSize size) {
  Window* w = find(label);
  if (!w || refuse_geometry.contains(label)) return false;
  w->size = size;
  return true;
}

std::optional<WindowPosition> HeadlessWindowLayer::outer_position(const std::string& label) const {
  const Window* w = find(label);
  if (!w || refuse_geometry.contains(label)) return std::nullopt;
  return w->position;
}

std::optional<WindowSize> HeadlessWindowLayer::outer_size(const std::string& label) const {
  const Window* w = find(label);
  if (!w || refuse_geometry.contains(label)) return std::nullopt;
  return w->size;
}

bool HeadlessWindowLayer::unminimize(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  w->minimized = false;
  return true;
}

void HeadlessWindowLayer::on_destroyed(const std::string& label, std::function<void()> handler) {
  // Without a window of that label the handler is dropped and will not run for one created later.
  if (Window* w = find(label)) w->destroyed_handlers.push_back(std::move(handler));
}

// Records the request; no capture exclusion exists on this platform.
bool HeadlessWindowLayer::set_content_protected(const std::string& label, bool on) {
  if (Window* w = find(label)) w->content_protected = on;
  return false;
}

void HeadlessWindowLayer::deliver_event(const std::string& label, const std::string& name,
                                        const std::string& payload_json) {
  {
    std::lock_guard lock(delivered_mutex_);
    // The label is not checked against the window list, so events to unknown windows are recorded
    // too.
    delivered.push_back({label, name, payload_json});
  }
  delivered_cv_.notify_all();
}

std::vector<HeadlessWindowLayer::Delivered> HeadlessWindowLayer::take_delivered() {
  std::lock_guard lock(delivered_mutex_);
  std::vector<Delivered> out;
  // The swap empties the record under the lock, so an event is handed out once.
  out.swap(delivered);
  return out;
}

bool HeadlessWindowLayer::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(delivered_mutex_);
  // The predicate is tested before sleeping, so an event recorded earlier and not yet taken counts
  // at once. The event stays in the record for take_delivered().
  return delivered_cv_.wait_for(lock, timeout, [&] {
    return std::any_of(delivered.begin(), delivered.end(), [&](const Delivered& d) { return d.name == name; });
  });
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

std::optional<std::string> HeadlessWindowLayer::file_dialog(const FileDialog& options) {
  dialogs_shown.push_back(options);
  // The request is recorded even when no answer is queued. Answers are used up in order: with two
  // queued, a third dialog gets nullopt.
  if (dialog_answers.empty()) return std::nullopt;
  auto answer = dialog_answers.front();
  dialog_answers.erase(dialog_answers.begin());
  return answer;
}

bool HeadlessWindowLayer::tray_create(const TraySpec& spec) {
  std::lock_guard lock(trays_mutex);
  // A second tray with the same id is refused and the first one keeps its spec and handler.
  if (!tray_host_available || spec.id.empty() || trays.contains(spec.id)) return false;
  trays[spec.id] = Tray{spec, spec.visible};
  return true;
}

void HeadlessWindowLayer::tray_set_visible(const std::string& id, bool visible) {
  std::lock_guard lock(trays_mutex);
  // Changes the tray's current visibility only; spec.visible keeps the value given at creation.
  if (auto it = trays.find(id); it != trays.end()) it->second.visible = visible;
}

void HeadlessWindowLayer::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lock(trays_mutex);
  if (auto it = trays.find(id); it != trays.end()) it->second.spec.tooltip = tooltip;
}

void HeadlessWindowLayer::tray_fire(const std::string& id, const TrayEvent& event) {
  TrayHandler handler;
  {
    std::lock_guard lock(trays_mutex);
    auto it = trays.find(id);
    if (it == trays.end() || !it->second.spec.on_event) return;
    // Copied so that the handler runs after the lock is released and can itself call tray methods,
    // which take the same mutex.
    handler = it->second.spec.on_event;
  }
  handler(event);
}

std::optional<WindowLayer::WindowInfo> HeadlessWindowLayer::window_info(const std::string& label) const {
  for (const auto& w : windows) {
    if (w.spec.label != label) continue;
    WindowInfo info;
    info.title = w.spec.title;
    info.visible = w.visible;
    // A size given since creation is the window's size now.
    info.width = info.inner_width = w.size.width ? static_cast<int>(w.size.width) : static_cast<int>(w.spec.width);
    info.height = info.inner_height = w.size.height ? static_cast<int>(w.size.height) : static_cast<int>(w.spec.height);
    return info;
  }
  return std::nullopt;
}

void HeadlessWindowLayer::end_page_at_lock(const std::string& label, std::string_view cause) {
  if (Window* w = find(label)) w->fresh_pages.emplace_back(cause);
}

bool HeadlessWindowLayer::open_url(const std::string& url) {
  opened.push_back(url);
  return true;
}

bool HeadlessWindowLayer::reveal_path(const std::string& path) {
  // Shares the list with open_url(), so paths and URLs appear together in call order.
  opened.push_back(path);
  return true;
}

}  // namespace zuvo::desktop
