// The "mcp" plug-in on the host: the external-access views on the vault
// session and the note table of "vault-indices".
#include "core/plugins/mcp/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher mcp_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!mcp::mcp_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    auto rt = call.app.state<SearchRuntime>();
    if (!rt) return CommandResult(std::unexpected(missing_state(call, "indices")));
    mcp::McpContext ctx{*handles->state, *handles->paths, local_vault_io(), *rt->indices};
    auto reply = run_to_end(mcp::invoke_mcp(ctx, call.command, call.args));
    if (reply) return CommandResult(Json(std::move(*reply)));
    return CommandResult(std::unexpected(Json(std::move(reply.error()))));
  };
}

}  // namespace zuvo::desktop
