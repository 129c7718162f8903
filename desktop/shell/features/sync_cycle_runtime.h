// The sync cycle on the host: the commands of cycles, status, conflicts
// and quarantine (the loop itself starts from the setup slots).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/plugins/sync/cycle/cycle.h"
#include "core/session/roles.h"
#include "desktop/host/app.h"
#include "desktop/shell/run_events.h"

namespace zuvo::desktop {

// None when the command is not one of these.
std::optional<CommandResult> sync_cycle_command(CommandCall& call);
std::vector<std::string_view> sync_cycle_command_names();
// One cycle run at once, as `sync_now` runs it, for a command that needs
// this device current first; none when no vault is unlocked.
std::optional<sync::CycleOutcome> sync_cycle_now(CommandCall& call);
// The server's copies of the deletions this device holds on record without
// a note file (sync::served_deletions_on_record); none when a read failed.
std::optional<sync::ServedDeletions> sync_served_deletions(CommandCall& call);
// Uploads a re-wrapped vault.meta, waiting a bounded time for a running
// cycle; "paths" must outlive the role.
std::shared_ptr<RekeyRole> sync_rekey_role(const VaultPathProvider& paths);
// The one relay of the sync tasks to the App, made on first use.
std::shared_ptr<SyncEventRelay> sync_event_relay(App& app);

}  // namespace zuvo::desktop
