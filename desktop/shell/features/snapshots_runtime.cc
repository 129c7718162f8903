// The "snapshots" plug-in on the host: its four commands on the vault
// session of "vault-unlock", and the snapshot operations of the desktop
// Hooks (the capture before a note file is replaced, the purge of a deleted
// note's snapshots), put into their slots at set-up.
#include "core/plugins/snapshots/commands.h"
#include "core/snapshot_args.h"
#include "core/snapshot_store.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/hooks/desktop_hooks.h"

namespace zuvo::desktop {

Dispatcher snapshots_dispatcher() {
  return session_dispatcher(snapshots::snapshots_handles, [](CommandCall& call, UnlockHandles& session) {
    notes::NotesContext ctx = notes_context(session);
    // Ordered as built: the listing's entries keep their key order.
    return answer_of(snapshots::invoke_snapshots(ctx, call.command, call.args, call.app.state<live::LiveRegistry>()));
  });
}

SetupStep snapshots_setup() {
  return [](App& app) -> Result<void, std::string> {
    // New snapshot ids take their time from the host's wall clock, the one
    // the notes give as the capture's current time.
    SnapshotClock clock = [&app] { return host_unix_ms(app); };
    set_hook_slot(app, &NoteChangeHookSlots::snapshot_before_overwrite_failed,
                  std::function<bool(const SnapshotCaptureArgs&)>([clock](const SnapshotCaptureArgs& a) {
                    return capture_snapshot_failed(a.vault_root, a.note_id, a.record, a.captured_at_ms, a.force, clock);
                  }));
    set_hook_slot(app, &NoteChangeHookSlots::snapshot_before_overwrite,
                  std::function<SnapshotCaptureOutcome(const SnapshotCaptureArgs&)>([clock](const SnapshotCaptureArgs& a) {
                    return capture_pre_overwrite_snapshot(a.vault_root, a.note_id, a.record, a.captured_at_ms, a.force,
                                                          clock);
                  }));
    set_hook_slot(app, &NoteChangeHookSlots::purge_snapshots,
                  std::function<Result<size_t, IoError>(const Path&, std::string_view)>(&purge_snapshots_in));
    return {};
  };
}

}  // namespace zuvo::desktop
