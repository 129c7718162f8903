// The sweeps role of the desktop Hooks: the background passes over the vault
// after an unlock (dictionary, stray blobs, the attachment references, whose
// notes are read and decoded on several threads at once).
#include "desktop/shell/hooks/desktop_hooks.h"

#include "core/paths.h"
#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/run_events.h"

namespace zuvo::desktop {
namespace {

void rebuild_skipped(std::string_view reason) {
  log_event(LogLevel::Warn, DesktopHooks::kLogTarget, "",
            {{"event", "attachment_refs_rebuild_skipped"}, {"reason", reason}});
}

}  // namespace

asio::awaitable<void> DesktopHooks::start_dictionary_hydration(VaultRuntimeState& state) {
  if (auto fn = slot(&SweepHookSlots::dictionary_hydration)) co_await fn(state);
}
asio::awaitable<void> DesktopHooks::start_stray_blob_sweep(VaultRuntimeState& state) {
  if (auto fn = slot(&SweepHookSlots::stray_blob_sweep)) co_await fn(state);
}
asio::awaitable<void> DesktopHooks::start_reference_rebuild(VaultRuntimeState& state) {
  co_await rebuild_attachment_refs(app_, state);
}

asio::awaitable<void> rebuild_attachment_refs(App& app, VaultRuntimeState& state) {
  auto registry = app.state<AttachmentRefRegistry>();
  if (!registry) co_return;
  // One lookup gives the vault and its keys together, so a vault switched
  // in meanwhile is never read with another vault's key.
  std::optional<VaultId> id;
  std::optional<notes::NoteKeys> keys;
  if (auto g = state.slots.active_vault()) {
    id = g->id;
    keys = notes::NoteKeys{g->items_key.copy(), g->meta_vault_id.bytes};
  }
  DesktopPathProvider paths(app);
  auto root = resolve_vault_root_io(paths, id);
  if (!root) {
    rebuild_skipped("vault_dir_resolution_failed");
    co_return;
  }
  if (!keys) {
    rebuild_skipped("slot_not_unlocked");
    co_return;
  }
  VaultIo& io = local_vault_io();
  const Path notes_dir = *root / "notes";
  std::vector<DirEntryInfo> entries;
  auto listed = co_await io.list_dir(notes_dir);
  if (listed) {
    entries = std::move(*listed);
  } else if (listed.error() != zuvo::IoFailureKind::NotFound) {
    rebuild_skipped("scan_failed");
    co_return;
  }
  auto pairs = co_await attachments::scan_note_refs(io, notes_dir, notes::list_note_ids(entries), *keys);
  if (!pairs) {
    rebuild_skipped("scan_failed");
    co_return;
  }
  for (const auto& [note, ids] : *pairs) apply_note_attachment_refs(*registry, note, ids);
  log_event(LogLevel::Info, DesktopHooks::kLogTarget, "", {{"event", "attachment_refs_rebuilt"}, {"notes", pairs->size()}});
}

}  // namespace zuvo::desktop
