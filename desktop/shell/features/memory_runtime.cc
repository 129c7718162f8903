// The "memory" plug-in on the host, on the vault session of "vault-unlock".
#include "core/command_args.h"
#include "core/plugins/agent_memory/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher memory_dispatcher() {
  return session_dispatcher(handled_by(agent_memory::memory_commands()), [](CommandCall& call, UnlockHandles& session) {
    // A directive that names its text or time twice could be read as either.
    if (!call.repeated_key_args.empty())
      return CommandResult(std::unexpected(Json(invalid_arg(call.repeated_key_args.front()))));
    agent_memory::MemoryCommandContext ctx{*session.state, *session.paths, local_vault_io(), session.hooks};
    return answer_of(agent_memory::memory_commands().invoke(ctx, call.command, call.args));
  });
}

}  // namespace zuvo::desktop
