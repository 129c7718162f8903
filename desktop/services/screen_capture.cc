// Screen-capture protection state and its application to windows.
#include "desktop/services/screen_capture.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "desktop/context/context.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/files.h"
#include "desktop/services/detached_windows.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {

// Turns three atomic flags into one yes-or-no answer per window and sends it to the window layer.
// Start-up fills the two override flags from the command line and the override file; later,
// apply_requested_protection stores the wish and the set command stores the file flag. The window
// paths read the shared ScreenCaptureState afresh, so a flag has to be stored before the windows
// are updated. When that state is missing, the window paths log it and carry on with protection or
// the caller's own value, while the two override commands answer an error.
constexpr std::string_view kMainLabel = "main";
// The window layer refused the request: the window is gone or its loop ended.
constexpr std::string_view kWindowLayerError = "window_layer_error";

// The event name is the same for each caller, so a record is told apart by its site and message.
void log_state_absent(std::string_view message, std::string_view site) {
  log_event(LogLevel::Warn, kScreenCaptureTarget, message,
            {{"event", "screen_capture_state_absent"}, {"site", site}});
}

void log_main_window_missing(std::string_view site) {
  log_event(LogLevel::Warn, kScreenCaptureTarget, "",
            {{"event", "screen_capture_protection_failed"}, {"site", site},
             {"reason", "window_not_found"}});
}

// The three flags are loaded one after another, not as one snapshot, so a change made between the
// loads may or may not be seen. With requested true, via_flag false and file_disabled true the
// answer is false.
bool effective(const ScreenCaptureState& s) {
  return s.requested.load() && !s.via_flag.load() && !s.file_disabled.load();
}

// Compares the first five characters without regard to case, so "ZUVO:open" counts as a deep link,
// while "zuvo" is too short and "zuvo-x" has the wrong fifth character.
bool is_deep_link(std::string_view arg) {
  if (arg.size() < 5) return false;
  std::string head(arg.substr(0, 5));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "zuvo:";
}

Json override_error_io(IoFailureKind kind) {
  Json e = Json::object();
  e["kind"] = "Io";
  e["detail"] = Json{{"io_error_kind", std::string(io_failure_name(kind))}};
  return e;
}

}  // namespace

bool args_request_capture_override(const std::vector<std::string>& args) {
  bool flag = false;
  // Starts at 1 to pass over the program path; an empty argument list skips the loop and answers
  // false.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A deep link wins in either order: the flag followed by "zuvo:x" still answers false, because
    // the loop goes on after finding the flag and returns here. Stopping at the flag would break
    // that rule.
    if (is_deep_link(args[i])) return false;
    if (args[i] == "--disable-screen-capture-protection") flag = true;
  }
  return flag;
}

std::optional<bool> read_screen_capture_override(std::string_view text) {
  // Bytes that are not UTF-8 are turned away before the JSON is read, and count as a file that
  // does not decode.
  if (!is_valid_utf8(text)) return std::nullopt;
  return read_bool_member(text, "disabled");
}

std::string serialize_screen_capture_override(bool disabled) {
  return Json{{"disabled", disabled}}.dump(2);
}

std::shared_ptr<ScreenCaptureState> resolve_capture_override_at_startup(App& app) {
  auto state = std::make_shared<ScreenCaptureState>();
  state->via_flag = args_request_capture_override(app.args());
  // An unresolved folder, an unreadable file and a file that does not decode all leave
  // file_disabled false, so a damaged override file cannot switch the protection off.
  if (app.folders().app_data)
    if (auto text = read_file_text(*app.folders().app_data / "screen-capture.json"))
      state->file_disabled = read_screen_capture_override(*text).value_or(false);
  log_event(LogLevel::Info, kScreenCaptureTarget, "",
            {{"event", "screen_capture_override_resolved"},
             {"file_disabled", state->file_disabled.load()}, {"via_flag", state->via_flag.load()}});
  return state;
}

