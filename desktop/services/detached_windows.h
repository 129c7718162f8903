// Detached note windows: the registry of open windows, how one is created or
// revealed, its destroyed handler, and the snapshot of their geometry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"

namespace zuvo::desktop {

inline constexpr std::string_view kDetachedTarget = "zuvo_desktop_lib::detached_window";
inline constexpr std::string_view kDetachedCommandsTarget =
    "zuvo_desktop_lib::plugins::detached_window::commands";
inline constexpr std::string_view kDetachedLabelPrefix = "note-";

// Managed state: window label -> note id, one entry per open detached window.
// The mutex is held only inside the operations below.
struct DetachedWindowRegistry {
  std::mutex mutex;
  std::map<std::string, std::string> entries;
};

void detached_registry_insert(DetachedWindowRegistry& registry, const std::string& label,
                              const std::string& note_id);
std::optional<std::string> detached_registry_lookup(DetachedWindowRegistry& registry,
                                                    std::string_view note_id);
void forget_detached_window(DetachedWindowRegistry& registry, const std::string& label);
std::vector<std::string> open_window_labels(DetachedWindowRegistry& registry);

// Physical pixels; x and y are the outer position, width and height the outer size.
struct WindowGeometry {
  double x = 0, y = 0, width = 0, height = 0;
};
// A geometry as an object or as the array [x, y, width, height], each value
// a JSON number; the error is the reader's reason: a missing field, a wrong
// type or a wrong length, the first in reading order.
Result<WindowGeometry, std::string> read_window_geometry(const Json& value);
struct DetachedWindowEntry {
  std::string note_id;
  WindowGeometry geometry;
};

// Non-empty, ASCII letters, digits and "-" only.
bool valid_detached_note_id(std::string_view note_id);
std::string detached_init_script(std::string_view note_id);
// Conversions of requested geometry: fraction dropped, clamped, NaN as 0.
std::int32_t clamp_window_position(double value);
std::uint32_t clamp_window_size(double value);

// Opens the note's window, or reveals the one already open. The error is the
// bare text the interface sees.
Result<void, std::string> detached_window_open(App& app, DetachedWindowRegistry& registry,
                                               const std::string& note_id,
                                               const std::optional<WindowGeometry>& geometry);
std::vector<DetachedWindowEntry> detached_window_entries(App& app, DetachedWindowRegistry& registry);
Json detached_window_snapshot_body(const std::vector<DetachedWindowEntry>& entries);
// The core's hook: hides and destroys every registered window, then clears the registry.
void close_detached_windows(App& app);

// The "detached-window" plug-in: its set-up step and commands.
Result<void, std::string> detached_window_setup(App& app);
CallTable detached_window_commands();

}  // namespace zuvo::desktop
