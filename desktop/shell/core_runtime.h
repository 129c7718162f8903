// The core library on the host: its asynchronous runtime, the folder and
// event provider, and the plug-ins whose commands the core implements.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/vault_unlock/state.h"
#include "core/vault_io.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

// The event loop that runs the core's tasks (one thread, started on first use).
asio::io_context& core_io();

// Runs a core task on that loop and waits for its answer.
template <typename T>
T run_to_end(asio::awaitable<T> task) {
  return asio::co_spawn(core_io(), std::move(task), asio::use_future).get();
}

// Folders and interface events of the host, as the core asks for them.
class DesktopPathProvider final : public VaultPathProvider {
 public:
  explicit DesktopPathProvider(App& app);
  std::optional<Path> base_dir() const override;
  std::optional<Path> account_dir() const override;
  void emit_event(std::string_view name, const nlohmann::json& payload) const override;

 private:
  App& app_;
};

// The vault session set up by "vault-unlock"; other core plug-ins work on it
// (`call.app.state<UnlockHandles>()`).
struct UnlockHandles {
  std::shared_ptr<VaultRuntimeState> state;
  std::shared_ptr<Hooks> hooks;
  std::unique_ptr<DesktopPathProvider> paths;
};

// Routes core events and panics into the shell's log and crash record.
void install_core_log_bridge();
struct TorRoutingGate;
// Restores the stored routing setting into the gate in force (blocking).
void restore_tor_routing_into(App& app, const std::shared_ptr<TorRoutingGate>& gate);
// Dispatcher and set-up step of "vault-unlock".
Dispatcher vault_unlock_dispatcher();
SetupStep vault_unlock_setup();
// Dispatcher of "notes", on the vault session of "vault-unlock".
Dispatcher notes_dispatcher();
// The vault-lifecycle plug-ins (desktop/shell/lifecycle_runtime.cc).
Dispatcher vault_creation_dispatcher();
SetupStep vault_creation_setup();
Dispatcher vault_recover_dispatcher();
Dispatcher vault_change_password_dispatcher();
Dispatcher quick_unlock_dispatcher();
Dispatcher vault_delete_dispatcher();
Dispatcher vault_label_dispatcher();
SetupStep vault_label_setup();

// Core plug-ins wired into the host: name, dispatcher and optional set-up
// step. One entry a plug-in; each lives in its own desktop/shell/*_runtime.cc.
struct CorePluginBinding {
  std::string_view name;
  Dispatcher (*dispatcher)();
  SetupStep (*setup)();
};
const std::vector<CorePluginBinding>& core_plugin_bindings();

}  // namespace zuvo::desktop
