// The desktop implementation of the core's Hooks and its slots.
#include "desktop/shell/desktop_hooks.h"

#include "desktop/services/detached_windows.h"
#include "desktop/services/screen_capture.h"

#include <algorithm>
#include <system_error>

#include "core/paths.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/session/state.h"
#include "core/snapshot_args.h"
#include "core/vault_io.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/files.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/shell.h"
#include "format/embed_span.h"

namespace zuvo::desktop {
namespace {

constexpr std::string_view kHooksTarget = "zuvo_desktop_lib::hooks";

// Overwrites the whole capacity and not just size(), so bytes left behind by an earlier, longer
// value go too. The overwrite has to come before clear(), which only sets the length to zero and
// leaves the characters in the buffer.
void wipe(std::string& s) {
  if (s.capacity() != 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

// Only logs. Each caller ends the rebuild with co_return right after it, before anything has been
// put into the registry.
void rebuild_skipped(std::string_view reason) {
  log_event(LogLevel::Warn, kHooksTarget, "",
            {{"event", "attachment_refs_rebuild_skipped"}, {"reason", reason}});
}

}  // namespace

// Creates the slots on first use, so a feature may register a hook before or after the first hook
// call. The second lookup returns whichever object was registered, which under a race is not the
// one made here.
std::shared_ptr<DesktopHookSlots> hook_slots(App& app) {
  if (auto s = app.state<DesktopHookSlots>()) return s;
  app.manage(std::make_shared<DesktopHookSlots>());  // a concurrent first registration wins
  return app.state<DesktopHookSlots>();
}

// Copies the callable out of its role's slot group while holding the mutex and lets go of the
// mutex on return. A hook therefore runs with no slot lock held, and may itself read or set slots
// without a deadlock. An empty result means that nothing was registered.
template <typename Role, typename F>
F DesktopHooks::slot(F Role::*member) {
  auto slots = hook_slots(app_);
  std::lock_guard lock(slots->mutex);
  return slots->role<Role>().*member;
}

// The callable is a local of this coroutine, so whatever it captured lives until the awaited task
// ends, even if the slot is replaced meanwhile. With an empty slot the task completes at once. The
// other awaitable hooks that use a slot work the same way.
asio::awaitable<void> DesktopHooks::start_search_hydration(VaultRuntimeState& state) {
  if (auto fn = slot(&SearchHookSlots::search_hydration)) co_await fn(state);
}
asio::awaitable<void> DesktopHooks::start_dictionary_hydration(VaultRuntimeState& state) {
  if (auto fn = slot(&SweepHookSlots::dictionary_hydration)) co_await fn(state);
}
asio::awaitable<void> DesktopHooks::start_stray_blob_sweep(VaultRuntimeState& state) {
  if (auto fn = slot(&SweepHookSlots::stray_blob_sweep)) co_await fn(state);
}
// Has no slot: the rebuild further down is called directly.
asio::awaitable<void> DesktopHooks::start_reference_rebuild(VaultRuntimeState& state) {
  co_await rebuild_attachment_refs(app_, state);
}
asio::awaitable<void> DesktopHooks::start_search_persist(VaultRuntimeState& state) {
  if (auto fn = slot(&SearchHookSlots::search_persist)) co_await fn(state);
}
// The strings are taken by value so that the coroutine frame owns them; references could dangle
// once the caller moves on. They are then moved into the hook.
asio::awaitable<void> DesktopHooks::start_search_sync(VaultRuntimeState& state, std::string note_id,
                                                      std::string text_a, std::string text_b) {
  if (auto fn = slot(&NoteChangeHookSlots::search_sync))
    co_await fn(state, std::move(note_id), std::move(text_a), std::move(text_b));
}

void DesktopHooks::clear_search_state() {
  if (auto fn = slot(&LockHookSlots::clear_search_state)) fn();
}
void DesktopHooks::clear_spell_dictionary() {
  if (auto fn = slot(&LockHookSlots::clear_spell_dictionary)) fn();
}
void DesktopHooks::clear_vault_indices() {
  if (auto fn = slot(&LockHookSlots::clear_vault_indices)) fn();
}

// Empties the registry in one swap under its lock and wipes the old contents afterwards, so
// readers see an empty registry at once and don't wait for the wiping. A missing registry means
// there is nothing to clear.
void DesktopHooks::clear_attachment_refs() {
  auto registry = app_.state<AttachmentRefRegistry>();
  if (!registry) return;
  std::map<std::string, std::set<std::string>> old;
  {
    std::lock_guard lock(registry->mutex);
    old.swap(registry->refs);
  }
  while (!old.empty()) {
    // Map keys and set elements are const in place, so each node is extracted to get a writable
    // string. For {"n1": {"a", "b"}} this wipes "n1", then "a", then "b", and the node is freed at
    // the end of the pass.
    auto node = old.extract(old.begin());
    wipe(node.key());
    while (!node.mapped().empty()) {
      auto id = node.mapped().extract(node.mapped().begin());
      wipe(id.value());
    }
  }
}

void DesktopHooks::stop_recordings() {
  if (auto fn = slot(&LockHookSlots::stop_recordings)) fn();
}

// The window is destroyed before the slot runs, and the slot runs even when no such window was
// open. Here the hook adds to the built-in step instead of replacing it.
void DesktopHooks::close_pdf_export() {
  if (app_.windows().has_window("pdf-export")) app_.windows().destroy("pdf-export");
  if (auto fn = slot(&LockHookSlots::close_pdf_export)) fn();
}

void DesktopHooks::clear_agent_runs() {
  if (auto fn = slot(&LockHookSlots::clear_agent_runs)) fn();
}
// A registered hook replaces the default: the return skips the built-in closing below. The
// qualified name is needed because the plain one would find this member function.
void DesktopHooks::close_detached_windows() {
  if (auto fn = slot(&WindowHookSlots::close_detached_windows)) return fn();
  zuvo::desktop::close_detached_windows(app_);
}
void DesktopHooks::close_live_sessions() {
  if (auto fn = slot(&LockHookSlots::close_live_sessions)) fn();
}
void DesktopHooks::discard_staged_workspace() {
  if (auto fn = slot(&LockHookSlots::discard_staged_workspace)) fn();
}

// Like the detached windows: the slot, when set, takes over completely, and otherwise the
// protection is applied to all windows here.
void DesktopHooks::apply_capture_protection(bool protect, std::string_view reason) {
  if (auto fn = slot(&WindowHookSlots::apply_capture_protection)) return fn(protect, reason);
  apply_screen_capture_protection_all(app_, protect, reason);
}

void DesktopHooks::refresh_search_doc(std::string_view note_id, std::string_view text_a,
                                      std::string_view text_b) {
  if (auto fn = slot(&NoteChangeHookSlots::refresh_search_doc)) fn(note_id, text_a, text_b);
}
void DesktopHooks::remove_search_doc(std::string_view note_id) {
  if (auto fn = slot(&NoteChangeHookSlots::remove_search_doc)) fn(note_id);
}

// The increment is atomic, so concurrent bumps are each counted. Without a registered counter the
// change goes uncounted.
void DesktopHooks::bump_change_counter() {
  if (auto c = app_.state<SyncChangeCounter>()) c->value.fetch_add(1);
}

void DesktopHooks::emit_snapshot_write_failed(const nlohmann::json& payload) {
  app_.emit("snapshot://write-failed", Json(payload));
}
void DesktopHooks::emit_notes_deleted(const nlohmann::json& payload) {
  app_.emit("notes://deleted", Json(payload));
}

void DesktopHooks::load_clipper_pairings(const std::vector<PairedExtension>& entries) {
  if (auto fn = slot(&WindowHookSlots::load_clipper_pairings)) fn(entries);
}

asio::awaitable<void> DesktopHooks::quiesce_backups(VaultRuntimeState& state) {
  if (auto fn = slot(&LockHookSlots::quiesce_backups)) co_await fn(state);
}

void DesktopHooks::invalidate_quick_unlock(const Path& vault_dir) {
  if (auto fn = slot(&LockHookSlots::invalidate_quick_unlock)) return fn(vault_dir);
  // Without the quick-unlock feature: a stale credential must still go.
  for (const char* name : {"vault.quickunlock", "vault.quickunlock.attempts"}) {
    // Removing a file that does not exist sets no error, so a warning means a real failure. The
    // error code is fresh for each name, and a failure on the first file does not keep the second
    // from being tried.
    std::error_code ec;
    std::filesystem::remove(vault_dir / name, ec);
    if (ec)
      log_event(LogLevel::Warn, kHooksTarget, "",
                {{"event", "quick_unlock_remove_failed"}, {"reason", "invalidate_credential"},
                 {"io_failure_kind", std::string(io_failure_name(io_failure_kind(ec)))}});
  }
}

// Without a snapshot hook the answer is "not failed", which agrees with the defaults of the next
// two methods: a skipped snapshot and zero purged.
bool DesktopHooks::snapshot_before_overwrite_failed(const SnapshotCaptureArgs& args) {
  if (auto fn = slot(&NoteChangeHookSlots::snapshot_before_overwrite_failed)) return fn(args);
  return false;
}
SnapshotCaptureOutcome DesktopHooks::snapshot_before_overwrite(const SnapshotCaptureArgs& args) {
  if (auto fn = slot(&NoteChangeHookSlots::snapshot_before_overwrite)) return fn(args);
  return SnapshotSkipped{};
}
Result<size_t, IoError> DesktopHooks::purge_snapshots(const Path& vault_dir, std::string_view note_id) {
  if (auto fn = slot(&NoteChangeHookSlots::purge_snapshots)) return fn(vault_dir, note_id);
  return size_t{0};
}

// Reads each note of the active vault, collects the attachment ids embedded in its text and hands
// them to the registry. Nothing is applied until the whole scan has succeeded, so a failure
// halfway leaves the registry as it was.
asio::awaitable<void> rebuild_attachment_refs(App& app, VaultRuntimeState& state) {
  auto registry = app.state<AttachmentRefRegistry>();
  if (!registry) co_return;
  // One lookup gives the vault and its keys together, so a vault switched
  // in meanwhile is never read with another vault's key.
  std::optional<VaultId> id;
  // Holds a copy of the items key, because the awaits below run after the slot entry g has gone
  // out of scope.
  std::optional<notes::NoteKeys> keys;
  if (auto g = state.slots.active_vault()) {
    id = g->id;
    keys = notes::NoteKeys{g->items_key.copy(), g->meta_vault_id.bytes};
  }
  DesktopPathProvider paths(app);
  // Runs before the check for keys, with an empty id when no vault is active. A path that cannot
  // be resolved is thus the reason logged, even if the vault is locked as well.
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
  // A missing notes directory counts as a vault without notes: entries stays empty and the rebuild
  // finishes with a count of 0. Other errors end it.
  auto listed = co_await io.list_dir(notes_dir);
  if (listed) {
    entries = std::move(*listed);
  } else if (listed.error() != zuvo::IoFailureKind::NotFound) {
    rebuild_skipped("scan_failed");
    co_return;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
  for (const auto& note_id : notes::list_note_ids(entries)) {
    auto record = co_await io.read(notes::note_path(notes_dir, note_id));
    if (!record) {
      // A note deleted between the listing and this read is simply passed over. Any other failure
      // gives up the whole rebuild, since leaving a note out would make the attachments it uses
      // look unused.
      if (record.error() == zuvo::IoFailureKind::NotFound) continue;
      rebuild_skipped("scan_failed");
      co_return;
    }
    auto text = notes::decode_note_text(*record, note_id, keys->items_key.span(), keys->items_key_id);
    if (!text) {
      rebuild_skipped("scan_failed");
      co_return;
    }
    std::string_view view = text->text();
    if (!is_valid_utf8(view)) {
      rebuild_skipped("scan_failed");  // the text wipes itself
      co_return;
    }
    std::vector<std::string> ids;
    for (const auto& span : find_embed_spans(view)) {
      std::string hash(span.hash);
      // Keeps the first appearance of each hash, in text order: embeds a, b, a give [a, b].
      if (std::find(ids.begin(), ids.end(), hash) == ids.end()) ids.push_back(std::move(hash));
    }
    // Releases the decoded text before the next note is read. The view points into it and must not
    // be used after this line; ids holds its own strings.
    text.reset();
    // Notes without embeds are left out, so the logged count is of notes that reference something:
    // three notes of which one has no embed give 2.
    if (!ids.empty()) pairs.emplace_back(notes::note_id_text(note_id), std::move(ids));
  }
  for (const auto& [note, ids] : pairs) apply_note_attachment_refs(*registry, note, ids);
  log_event(LogLevel::Info, kHooksTarget, "", {{"event", "attachment_refs_rebuilt"}, {"notes", pairs.size()}});
}

asio::awaitable<void> lock_all_vaults(Hooks& hooks, VaultRuntimeState& state) {
  co_await hooks.on_lock(state);
}

}  // namespace zuvo::desktop
