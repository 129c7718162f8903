// Detached note windows: registry, creation, reveal and geometry.
#include "desktop/services/detached_windows.h"

#include <cmath>
#include <limits>

#include "core/command_args.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/logging.h"
#include "desktop/services/screen_capture.h"

namespace zuvo::desktop {

// Entries are keyed by window label; inserting a label again replaces its note id.
void detached_registry_insert(DetachedWindowRegistry& registry, const std::string& label,
                              const std::string& note_id) {
  std::lock_guard lock(registry.mutex);
  registry.entries[label] = note_id;
}

// Scans the entries because the map is keyed by label, not by note. The label is returned as a
// copy, since the entry may be gone once the lock is released; detached_window_open therefore
// still asks whether the window exists.
std::optional<std::string> detached_registry_lookup(DetachedWindowRegistry& registry,
                                                    std::string_view note_id) {
  std::lock_guard lock(registry.mutex);
  for (const auto& [label, id] : registry.entries)
    if (id == note_id) return label;
  return std::nullopt;
}

// Erasing an unknown label does nothing, so the destroyed handler may run for an entry that was
// already cleared.
void forget_detached_window(DetachedWindowRegistry& registry, const std::string& label) {
  std::lock_guard lock(registry.mutex);
  registry.entries.erase(label);
}

// Copies the labels so that callers can work on the windows without holding the mutex, which the
// destroyed handler takes as well.
std::vector<std::string> open_window_labels(DetachedWindowRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> out;
  out.reserve(registry.entries.size());
  for (const auto& [label, id] : registry.entries) out.push_back(label);
  return out;
}

// Accepts only ASCII letters, digits and hyphens, and at least one. The id becomes part of a
// window label and of a script, so widening the set means adding escaping to detached_init_script.
bool valid_detached_note_id(std::string_view note_id) {
  if (note_id.empty()) return false;
  for (char c : note_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string detached_init_script(std::string_view note_id) {
  // The id needs no escaping: valid_detached_note_id admits no quote or backslash.
  return "window.__ZUVO_DETACHED__ = true; window.__ZUVO_DETACHED_NOTE_ID__ = \"" +
         std::string(note_id) + "\";";
}

// Converting a double outside the target range is undefined in C++, so the limits are tested
// first. 3e9 gives 2147483647, -10.7 is cut to -10, and NaN gives 0.
std::int32_t clamp_window_position(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (value <= lo) return std::numeric_limits<std::int32_t>::min();
  if (value >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Same approach for sizes, but unsigned: NaN, zero and negative values all give 0.
std::uint32_t clamp_window_size(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  constexpr double hi = std::numeric_limits<std::uint32_t>::max();
  if (value >= hi) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

namespace {

// Records a failed open under the same short code that the caller gets back as the error.
void fail_log(LogLevel level, std::string_view error_kind) {
  log_event(level, kDetachedCommandsTarget, "",
            {{"stage", "detached_open"}, {"error_kind", error_kind}});
}

// Runs on the window event loop once the window is gone.
void on_detached_window_destroyed(App& app, const std::string& label, const std::string& note_id) {
  // The entry goes before the event is sent, so whoever reacts to the event finds the note no
  // longer registered. Without a registry the event is still sent.
  if (auto registry = app.state<DetachedWindowRegistry>()) forget_detached_window(*registry, label);
  app.emit("detached://closed", Json(note_id));
  log_event(LogLevel::Info, kDetachedTarget, "",
            {{"event", "detached_window_closed"}, {"label", label}});
}

}  // namespace

// Reveals the note's window if it is open, or creates one hidden, places it, protects it and then
// shows it. Failures come back as short codes.
Result<void, std::string> detached_window_open(App& app, DetachedWindowRegistry& registry,
                                               const std::string& note_id,
                                               const std::optional<WindowGeometry>& geometry) {
  if (!valid_detached_note_id(note_id)) {
    fail_log(LogLevel::Warn, "invalid-note-id");
    return std::unexpected(std::string("invalid-note-id"));
  }
  // The label follows from the note id alone, so a note has one possible label and at most one
  // registry entry.
  const std::string label = std::string(kDetachedLabelPrefix) + note_id;
  WindowLayer& windows = app.windows();

  if (auto existing = detached_registry_lookup(registry, note_id)) {
    if (windows.has_window(*existing)) {
      constexpr std::string_view site = "detached_window_reveal";
      protect_new_detached_window(app, *existing, site, protect_detached_window(app, site));
      // The same event as for a new window, so listeners are told in both cases; only the log
      // tells them apart.
      app.emit("detached://opened", Json(note_id));
      log_event(LogLevel::Info, kDetachedCommandsTarget, "", {{"event", "detached_window_revealed"}});
      return {};
    }
    // The window went without its destroyed handler: forget the entry and
    // open a new window, rather than answering success with nothing shown.
    forget_detached_window(registry, *existing);
    log_event(LogLevel::Warn, kDetachedCommandsTarget, "",
              {{"event", "detached_window_stale_entry"}, {"label", *existing}});
  }

  WindowSpec spec;
  spec.label = label;
  spec.title = "Zuvo";
  spec.url = "index.html";
  spec.visible = false;  // shown only once protection is applied
  spec.init_script = detached_init_script(note_id);
  if (!windows.create_window(spec)) {
    fail_log(LogLevel::Error, "window-create-failed");
    return std::unexpected(std::string("window-create-failed"));
  }
  // The label and id are captured by value because the handler outlives this call. app is captured
  // by reference and must outlive the window.
  windows.on_destroyed(label, [&app, label, note_id] { on_detached_window_destroyed(app, label, note_id); });
  // Only after the window was created, so a failed creation leaves no entry behind.
  detached_registry_insert(registry, label, note_id);

  // Done while the window is still hidden, so the user does not see it jump into place.
  if (geometry) {
    windows.set_position(label, {clamp_window_position(geometry->x), clamp_window_position(geometry->y)});
    windows.set_size(label, {clamp_window_size(geometry->width), clamp_window_size(geometry->height)});
  }

  constexpr std::string_view site = "detached_window_create";
  apply_capture_protection_to_window(app, label, protect_detached_window(app, site), site);
  if (!windows.show(label)) {
    fail_log(LogLevel::Error, "window-show-failed");
    // The destroyed handler set above removes the registry entry. Should it not run, the next open
    // finds the entry stale and forgets it.
    windows.destroy(label);
    return std::unexpected(std::string("window-show-failed"));
  }
  // Repeated after show with a fresh answer from protect_detached_window, so the visible window
  // does not depend on the one obtained before it.
  apply_capture_protection_to_window(app, label, protect_detached_window(app, site), site);
  app.emit("detached://opened", Json(note_id));
  log_event(LogLevel::Info, kDetachedCommandsTarget, "", {{"event", "detached_window_opened"}});
  return {};
}

// Reads the geometry from the live windows, not from what was asked for at opening. A window that
// is gone, or whose position or size cannot be read, is left out.
std::vector<DetachedWindowEntry> detached_window_entries(App& app, DetachedWindowRegistry& registry) {
  std::vector<DetachedWindowEntry> out;
  for (const auto& label : open_window_labels(registry)) {
    if (!label.starts_with(kDetachedLabelPrefix)) continue;
    if (!app.windows().has_window(label)) continue;
    auto position = app.windows().outer_position(label);
    auto size = app.windows().outer_size(label);
    if (!position || !size) continue;
    // Cutting off the prefix turns the label back into the note id, the reverse of how
    // detached_window_open built it.
    out.push_back({label.substr(kDetachedLabelPrefix.size()),
                   {static_cast<double>(position->x), static_cast<double>(position->y),
                    static_cast<double>(size->width), static_cast<double>(size->height)}});
  }
  return out;
}

Json detached_window_snapshot_body(const std::vector<DetachedWindowEntry>& entries) {
  // JSON has no form for NaN or infinity, so such a number is written as null.
  auto number = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json out = Json::array();
  for (const auto& e : entries) {
    Json g = Json::object();
    g["x"] = number(e.geometry.x);
    g["y"] = number(e.geometry.y);
    g["width"] = number(e.geometry.width);
    g["height"] = number(e.geometry.height);
    Json entry = Json::object();
    entry["noteId"] = e.note_id;
    entry["geometry"] = g;
    out.push_back(entry);
  }
  return out;
}

void close_detached_windows(App& app) {
  auto registry = app.state<DetachedWindowRegistry>();
  if (!registry) return;
  // Works on a copy of the labels and without the lock, as destroying a window leads to a handler
  // that locks the registry.
  for (const auto& label : open_window_labels(*registry)) {
    app.windows().hide(label);
    app.windows().destroy(label);
  }
  std::lock_guard lock(registry->mutex);
  // Clears what is left, for windows whose destroyed handler has not run yet.
  registry->entries.clear();
}

// Must run before the window commands are used; without the registry they answer with a
// missing-state error.
Result<void, std::string> detached_window_setup(App& app) {
  app.manage(std::make_shared<DetachedWindowRegistry>());
  return {};
}

// In the object form a member of the wrong kind is reported before a missing
// one, and of two missing members the earlier in that order; in the array
// form the elements are read in order, so a wrong kind comes before a wrong
// length. Keys outside the four are skipped.
Result<WindowGeometry, std::string> read_window_geometry(const Json& value) {
  WindowGeometry g;
  // The order of this table is also the order of the elements in the array form.
  const std::pair<const char*, double*> fields[] = {
      {"x", &g.x}, {"y", &g.y}, {"width", &g.width}, {"height", &g.height}};
  const std::string wrong_type = invalid_type_reason(ArgType::Number);
  if (value.is_array()) {
    const std::size_t n = std::size(fields);
    // Stops at the shorter of the two lengths. [1, 2, "a"] is reported as a wrong type, [1, 2, 3]
    // as invalid length 3.
    for (std::size_t i = 0; i < n && i < value.size(); ++i) {
      if (!value[i].is_number()) return std::unexpected(wrong_type);
      *fields[i].second = value[i].get<double>();
    }
    if (value.size() != n)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected a geometry of 4 elements");
    return g;
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object or an array"));
  // A separate pass over the kinds comes first: {"x": "a"} is reported as a wrong type although
  // three other members are missing.
  for (auto [key, field] : fields) {
    auto member = value.find(key);
    if (member != value.end() && !member->is_number()) return std::unexpected(wrong_type);
  }
  for (auto [key, field] : fields) {
    auto member = value.find(key);
    if (member == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
    *field = member->get<double>();
  }
  return g;
}

namespace {

// Absent or null: no geometry.
Result<std::optional<WindowGeometry>, Json> arg_geometry(const CommandCall& call) {
  if (!call.args.is_object()) return std::optional<WindowGeometry>{};
  auto it = call.args.find("geometry");
  if (it == call.args.end() || it->is_null()) return std::optional<WindowGeometry>{};
  auto g = read_window_geometry(*it);
  // A geometry that is present but malformed fails the command; it is not treated as absent.
  if (!g) return std::unexpected(invalid_args(call, "geometry", g.error()));
  return std::optional<WindowGeometry>(*g);
}

CommandResult window_open(CommandCall& call) {
  // The arguments are read before the registry is looked up, so a bad argument is reported first.
  auto note_id = TRY(arg_string(call, "noteId"));
  auto geometry = TRY(arg_geometry(call));
  auto registry = call.app.state<DetachedWindowRegistry>();
  if (!registry) return std::unexpected(missing_state(call, "registry"));
  auto opened = detached_window_open(call.app, *registry, note_id, geometry);
  // Passes the short code on as a plain JSON string.
  if (!opened) return std::unexpected(Json(opened.error()));
  return Json(nullptr);
}

CommandResult window_snapshot(CommandCall& call) {
  auto registry = call.app.state<DetachedWindowRegistry>();
  if (!registry) return std::unexpected(missing_state(call, "registry"));
  return detached_window_snapshot_body(detached_window_entries(call.app, *registry));
}

// The names by which the commands are called; each handler has the same signature.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"detached_window_open", window_open},
    {"detached_window_snapshot", window_snapshot},
};

}  // namespace

CallTable detached_window_commands() { return kCommands; }

}  // namespace zuvo::desktop
