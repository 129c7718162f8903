// The notes command table bound to the host's runtime.
#include "core/plugins/notes/commands.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "core/vault_io.h"
#include "desktop/plugins/notes/desktop_commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

Dispatcher notes_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (auto exported = notes_export_command(call)) return exported;
    if (!notes::notes_handles(call.command)) return std::nullopt;
    // The notes work on the vault session that vault-unlock set up.
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    notes::NotesContext ctx = notes_context(*handles);
    auto reply = run_to_end(notes::invoke_notes(ctx, call.command, call.args));
    if (reply) return CommandResult(nlohmann::json(*reply));
    return CommandResult(std::unexpected(nlohmann::json(reply.error())));
  };
}

void release_note_documents(App& app) {
  auto handles = app.state<UnlockHandles>();
  if (!handles) return;
  if (auto vault = handles->state->slots.active_vault(); vault && vault->note_docs) vault->note_docs->clear();
}

}  // namespace zuvo::desktop
