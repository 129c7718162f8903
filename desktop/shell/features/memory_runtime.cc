// The "memory" plug-in on the host, on the vault session of "vault-unlock".
#include "core/plugins/agent_memory/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher memory_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!agent_memory::memory_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    agent_memory::MemoryCommandContext ctx{*handles->state, *handles->paths, local_vault_io(), handles->hooks};
    auto reply = run_to_end(agent_memory::invoke_memory(ctx, call.command, call.args));
    if (reply) return CommandResult(Json(*reply));
    return CommandResult(std::unexpected(Json(reply.error())));
  };
}

}  // namespace zuvo::desktop
