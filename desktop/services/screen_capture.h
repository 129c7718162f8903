// Screen-capture protection: the process state, the override file, and
// applying the exclusion to the main and detached windows. This platform has
// no capture exclusion, so applying it is a logged request that succeeds and
// the status record says it is not supported.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {

inline constexpr std::string_view kScreenCaptureTarget = "zuvo_desktop_lib::screen_capture";
inline constexpr std::string_view kScreenCaptureCommandsTarget =
    "zuvo_desktop_lib::plugins::screen_capture::commands";

// Managed state. Protection is wanted on a window when `requested` holds and
// neither override (`file_disabled`, `via_flag`) is on.
struct ScreenCaptureState {
  std::atomic<bool> file_disabled{false};
  std::atomic<bool> via_flag{false};  // never cleared while the process runs
  std::atomic<bool> requested{true};
};

// Whether the arguments switch the protection off for this run: a whole
// "--disable-screen-capture-protection" after the program path, and no deep link.
bool args_request_capture_override(const std::vector<std::string>& args);
// Built once at start-up from the arguments and "screen-capture.json".
std::shared_ptr<ScreenCaptureState> resolve_capture_override_at_startup(App& app);
// Reads the `disabled` flag of an override file; nullopt when it does not decode.
std::optional<bool> read_screen_capture_override(std::string_view text);
// {"disabled": D} over three lines with a two-space indent, no final newline.
std::string serialize_screen_capture_override(bool disabled);

// Protects, then shows, the main window. Fails only when the main window is
// missing or cannot be shown.
Result<void, std::string> apply_startup_capture_protection(App& app);
// Sends one window's protection request and logs the outcome.
void apply_capture_protection_to_window(App& app, const std::string& label, bool protect,
                                        std::string_view site);
// Stores `requested`; answers the protection the main window gets.
bool apply_requested_protection(App& app, bool requested, std::string_view site);
// The stored `requested` value (true when the state is missing).
bool reassert_capture_protection(App& app, std::string_view site);
// The main window, then every open detached window.
void apply_screen_capture_protection_all(App& app, bool requested, std::string_view site);
// The protection a detached window gets (true when the state is missing).
bool protect_detached_window(App& app, std::string_view site);
// Reveal sequence: protect, unminimise, show, protect again, focus.
void protect_new_detached_window(App& app, const std::string& label, std::string_view site,
                                 bool protect);
// Reveals the main window under protection.
void show_protected_window(App& app, std::string_view site);

// The status record. Its key "effective" means that an override is in force,
// that is, protection is OFF whatever the vault preference says.
Json screen_capture_status_json(const ScreenCaptureState& state);

// The "screen-capture" plug-in's commands.
CallTable screen_capture_commands();

}  // namespace zuvo::desktop
