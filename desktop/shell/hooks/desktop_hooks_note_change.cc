// The note-change role of the desktop Hooks: what follows a note written or
// removed (the search document, snapshots, the sync change counter, events).
#include "desktop/shell/hooks/desktop_hooks.h"

#include "core/snapshot_args.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {

// Passes on the effects of a note's write or removal by three ways: slots filled by other
// features, a shared change counter and events sent through the app. The slot calls use a copy of
// the function, which here stays in the coroutine's frame until the awaited task ends. The strings
// are owned for the same reason, as views could dangle while it is suspended.
asio::awaitable<void> DesktopHooks::start_search_sync(VaultRuntimeState& state, std::string note_id,
                                                      std::string text_a, std::string text_b) {
  if (auto fn = slot(&NoteChangeHookSlots::search_sync))
    co_await fn(state, std::move(note_id), std::move(text_a), std::move(text_b));
}

void DesktopHooks::refresh_search_doc(std::string_view note_id, std::string_view text_a,
                                      std::string_view text_b) {
  // The views are passed straight on, so a function that keeps the text after returning must copy
  // it.
  if (auto fn = slot(&NoteChangeHookSlots::refresh_search_doc)) fn(note_id, text_a, text_b);
}
void DesktopHooks::remove_search_doc(std::string_view note_id) {
  if (auto fn = slot(&NoteChangeHookSlots::remove_search_doc)) fn(note_id);
}

void DesktopHooks::bump_change_counter() {
  // Without a registered counter the change goes uncounted, with no error.
  if (auto c = app_.state<SyncChangeCounter>()) c->value.fetch_add(1);
}

void DesktopHooks::emit_snapshot_write_failed(const nlohmann::json& payload) {
  app_.emit("snapshot://write-failed", Json(payload));
}
void DesktopHooks::emit_notes_deleted(const nlohmann::json& payload) {
  app_.emit("notes://deleted", Json(payload));
}

bool DesktopHooks::snapshot_before_overwrite_failed(const SnapshotCaptureArgs& args) {
  if (auto fn = slot(&NoteChangeHookSlots::snapshot_before_overwrite_failed)) return fn(args);
  // With no snapshot feature nothing has failed, so the caller is not told of a failure.
  return false;
}
SnapshotCaptureOutcome DesktopHooks::snapshot_before_overwrite(const SnapshotCaptureArgs& args) {
  if (auto fn = slot(&NoteChangeHookSlots::snapshot_before_overwrite)) return fn(args);
  return SnapshotSkipped{};
}
Result<size_t, IoError> DesktopHooks::purge_snapshots(const Path& vault_dir, std::string_view note_id) {
  if (auto fn = slot(&NoteChangeHookSlots::purge_snapshots)) return fn(vault_dir, note_id);
  // Zero is a success value, so a caller does not mistake the empty slot for an IoError.
  return size_t{0};
}

}  // namespace zuvo::desktop
