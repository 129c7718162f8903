// The notes command table bound to the host's runtime.
#include "core/plugins/notes/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "core/vault_io.h"
#include "desktop/plugins/notes/desktop_commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

namespace {

// A removed note is queued for the next sync cycle whoever removed it, so
// its deletion reaches the server and the other devices.
void queue_deletion(UnlockHandles& handles, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("noteId") || !args["noteId"].is_string()) return;
  auto id = notes::strict_parse_note_id(args["noteId"].get<std::string>());
  if (!id || !handles.paths || !handles.state) return;
  auto root = vault_root_or_default(*handles.paths, handles.state->slots.active_id());
  if (!root) return;
  std::string hex;
  for (char ch : notes::note_id_text(*id))
    if (ch != '-') hex += ch;
  if (!run_to_end(sync::add_note_tombstone(local_vault_io(), *root, hex)))
    log_event(LogLevel::Warn, "zuvo_desktop::notes",
              {{"message", "a deleted note could not be queued for sync"}, {"stage", "note_delete"}});
}

}  // namespace

Dispatcher notes_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (auto exported = notes_export_command(call)) return exported;
    if (!notes::notes_commands().handles(call.command)) return std::nullopt;
    // The notes work on the vault session that vault-unlock set up.
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    notes::NotesContext ctx = notes_context(*handles);
    auto reply = run_to_end(notes::notes_commands().invoke(ctx, call.command, call.args));
    if (reply && call.command == "note_delete") queue_deletion(*handles, call.args);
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
