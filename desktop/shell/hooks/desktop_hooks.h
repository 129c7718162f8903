// The desktop implementation of the core's Hooks, and the slots through
// which other desktop features supply the operations they own (search,
// spell, snapshots, recordings, ...). An empty slot does nothing: tasks
// complete at once, captures answer skipped, removals answer 0.
//
// DesktopHookSlots holds one struct a role (SearchHookSlots, SweepHookSlots,
// NoteChangeHookSlots, LockHookSlots, WindowHookSlots); a feature fills only
// its role's slots, set_hook_slot(app, &LockHookSlots::clear_search_state,
// ...). The operations are defined one file a role (desktop_hooks_search.cc,
// desktop_hooks_sweeps.cc, desktop_hooks_note_change.cc,
// desktop_hooks_lock.cc, desktop_hooks_windows.cc); the slot table and
// lock_all_vaults stay in desktop_hooks.cc.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/hooks.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

using HookTask = std::function<asio::awaitable<void>(VaultRuntimeState&)>;
using HookAction = std::function<void()>;

// Filled by the features that own each operation, usually in their set-up
// step (set_hook_slot), one struct a role: a feature fills only its role.
// Task slots should be plain functions or lambdas without captures: the
// returned task may outlive the caller's frame. The numbers are the Hooks
// operations each slot serves.

// After unlock: the search index.
struct SearchHookSlots {
  HookTask search_hydration;  // 1
  HookTask search_persist;    // 5
};

// After unlock: the background sweeps over the vault.
struct SweepHookSlots {
  HookTask dictionary_hydration;  // 2
  HookTask stray_blob_sweep;      // 3
};

// A note was written or removed.
struct NoteChangeHookSlots {
  std::function<asio::awaitable<void>(VaultRuntimeState&, std::string, std::string, std::string)>
      search_sync;                                                                       // 6
  std::function<void(std::string_view, std::string_view, std::string_view)> refresh_search_doc;  // 19
  std::function<void(std::string_view)> remove_search_doc;                               // 20
  std::function<bool(const SnapshotCaptureArgs&)> snapshot_before_overwrite_failed;     // 28
  std::function<SnapshotCaptureOutcome(const SnapshotCaptureArgs&)> snapshot_before_overwrite;  // 29
  std::function<Result<size_t, IoError>(const Path&, std::string_view)> purge_snapshots;  // 30
};

// The clean-ups of a lock.
struct LockHookSlots {
  HookAction clear_search_state;                        // 7
  HookAction clear_spell_dictionary;                    // 8
  HookAction clear_vault_indices;                       // 9
  HookAction stop_recordings;                           // 11
  HookAction close_pdf_export;                          // 12
  HookAction clear_agent_runs;                          // 13
  HookAction close_live_sessions;                       // 15
  HookAction discard_staged_workspace;                  // 16
  HookTask quiesce_backups;                             // 26
  std::function<void(const Path&)> invalidate_quick_unlock;  // 27
};

// The windows and what they show.
struct WindowHookSlots {
  HookAction close_detached_windows;                                               // 14
  std::function<void(bool, std::string_view)> apply_capture_protection;            // 18
  std::function<void(const std::vector<PairedExtension>&)> load_clipper_pairings;  // 25
};

struct DesktopHookSlots {
  std::mutex mutex;  // guards the roles; calls run on copies, unlocked
  SearchHookSlots search;
  SweepHookSlots sweeps;
  NoteChangeHookSlots note_change;
  LockHookSlots lock;
  WindowHookSlots windows;

  template <typename Role>
  Role& role() {
    if constexpr (std::is_same_v<Role, SearchHookSlots>) return search;
    else if constexpr (std::is_same_v<Role, SweepHookSlots>) return sweeps;
    else if constexpr (std::is_same_v<Role, NoteChangeHookSlots>) return note_change;
    else if constexpr (std::is_same_v<Role, LockHookSlots>) return lock;
    else return windows;
  }
};

// The application's slots, registered on first use.
std::shared_ptr<DesktopHookSlots> hook_slots(App& app);

template <typename Role, typename F>
void set_hook_slot(App& app, F Role::*member, F value) {
  auto slots = hook_slots(app);
  std::lock_guard lock(slots->mutex);
  slots->role<Role>().*member = std::move(value);
}

// The operations are defined one file a role: desktop_hooks_search.cc,
// _sweeps.cc, _note_change.cc, _lock.cc and _windows.cc.
class DesktopHooks final : public Hooks {
 public:
  static constexpr std::string_view kLogTarget = "zuvo_desktop_lib::hooks";

  explicit DesktopHooks(App& app) : app_(app) {}

  asio::awaitable<void> start_search_hydration(VaultRuntimeState& state) override;
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& state) override;
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState& state) override;
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState& state) override;
  asio::awaitable<void> start_search_persist(VaultRuntimeState& state) override;
  asio::awaitable<void> start_search_sync(VaultRuntimeState& state, std::string note_id, std::string text_a,
                                          std::string text_b) override;
  void clear_search_state() override;
  void clear_spell_dictionary() override;
  void clear_vault_indices() override;
  void clear_attachment_refs() override;
  void stop_recordings() override;
  void close_pdf_export() override;
  void clear_agent_runs() override;
  void close_detached_windows() override;
  void close_live_sessions() override;
  void discard_staged_workspace() override;
  void apply_capture_protection(bool protect, std::string_view reason) override;
  void refresh_search_doc(std::string_view note_id, std::string_view text_a, std::string_view text_b) override;
  void remove_search_doc(std::string_view note_id) override;
  void bump_change_counter() override;
  void emit_snapshot_write_failed(const nlohmann::json& payload) override;
  void emit_notes_deleted(const nlohmann::json& payload) override;
  void load_clipper_pairings(const std::vector<PairedExtension>& entries) override;
  asio::awaitable<void> quiesce_backups(VaultRuntimeState& state) override;
  void invalidate_quick_unlock(const Path& vault_dir) override;
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs& args) override;
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs& args) override;
  Result<size_t, IoError> purge_snapshots(const Path& vault_dir, std::string_view note_id) override;

  App& app() { return app_; }

 private:
  // A copy of one slot, taken under the slots' lock.
  template <typename Role, typename F>
  F slot(F Role::*member) {
    auto slots = hook_slots(app_);
    std::lock_guard lock(slots->mutex);
    return slots->role<Role>().*member;
  }

  App& app_;
};

// The task behind start_reference_rebuild: reads every note of the unlocked
// vault and records the attachments each one embeds.
asio::awaitable<void> rebuild_attachment_refs(App& app, VaultRuntimeState& state);

// The lock of every vault as the desktop runs it: the core's teardown, the
// person-session lock, then the desktop's clean-ups. Lazy: nothing happens
// until the task is awaited.
asio::awaitable<void> lock_all_vaults(Hooks& hooks, VaultRuntimeState& state);

}  // namespace zuvo::desktop
