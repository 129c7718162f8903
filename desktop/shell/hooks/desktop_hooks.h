// The desktop implementation of the core's Hooks, over the slots of
// desktop/runtime/hook_slots.h through which other desktop features supply
// the operations they own (search, spell, snapshots, recordings, ...). An
// empty slot does nothing: tasks complete at once, captures answer skipped,
// removals answer 0.
//
// The operations are defined one file a role (desktop_hooks_search.cc,
// desktop_hooks_sweeps.cc, desktop_hooks_note_change.cc,
// desktop_hooks_lock.cc, desktop_hooks_windows.cc); lock_all_vaults stays in
// desktop_hooks.cc.
#pragma once

#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "desktop/host/app.h"
#include "desktop/runtime/hook_slots.h"

namespace zuvo::desktop {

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
  void vault_locked(const VaultRuntimeState& state, LockCause cause) override;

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
asio::awaitable<void> lock_all_vaults(Hooks& hooks, VaultRuntimeState& state, LockCause cause);

}  // namespace zuvo::desktop
