// The notes command table bound to the host's runtime.
#include "core/plugins/notes/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/device_binding/device_id.h"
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

// The sealed bytes of a note about to be deleted whose server copy only a
// retired key opens (see note_unpushed_since_rekey), with the vault's notes
// folder and keys as they stand now.
struct KeptForDeletion {
  Path notes_dir;
  notes::NoteId id;
  Bytes sealed;
};
std::optional<KeptForDeletion> keep_for_deletion(UnlockHandles& handles, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("noteId") || !args["noteId"].is_string()) return std::nullopt;
  auto id = notes::strict_parse_note_id(args["noteId"].get<std::string>());
  if (!id || !handles.paths || !handles.state) return std::nullopt;
  auto root = vault_root_or_default(*handles.paths, handles.state->slots.active_id());
  if (!root) return std::nullopt;
  auto dir = resolve_notes_dir(*root);
  if (!dir) return std::nullopt;
  auto sealed = run_to_end(sync::note_unpushed_since_rekey(local_vault_io(), *root, *dir, *id));
  if (!sealed) return std::nullopt;
  return KeptForDeletion{*dir, *id, std::move(*sealed)};
}

// Such a note stays here marked deleted, so that the next cycle can mark
// the server's copy under the vault's new keys.
void mark_instead_of_removing(UnlockHandles& handles, KeptForDeletion kept) {
  auto active = handles.state->slots.active_vault();
  if (!active || !handles.paths) return;
  auto root = vault_root_or_default(*handles.paths, active->id);
  if (!root) return;
  auto actor = run_to_end(device_binding::kept_device_actor_id(*handles.paths, local_vault_io(), *root));
  if (!actor) return;
  notes::NoteKeys keys{active->items_key.copy(), active->meta_vault_id.bytes};
  auto kept_marked = run_to_end(sync::keep_note_marked_deleted(local_vault_io(), kept.notes_dir, kept.id,
                                                               std::move(kept.sealed), std::move(keys), *actor));
  if (!kept_marked || !*kept_marked)
    log_event(LogLevel::Warn, "zuvo_desktop::notes",
              {{"message", "a deleted note that the server holds under a retired key could not be kept marked; its "
                           "deletion may not reach the other devices"},
               {"stage", "note_delete"}});
}

// The changes of a note about to be deleted, with its vault's root.
struct HeldAtDeletion {
  Path root;
  notes::NoteId id;
  std::vector<std::string> changes;
};
std::optional<HeldAtDeletion> held_at_deletion(UnlockHandles& handles, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("noteId") || !args["noteId"].is_string()) return std::nullopt;
  auto id = notes::strict_parse_note_id(args["noteId"].get<std::string>());
  if (!id || !handles.paths || !handles.state) return std::nullopt;
  auto active = handles.state->slots.active_vault();
  if (!active) return std::nullopt;
  auto root = vault_root_or_default(*handles.paths, active->id);
  if (!root) return std::nullopt;
  auto dir = resolve_notes_dir(*root);
  if (!dir) return std::nullopt;
  notes::NoteKeys keys{active->items_key.copy(), active->meta_vault_id.bytes};
  auto changes = run_to_end(sync::note_changes_before_deletion(local_vault_io(), *dir, *id, std::move(keys)));
  if (!changes) return std::nullopt;
  return HeldAtDeletion{*root, *id, std::move(*changes)};
}

// Kept on the note's sync record before the deletion is queued, so the
// cycle that pushes it can tell whether a newer server copy holds anything
// the person had not seen when deleting.
void record_held_at_deletion(HeldAtDeletion held) {
  if (!run_to_end(sync::record_deletion_changes(local_vault_io(), held.root, held.id, std::move(held.changes))))
    log_event(LogLevel::Warn, "zuvo_desktop::notes",
              {{"message", "what a deleted note held could not be kept on its sync record; a newer server copy "
                           "will bring it back"},
               {"stage", "note_delete"}});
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
    std::optional<KeptForDeletion> kept;
    std::optional<HeldAtDeletion> held;
    if (call.command == "note_delete") kept = keep_for_deletion(*handles, call.args);
    if (call.command == "note_delete" && !kept) held = held_at_deletion(*handles, call.args);
    auto reply = run_to_end(notes::notes_commands().invoke(ctx, call.command, call.args));
    if (reply && call.command == "note_delete") {
      if (kept) mark_instead_of_removing(*handles, std::move(*kept));
      if (held) record_held_at_deletion(std::move(*held));
      queue_deletion(*handles, call.args);
    }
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
