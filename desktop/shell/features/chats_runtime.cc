// The "chats" plug-in on the host, on the vault session of "vault-unlock".
#include "core/plugins/chats/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher chats_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!chats::chats_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    chats::ChatsContext ctx{*handles->state, *handles->paths, local_vault_io(), handles->hooks};
    auto reply = run_to_end(chats::invoke_chats(ctx, call.command, call.args));
    if (reply) return CommandResult(Json(*reply));
    return CommandResult(std::unexpected(Json(reply.error())));
  };
}

}  // namespace zuvo::desktop
