// The slots through which desktop features supply the operations of the
// core's Hooks that they own (search, spell, snapshots, recordings, ...);
// DesktopHooks (desktop/shell/hooks/desktop_hooks.h) calls them, and an
// empty slot does nothing.
//
// DesktopHookSlots holds one struct a role (SearchHookSlots, SweepHookSlots,
// NoteChangeHookSlots, LockHookSlots, WindowHookSlots); a feature fills only
// its role's slots, set_hook_slot(app, &LockHookSlots::clear_search_state,
// ...).
#pragma once

#include <functional>
#include <memory>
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
  HookAction stop_inference;                            // 9, after the indices: flags jobs, drops AI settings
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

}  // namespace zuvo::desktop
