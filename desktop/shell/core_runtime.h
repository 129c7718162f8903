// The core library on the host: its asynchronous runtime, the folder and
// event provider, and the plug-ins whose commands the core implements.
//
// The host runs core tasks on one loop (core_io); run_to_end hands a task to
// it through its doorbell and waits on a core/one_shot.h signal. At exit both
// programs call end_run (run_events.h), which stops that loop before the App
// goes. A core plug-in is registered by one row of core_plugin_bindings()
// (core_runtime.cc), which also puts the unlock roles together
// (desktop_unlock_services).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <memory>

#include "core/hooks.h"
#include "core/loop_doorbell.h"
#include "core/net/tor_gate.h"
#include "core/one_shot.h"
#include "core/paths.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/scheme_core.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "core/plugins/vault_unlock/services.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

// The event loop that runs the core's tasks (one thread, started on first use).
asio::io_context& core_io();
// The door into that loop for work handed over from other threads.
LoopDoorbell& core_doorbell();

// For the program's exit only: the loop takes no further step, and this
// returns once the step it is running has returned (calling `pump` while it
// waits, for a step that waits on the caller's own loop). The background
// tasks' frames stay where they are, never resumed; a run_to_end after this
// would wait for ever.
void stop_core_loop(const std::function<void()>& pump = {});

// Runs a core task on that loop and waits for its answer (one futex wait
// and wake when the answer is not there at once, nothing more).
template <typename T>
T run_to_end(asio::awaitable<T> task) {
  SpawnOutcome<T> outcome;
  // Spawned from the loop thread itself: asking costs no lock shared with it.
  core_doorbell().post([t = std::move(task), h = outcome.handler()]() mutable {
    asio::co_spawn(core_io(), std::move(t), std::move(h));
  });
  outcome.done.wait();
  return outcome.take();
}

// Folders and interface events of the host, as the core asks for them.
class DesktopPathProvider final : public VaultPathProvider {
 public:
  explicit DesktopPathProvider(App& app);
  std::optional<Path> base_dir() const override;
  std::optional<Path> account_dir() const override;
  void emit_event(std::string_view name, const nlohmann::json& payload) const override;
  // The host clock, so slot times and activity stamps share the auto-lock's time.
  uint64_t monotonic_ms() const override;
  // The host clock's wall time (HostClock::unix_ms).
  uint64_t now_unix_ms() const override;
  uint64_t now_unix_secs() const override;

 private:
  App& app_;
};

// The vault session set up by "vault-unlock"; other core plug-ins work on it
// (`call.app.state<UnlockHandles>()`).
struct UnlockHandles {
  std::shared_ptr<VaultRuntimeState> state;
  std::shared_ptr<Hooks> hooks;
  std::unique_ptr<DesktopPathProvider> paths;
  std::shared_ptr<UnlockServices> services = default_unlock_services();
};
// The host's hooks over its slots (DesktopHooks, desktop/shell/hooks/desktop_hooks.h).
std::shared_ptr<Hooks> make_desktop_hooks(App& app);

// Routes core events and panics into the shell's log and crash record.
void install_core_log_bridge();
using TorRoutingGate = net::TorGate;
// Restores the stored routing setting into the gate in force (blocking;
// desktop/shell/features/sync_runtime.cc, beside the sidecar's start).
void restore_tor_routing_into(App& app, const std::shared_ptr<TorRoutingGate>& gate);
// The wall clock of the host (DesktopPathProvider::now_unix_ms).
uint64_t host_unix_ms(const App& app);
// The notes context of the session's handles, as the "notes" commands use it.
notes::NotesContext notes_context(UnlockHandles& handles);
// Dispatcher and set-up step of "snapshots" (desktop/shell/features/snapshots_runtime.cc);
// the set-up step fills the snapshot hook slots.
Dispatcher snapshots_dispatcher();
SetupStep snapshots_setup();
// Dispatcher and set-up step of "vault-unlock" (desktop/shell/features/vault_unlock_runtime.cc).
Dispatcher vault_unlock_dispatcher();
SetupStep vault_unlock_setup();
// Dispatcher of "notes", on the vault session of "vault-unlock".
Dispatcher notes_dispatcher();
// Drops the active vault's loaded note documents (on the system's low-memory
// warning); the next update of a note loads its record again.
void release_note_documents(App& app);
// Dispatcher of "prefs", on the same vault session, and its set-up step.
Dispatcher prefs_dispatcher();
SetupStep prefs_setup();
// Dispatcher and set-up step of "attachments" (desktop/shell/features/attachments_runtime.cc).
Dispatcher attachments_dispatcher();
SetupStep attachments_setup();
// The attachments context on the session's handles (also the importer's re-seal).
attachments::AttachmentsContext attachments_context(UnlockHandles& handles);
// Dispatcher and set-up step of "importer" (desktop/shell/features/import_runtime.cc).
Dispatcher importer_dispatcher();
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

// The index table of "vault-indices" and the search state of "notes", with
// the attachment-text source the search hydration uses (none: no texts).
struct SearchRuntime {
  std::shared_ptr<search::SearchState> search;
  std::shared_ptr<vault_indices::VaultIndicesState> indices;
  search::AttachmentSourceFactory attachments;
};
// "notes" with its "note_search"; the set-up step registers SearchRuntime,
// puts the search hooks in place and starts the 30-second flush.
Dispatcher notes_search_dispatcher();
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
SetupStep export_setup();
// "workspace" and "graph-layout" (desktop/shell/features/workspace_runtime.cc); the
// set-up step fills the save at exit and the staging slot's lock hook.
Dispatcher workspace_dispatcher();
SetupStep workspace_setup();
Dispatcher graph_layout_dispatcher();
// "themes" (desktop/shell/features/themes_runtime.cc).
Dispatcher themes_dispatcher();
// "mcp": the external-access views (desktop/shell/features/mcp_runtime.cc).
Dispatcher mcp_dispatcher();
// "sync" (desktop/shell/features/sync_runtime.cc) and the names in a shared vault,
// "member-names" and "device-binding" (desktop/shell/features/names_runtime.cc).
Dispatcher sync_dispatcher();
SetupStep sync_setup();
Dispatcher member_names_dispatcher();
Dispatcher device_binding_dispatcher();

// Core plug-ins wired into the host: name, dispatcher and optional set-up
// step. One entry a plug-in; each lives in its own desktop/shell/features/*_runtime.cc.
struct CorePluginBinding {
  std::string_view name;
  Dispatcher (*dispatcher)();
  SetupStep (*setup)();
};
const std::vector<CorePluginBinding>& core_plugin_bindings();

}  // namespace zuvo::desktop
