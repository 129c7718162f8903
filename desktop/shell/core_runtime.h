// The core plug-ins whose commands the core implements, as the host binds
// them: one dispatcher (and set-up step) a plug-in, declared here and
// defined in desktop/shell/features/. The loop they run on is
// desktop/runtime/core_loop.h, the session handles they share
// desktop/runtime/handles.h. A core plug-in is registered by one row of
// core_plugin_bindings() (core_runtime.cc), which also puts the unlock roles
// together (desktop_unlock_services).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "core/inference/state.h"
#include "core/net/tor_gate.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/scheme_core.h"
#include "desktop/host/app.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"

namespace zuvo::desktop {

// The answer of a core command whose value and error record are both JSON,
// run to its end on the core loop.
inline CommandResult answer_of(asio::awaitable<Result<Json, Json>> task) {
  auto reply = run_to_end(std::move(task));
  if (reply) return CommandResult(std::move(*reply));
  return CommandResult(std::unexpected(std::move(reply.error())));
}

// The check of a core plug-in's command set (core/command_set.h), which
// lives as long as the program.
template <class Set>
auto handled_by(const Set& commands) {
  return [set = &commands](std::string_view command) { return set->handles(command); };
}

// The dispatcher of a core plug-in on the vault session: `handles` tells its
// commands, `run` answers one from the session's handles. Without a session
// the error record names `state_name` as the missing state.
template <class Handles, class Run>
Dispatcher session_dispatcher(Handles handles, Run run, std::string_view state_name = "state") {
  return [handles, run, state_name](CommandCall& call) -> std::optional<CommandResult> {
    if (!handles(call.command)) return std::nullopt;
    auto session = call.app.state<UnlockHandles>();
    if (!session) return CommandResult(std::unexpected(missing_state(call, state_name)));
    return run(call, *session);
  };
}

// The host's hooks over its slots (DesktopHooks, desktop/shell/hooks/desktop_hooks.h).
std::shared_ptr<Hooks> make_desktop_hooks(App& app);

// Routes core events and panics into the shell's log and crash record.
void install_core_log_bridge();
using TorRoutingGate = net::TorGate;
// Restores the stored routing setting into the gate in force (blocking;
// desktop/shell/features/sync_runtime.cc, beside the sidecar's start).
void restore_tor_routing_into(App& app, const std::shared_ptr<TorRoutingGate>& gate);
// The bindings below. Each `*_command_names()` lists the names of the table
// a dispatcher reads, in its order, for the catalogue (desktop/shell/catalog.cc).

// Dispatcher and set-up step of "snapshots" (desktop/shell/features/snapshots_runtime.cc);
// the set-up step fills the snapshot hook slots.
Dispatcher snapshots_dispatcher();
SetupStep snapshots_setup();
// Dispatcher and set-up step of "live" (desktop/shell/features/live_runtime.cc);
// the set-up step fills the live reset's hook slot.
Dispatcher live_dispatcher();
SetupStep live_setup();
// Dispatcher and set-up step of "vault-unlock" (desktop/shell/features/vault_unlock_runtime.cc).
Dispatcher vault_unlock_dispatcher();
SetupStep vault_unlock_setup();
// Dispatcher of "notes", on the vault session of "vault-unlock".
Dispatcher notes_dispatcher();
// Drops the active vault's loaded note documents (on the system's low-memory
// warning); the next update of a note loads its record again.
void release_note_documents(App& app);
// Counts one local change for the sync loop, which then starts a cycle after
// its debounce.
void note_local_sync_change(App& app);
// Dispatcher of "prefs", on the same vault session, and its set-up step.
Dispatcher prefs_dispatcher();
SetupStep prefs_setup();
// Dispatcher and set-up step of "attachments" (desktop/shell/features/attachments_runtime.cc).
Dispatcher attachments_dispatcher();
// The reference registry's and the recording commands (recording_runtime.h),
// answered by that dispatcher beside the core's table.
std::vector<std::string_view> attachment_refs_command_names();
std::vector<std::string_view> recording_command_names();
SetupStep attachments_setup();
// Dispatcher and set-up step of "importer" (desktop/shell/features/import_runtime.cc).
Dispatcher importer_dispatcher();
// The importer's commands the desktop answers itself (the rest are the core's).
std::vector<std::string_view> importer_desktop_command_names();
SetupStep importer_setup();
// One request of the "attachment" URI scheme, as the web view hands it over.
struct AttachmentSchemeRequest {
  std::string webview;                // label of the calling web view
  std::string uri;                    // the whole request URI
  std::optional<std::string> origin;  // the Origin header, if sent
  std::optional<std::string> range;   // the Range header, if sent
};
attachments::SchemeResponse attachment_scheme_handler(App& app, const AttachmentSchemeRequest& request);
// The attachment id a scheme URI names: the first path segment other than
// "localhost", else the host without ".localhost" (empty when neither).
std::string scheme_attachment_id(std::string_view uri);

// "notes" with its "note_search"; the set-up step registers SearchRuntime
// and puts the search hooks and the persist at exit in place (the setup hook
// starts the 30-second flush: start_search_index_sync).
Dispatcher notes_search_dispatcher();
// "note_search", the search's command of "notes".
std::vector<std::string_view> note_search_command_names();
SetupStep search_setup();
// Dispatcher of "vault-indices".
Dispatcher vault_indices_dispatcher();
// The vault-lifecycle plug-ins (desktop/shell/features/lifecycle_runtime.cc).
Dispatcher vault_creation_dispatcher();
SetupStep vault_creation_setup();
Dispatcher vault_recover_dispatcher();
Dispatcher vault_change_password_dispatcher();
Dispatcher quick_unlock_dispatcher();
SetupStep quick_unlock_setup();
Dispatcher vault_delete_dispatcher();
Dispatcher vault_repair_dispatcher();
Dispatcher vault_label_dispatcher();
SetupStep vault_label_setup();

// Dispatcher and set-up step of "export" (desktop/shell/features/export_runtime.cc).
Dispatcher export_dispatcher();
std::vector<std::string_view> export_command_names();
SetupStep export_setup();
// "workspace" and "graph-layout" (desktop/shell/features/workspace_runtime.cc); the
// set-up step fills the save at exit and the staging slot's lock hook.
Dispatcher workspace_dispatcher();
std::vector<std::string_view> workspace_command_names();
SetupStep workspace_setup();
Dispatcher graph_layout_dispatcher();
std::vector<std::string_view> graph_layout_command_names();
// "themes" (desktop/shell/features/themes_runtime.cc).
Dispatcher themes_dispatcher();
std::vector<std::string_view> themes_command_names();
// "chats" (desktop/shell/features/chats_runtime.cc) and "memory", the agent's
// memory and personality (memory_runtime.cc).
Dispatcher chats_dispatcher();
Dispatcher memory_dispatcher();
// "agent": runs, scope approval, previews, the probe (desktop/shell/features/agent_runtime.cc);
// its set-up step registers the run and session tables and fills the lock hook.
Dispatcher agent_dispatcher();
Result<void, std::string> agent_setup(App& app);
// The inference state of "local-inference" (none before its set-up step).
std::shared_ptr<inference::InferenceState> local_inference_state(App& app);
// "mcp": the external-access views (desktop/shell/features/mcp_runtime.cc).
Dispatcher mcp_dispatcher();
// "sync" (desktop/shell/features/sync_runtime.cc) and the names in a shared vault,
// "member-names" and "device-binding" (desktop/shell/features/names_runtime.cc).
Dispatcher sync_dispatcher();
// Its names come from every table its dispatcher reads.
std::vector<std::string_view> sync_command_names();
SetupStep sync_setup();
Dispatcher member_names_dispatcher();
std::vector<std::string_view> member_names_command_names();
Dispatcher device_binding_dispatcher();

// "local-inference" (desktop/shell/features/local_inference_runtime.cc): the
// engines, the generation and endpoint commands, the lock step.
Dispatcher local_inference_dispatcher();
std::vector<std::string_view> local_inference_command_names();
SetupStep local_inference_setup();

// Core plug-ins wired into the host: name, dispatcher and optional set-up
// step. One entry a plug-in; each lives in its own desktop/shell/features/*_runtime.cc.
struct CorePluginBinding {
  std::string_view name;
  Dispatcher (*dispatcher)();
  SetupStep (*setup)();
};
const std::vector<CorePluginBinding>& core_plugin_bindings();

}  // namespace zuvo::desktop
