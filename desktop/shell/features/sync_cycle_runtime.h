// The sync cycle on the host: the commands of cycles, status, conflicts
// and quarantine (the loop itself starts from the setup slots).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/session/roles.h"
#include "desktop/host/app.h"
#include "desktop/shell/run_events.h"

namespace zuvo::desktop {

// None when the command is not one of these.
std::optional<CommandResult> sync_cycle_command(CommandCall& call);
std::vector<std::string_view> sync_cycle_command_names();
// Uploads a re-wrapped vault.meta, waiting a bounded time for a running
// cycle; "paths" must outlive the role.
std::shared_ptr<RekeyRole> sync_rekey_role(const VaultPathProvider& paths);
// The one relay of the sync tasks to the App, made on first use.
std::shared_ptr<SyncEventRelay> sync_event_relay(App& app);

}  // namespace zuvo::desktop