void apply_capture_protection_to_window(App& app, const std::string& label, bool protect,
                                        std::string_view site) {
  // Checked first so that a vanished window is logged as a failure, not as an unsupported
  // platform. The caller gets no result either way, which lets a loop over several windows
  // continue.
  if (!app.windows().has_window(label)) {
    log_event(LogLevel::Warn, kScreenCaptureTarget, "",
              {{"event", "screen_capture_protection_failed"}, {"platform", std::string(kPlatform)},
               {"site", site}, {"error_kind", kWindowLayerError}});
    return;
  }
  // X11 and GTK 3 cannot exclude a window from capture: the request is
  // recorded, and the log says it could not be applied rather than that it was.
  const bool supported = app.windows().set_content_protected(label, protect);
  log_event(LogLevel::Info, kScreenCaptureTarget, "",
            {{"event", supported ? "screen_capture_protection_applied" : "screen_capture_protection_unsupported"},
             {"platform", std::string(kPlatform)}, {"site", site}, {"enabled", protect},
             {"supported", supported}});
}

Result<void, std::string> apply_startup_capture_protection(App& app) {
  constexpr std::string_view site = "startup_init";
  if (!app.windows().has_window(std::string(kMainLabel))) {
    log_main_window_missing(site);
    return std::unexpected(std::string("the main window does not exist"));
  }
  // Stays true when the state is missing, so start-up then asks for protection without consulting
  // the overrides.
  bool protect = true;
  if (auto s = app.state<ScreenCaptureState>()) {
    s->requested = true;
    protect = effective(*s);
  } else {
    log_state_absent("screen-capture state not managed; applying the requested value unresolved", site);
  }
  // The request goes out before show, so the window is not revealed ahead of it.
  apply_capture_protection_to_window(app, std::string(kMainLabel), protect, site);
  if (!app.windows().show(std::string(kMainLabel)))
    return std::unexpected(std::string("the main window could not be shown"));
  return {};
}

// Stores the wish even when an override is on, so it takes effect again once file_disabled is
// cleared. With requested true and via_flag true, the state keeps true and the answer is false.
bool apply_requested_protection(App& app, bool requested, std::string_view site) {
  auto s = app.state<ScreenCaptureState>();
  if (!s) {
    log_state_absent("screen-capture state not managed; applying the requested value unresolved", site);
    return requested;
  }
  s->requested = requested;
  return requested && !s->via_flag.load() && !s->file_disabled.load();
}

// Answers the bare wish without the overrides. Callers pass it through apply_requested_protection,
// which combines it with them; used alone it would ignore an override.
bool reassert_capture_protection(App& app, std::string_view site) {
  auto s = app.state<ScreenCaptureState>();
  if (!s) {
    log_state_absent("screen-capture state not managed; re-asserting protection", site);
    return true;
  }
  return s->requested.load();
}

bool protect_detached_window(App& app, std::string_view site) {
  auto s = app.state<ScreenCaptureState>();
  if (!s) {
    log_state_absent("screen-capture state not managed; protecting the detached window", site);
    return true;
  }
  return effective(*s);
}

void apply_screen_capture_protection_all(App& app, bool requested, std::string_view site) {
  // Runs before the window check, so the wish is stored even when there is no main window to apply
  // it to.
  bool protect = apply_requested_protection(app, requested, site);
  const std::string main(kMainLabel);
  if (!app.windows().has_window(main)) {
    log_main_window_missing(site);
    return;
  }
  apply_capture_protection_to_window(app, main, protect, site);
  // Without a registry there are no detached labels to visit, and the work ends with the main
  // window.
  auto registry = app.state<DetachedWindowRegistry>();
  if (!registry) return;
  for (const auto& label : open_window_labels(*registry)) {
    // A label can still be registered after its window has gone; skipping it here avoids a failure
    // record for a window that needs nothing.
    if (!app.windows().has_window(label)) continue;
    // The answer is worked out again for each label, so an override that changes during the loop
    // reaches the windows still to come.
    apply_capture_protection_to_window(app, label, protect_detached_window(app, site), site);
  }
}

