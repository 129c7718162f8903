// The preferences command table bound to the host's runtime.
#include <memory>
#include <string>

#include "core/plugins/prefs/commands.h"
#include "core/vault_io.h"
#include "desktop/plugins/prefs/commands.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/door/door.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {

// The tag models' release after auto-tagging is switched off is installed
// by the local-inference set-up, which owns the engines.
SetupStep prefs_setup() {
  return [](App&) -> Result<void, std::string> { return {}; };
}

Dispatcher prefs_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    // The view manifests touch no vault: their file work runs on the host.
    if (prefs_manifest::view_manifest_handles(call.command)) return prefs_manifest::view_manifest_dispatch(call);
    if (!prefs::prefs_handles(call.command)) return std::nullopt;
    // The preferences live in the vault session that vault-unlock set up.
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    prefs::PrefsWriteContext ctx{*handles->state, handles->hooks, local_vault_io(), *handles->paths};
    auto reply = run_to_end(prefs::invoke_prefs(ctx, call.command, call.args, call.repeated_key_args));
    if (call.command == "set_cli_enabled") door_reconcile(call.app);
    if (reply) return CommandResult(std::move(*reply));
    return CommandResult(std::unexpected(std::move(reply.error())));
  };
}

}  // namespace zuvo::desktop
