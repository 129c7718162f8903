// The "chats" plug-in on the host, on the vault session of "vault-unlock".
#include "core/plugins/chats/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher chats_dispatcher() {
  return session_dispatcher(handled_by(chats::chats_commands()), [](CommandCall& call, UnlockHandles& session) {
    chats::ChatsContext ctx{*session.state, *session.paths, local_vault_io(), session.hooks};
    return answer_of(chats::chats_commands().invoke(ctx, call.command, call.args));
  });
}

}  // namespace zuvo::desktop