// Serves the main window too, through show_protected_window. Each of the two requests writes its
// own log record, so one reveal gives two. The results of unminimize, show and focus are not
// looked at, so a failed step does not stop the later ones.
void protect_new_detached_window(App& app, const std::string& label, std::string_view site,
                                 bool protect) {
  apply_capture_protection_to_window(app, label, protect, site);
  app.windows().unminimize(label);
  app.windows().show(label);
  apply_capture_protection_to_window(app, label, protect, site);
  app.windows().focus(label);
}

void show_protected_window(App& app, std::string_view site) {
  const std::string main(kMainLabel);
  if (!app.windows().has_window(main)) {
    log_main_window_missing(site);
    return;
  }
  // Reads the wish and stores the same value back, so a reveal does not change it; the second call
  // is there to bring in the overrides.
  bool requested = reassert_capture_protection(app, site);
  bool protect = apply_requested_protection(app, requested, site);
  protect_new_detached_window(app, main, site, protect);
}

// Here "effective" has the opposite sense to the helper effective(): with file_disabled false and
// via_flag true it is true, while the helper answers false. The wish in requested plays no part in
// this record.
Json screen_capture_status_json(const ScreenCaptureState& state) {
  bool disabled = state.file_disabled.load();
  bool via_flag = state.via_flag.load();
  Json out = Json::object();
  out["disabled"] = disabled;
  out["via_flag"] = via_flag;
  out["effective"] = disabled || via_flag;
  out["supported"] = false;
  return out;
}

namespace {

CommandResult show_protected(CommandCall& call) {
  show_protected_window(call.app, "webview_reveal");
  return Json(nullptr);
}

CommandResult override_get(CommandCall& call) {
  auto state = call.app.state<ScreenCaptureState>();
  if (!state) return std::unexpected(missing_state(call, "state"));
  return screen_capture_status_json(*state);
}

// Order matters: argument, state, folder, file, flag, windows. The flag follows the file, so a
// failed write leaves memory and disk as they were, and the windows follow the flag because the
// protection is computed from it.
CommandResult override_set(CommandCall& call) {
  App& app = call.app;
  const bool disabled = TRY(arg_bool(call, "disabled"));
  auto state = app.state<ScreenCaptureState>();
  if (!state) return std::unexpected(missing_state(call, "state"));

  // Every failure answers before the state changes.
  if (!app.folders().app_data) return std::unexpected(override_error_io(IoFailureKind::Other));
  const fs::path& folder = *app.folders().app_data;
  if (auto made = create_private_folders(folder); !made)
    return std::unexpected(override_error_io(io_failure_kind(made.error())));
  if (auto w = write_file_atomic_local(folder / "screen-capture.json",
                                       serialize_screen_capture_override(disabled));
      !w)
    return std::unexpected(override_error_io(io_failure_kind(w.error())));
  state->file_disabled = disabled;
  log_event(LogLevel::Info, kScreenCaptureCommandsTarget, "",
            {{"event", "screen_capture_override_written"}, {"disabled", disabled},
             {"via_flag", state->via_flag.load()}});
  constexpr std::string_view site = "runtime_apply";
  // Passes the stored wish back in, since this command changes only the override. With the wish
  // true and disabled true, the main window is asked for protect = false; a later call with
  // disabled false restores true unless via_flag is on.
  apply_screen_capture_protection_all(app, reassert_capture_protection(app, site), site);
  return screen_capture_status_json(*state);
}

constexpr CommandEntry<CallHandler> kCommands[] = {
    {"screen_capture_override_get", override_get},
    {"screen_capture_override_set", override_set},
    {"screen_capture_show_protected", show_protected},
};

}  // namespace

CallTable screen_capture_commands() { return kCommands; }

}  // namespace zuvo::desktop
