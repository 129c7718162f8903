// The core library on the host: its asynchronous runtime, the folder and
// event provider, and the plug-ins whose commands the core implements.
#pragma once

#include "desktop/host/app.h"

namespace zuvo::desktop {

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

}  // namespace zuvo::desktop
