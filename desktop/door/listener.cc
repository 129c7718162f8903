// The CLI socket's listener: open while the active vault is unlocked with
// the door switched on.
#include <unistd.h>

#include "core/plugins/prefs/load.h"
#include "desktop/door/door.h"
#include "desktop/door/tools.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {

namespace {
constexpr std::string_view kTarget = "zuvo_desktop_lib::mcp_door";
// How often the listener looks whether the vault was locked meanwhile.
constexpr int kLockPollMs = 250;

bool vault_unlocked(App& app) {
  auto handles = app.state<UnlockHandles>();
  return handles && handles->state->slots.focused_kind() == SlotKind::Unlocked;
}
}  // namespace

// The handlers keep a reference to app, so it must outlive the door.
McpDoor::McpDoor(App& app)
    : app_(app),
      server_(std::string(kTarget), kDoorMaxFrameBytes,
              FrameServer::Handlers{
                  [&app](std::string_view payload) { return handle_door_request(app, payload); },
                  [] { return door_refusal("request_too_large", "The request was larger than Zuvo accepts. Nothing was changed."); },
                  // A lock from anywhere (the auto-lock, another window)
                  // closes the socket; the next unlock opens it again.
                  [&app] { return vault_unlocked(app); },
                  nullptr},
              kLockPollMs) {}

// Missing handles, a locked vault and preferences that do not load all count as a door switched
// off. The lock is tested first, so a locked vault's preferences are not read.
bool door_wanted(App& app) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !vault_unlocked(app)) return false;
  auto prefs = run_to_end(prefs::read_active_prefs(*handles->paths, *handles->state, local_vault_io()));
  return prefs && prefs->cli_enabled;
}

void door_reconcile(App& app) {
  if (auto door = app.state<McpDoor>()) door->reconcile();
}

Dispatcher watch_active_vault(Dispatcher inner) {
  return [inner = std::move(inner)](CommandCall& call) -> std::optional<CommandResult> {
    // Compares the active vault's id before and after the call. A command the inner dispatcher
    // does not answer, or one that leaves the id as it was, does not touch the door here.
    auto handles = call.app.state<UnlockHandles>();
    const auto before = handles ? handles->state->slots.active_id() : std::nullopt;
    auto answer = inner(call);
    if (answer && handles && handles->state->slots.active_id() != before) door_reconcile(call.app);
    return answer;
  };
}

void McpDoor::reconcile() {
  // Makes the question and the start or stop one step, so two commands finishing together cannot
  // act on each other's half-done change.
  std::lock_guard guard(reconcile_mutex_);
  const bool want = door_wanted(app_);
  // Nothing happens when the socket already is as wanted, so repeated calls do not disturb an open
  // listener.
  if (want == server_.listening()) return;
  server_.stop();
  if (!want) return;
  // Without an app data folder or a fitting socket path the door stays closed. Callers learn of it
  // from listening(), since reconcile returns nothing.
  auto folder = app_.folders().app_data;
  if (!folder) return;
  const std::string app_folder = folder->string();
  auto path = ipc::socket_path(ipc::socket_folder(app_folder), ipc::cli_pipe_name(app_folder));
  if (!path) {
    log_event(LogLevel::Warn, kTarget, "", {{"stage", "listen"}, {"outcome", "path_too_long"}});
    return;
  }
  server_.start(*path);
}

void McpDoor::stop() { server_.stop(); }

bool McpDoor::listening() const { return server_.listening(); }

}  // namespace zuvo::desktop
