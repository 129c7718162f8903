// The "live" plug-in on the host: the live session registry of the process
// (made empty at start-up), its six commands on the vault session of
// "vault-unlock", and the reset that drops every session when the vault
// locks or another one is unlocked.
#include "core/plugins/live/registry.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/sync/transport/awareness_shared.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/setup_slots.h"

namespace zuvo::desktop {

void register_live_sessions(App& app) { app.manage(std::make_shared<live::LiveRegistry>()); }

Dispatcher live_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!live::live_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    auto registry = call.app.state<live::LiveRegistry>();
    if (!registry) return CommandResult(std::unexpected(missing_state(call, "registry")));
    notes::NotesContext notes = notes_context(*handles);
    live::LiveContext ctx{notes, registry, nullptr};
    if (auto shared = call.app.state<sync::AwarenessShared>())
      ctx.set_presence_label = [shared](std::optional<std::string> label) { shared->set_label(std::move(label)); };
    auto reply = run_to_end(live::invoke_live(ctx, call.command, call.args));
    if (reply) return CommandResult(nlohmann::json(*reply));
    return CommandResult(std::unexpected(nlohmann::json(reply.error())));
  };
}

SetupStep live_setup() {
  return [](App& app) -> Result<void, std::string> {
    set_hook_slot(app, &LockHookSlots::close_live_sessions, HookAction([&app] {
                    if (auto registry = app.state<live::LiveRegistry>()) registry->clear();
                    if (auto shared = app.state<sync::AwarenessShared>()) {
                      shared->set_label(std::nullopt);
                      shared->clear_sent_nonces();
                    }
                  }));
    return {};
  };
}

}  // namespace zuvo::desktop
