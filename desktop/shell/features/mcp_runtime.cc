// The "mcp" plug-in on the host: the external-access views on the vault
// session and the note table of "vault-indices".
#include "core/plugins/mcp/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher mcp_dispatcher() {
  return session_dispatcher(handled_by(mcp::mcp_commands()), [](CommandCall& call, UnlockHandles& session) {
    auto rt = call.app.state<SearchRuntime>();
    if (!rt) return CommandResult(std::unexpected(missing_state(call, "indices")));
    mcp::McpContext ctx{*session.state, *session.paths, local_vault_io(), *rt->indices};
    return answer_of(mcp::mcp_commands().invoke(ctx, call.command, call.args));
  });
}

}  // namespace zuvo::desktop
