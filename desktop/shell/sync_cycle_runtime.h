// The sync cycle on the host: the commands of cycles, status, conflicts
// and quarantine (the loop itself starts from the setup slots).
#pragma once

#include <memory>
#include <optional>

#include "desktop/host/app.h"
#include "desktop/shell/sync_runtime.h"

namespace zuvo::desktop {

// None when the command is not one of these.
std::optional<CommandResult> sync_cycle_command(CommandCall& call);
// The one relay of the sync tasks to the App, made on first use.
std::shared_ptr<SyncEventRelay> sync_event_relay(App& app);

}  // namespace zuvo::desktop
