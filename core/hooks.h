// Hooks: the one interface through which the core calls the desktop shell
// (hydration tasks, cache clean-ups, search refresh, change counter,
// events, snapshots). The shell registers one implementation at start-up;
// NoopHooks stands in wherever none is registered. Implementations are
// called from any thread and held as std::shared_ptr<Hooks>. The desktop's
// implementation is DesktopHooks (desktop/shell/hooks/desktop_hooks.h), filled one
// role at a time.
//
// None of the clean-ups report a failure: each does its best and returns.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/vault_io.h"

namespace zuvo {

class VaultRuntimeState;     // the vault session (unlock)
struct SnapshotCaptureArgs;  // the pre-overwrite capture request (snapshots)
struct PairedExtension;      // a clipper pairing entry (external access)

struct SnapshotCaptured {
  std::string snapshot_uuid;  // the new snapshot's id, hyphenated lowercase
};
struct SnapshotSkipped {};
struct SnapshotFailed {};
using SnapshotCaptureOutcome = std::variant<SnapshotCaptured, SnapshotSkipped, SnapshotFailed>;

// Why a lock came. The interface's page, started anew after a lock, says
// why from this alone: the page that saw the lock's answer or event is gone.
enum class LockCause : uint8_t {
  Asked,             // the `lock` command
  Idle,              // the auto-lock
  RekeyedElsewhere,  // a sync cycle met a re-key made on another device
  VaultDeleted,      // a deletion locks every vault
  VaultMetaChanged,  // a password change found vault.meta changed under it
  VaultMetaInvalid,  // a password change found vault.meta unreadable
};

class Hooks {
 public:
  virtual ~Hooks() = default;

  virtual asio::awaitable<void> start_search_hydration(VaultRuntimeState& state) = 0;        // 1
  virtual asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& state) = 0;    // 2
  virtual asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState& state) = 0;        // 3
  virtual asio::awaitable<void> start_reference_rebuild(VaultRuntimeState& state) = 0;       // 4
  virtual asio::awaitable<void> start_search_persist(VaultRuntimeState& state) = 0;          // 5
  virtual asio::awaitable<void> start_search_sync(VaultRuntimeState& state, std::string note_id,
                                                  std::string text_a, std::string text_b) = 0;  // 6
  virtual void clear_search_state() = 0;        // 7
  virtual void clear_spell_dictionary() = 0;    // 8
  virtual void clear_vault_indices() = 0;       // 9
  virtual void clear_attachment_refs() = 0;     // 10
  virtual void stop_recordings() = 0;           // 11
  virtual void close_pdf_export() = 0;          // 12
  virtual void clear_agent_runs() = 0;          // 13
  virtual void close_detached_windows() = 0;    // 14
  virtual void close_live_sessions() = 0;       // 15
  virtual void discard_staged_workspace() = 0;  // 16

  // Slot 17, provided: tear down the vault session, lock the person session,
  // release_vault_desktop_state, then vault_locked. Not replaced by
  // implementations. Every lock passes here once its slots are gone.
  asio::awaitable<void> on_lock(VaultRuntimeState& state, LockCause cause);

  virtual void apply_capture_protection(bool protect, std::string_view reason) = 0;                    // 18
  virtual void refresh_search_doc(std::string_view note_id, std::string_view text_a, std::string_view text_b) = 0;  // 19
  virtual void remove_search_doc(std::string_view note_id) = 0;                                        // 20
  virtual void bump_change_counter() = 0;                                                              // 21
  virtual void emit_snapshot_write_failed(const nlohmann::json& payload) = 0;                          // 22
  virtual void emit_notes_deleted(const nlohmann::json& payload) = 0;                                  // 23

  // Slot 24, provided: absent -> 300; else clamped to 30..3600.
  static uint32_t auto_lock_timeout_secs(std::optional<uint32_t> seconds) noexcept;

  virtual void load_clipper_pairings(const std::vector<PairedExtension>& entries) = 0;                 // 25
  virtual asio::awaitable<void> quiesce_backups(VaultRuntimeState& state) = 0;                         // 26
  virtual void invalidate_quick_unlock(const Path& vault_dir) = 0;                                     // 27
  virtual bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs& args) = 0;                  // 28
  virtual SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs& args) = 0;       // 29
  // Removes every snapshot of a note; the number of files handled.
  virtual Result<size_t, IoError> purge_snapshots(const Path& vault_dir, std::string_view note_id) = 0;  // 30
  // The last step of every lock, the lock's slots gone and its clean-ups done.
  virtual void vault_locked(const VaultRuntimeState& state, LockCause cause) = 0;                      // 31

  // The ordered clean-up of every shell cache of vault data: slots 15, 7, 8,
  // 16, 12, 13, 14, clear_cached_secret, 9, 10, 11; then the stacks of the
  // calling thread and the pool workers (core/thread_stack.h).
  void release_vault_desktop_state();
};

// Does nothing; answers ready tasks, false, skipped and 0.
class NoopHooks : public Hooks {
 public:
  asio::awaitable<void> start_search_hydration(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_search_persist(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_search_sync(VaultRuntimeState&, std::string, std::string, std::string) override {
    co_return;
  }
  void clear_search_state() override {}
  void clear_spell_dictionary() override {}
  void clear_vault_indices() override {}
  void clear_attachment_refs() override {}
  void stop_recordings() override {}
  void close_pdf_export() override {}
  void clear_agent_runs() override {}
  void close_detached_windows() override {}
  void close_live_sessions() override {}
  void discard_staged_workspace() override {}
  void apply_capture_protection(bool, std::string_view) override {}
  void refresh_search_doc(std::string_view, std::string_view, std::string_view) override {}
  void remove_search_doc(std::string_view) override {}
  void bump_change_counter() override {}
  void emit_snapshot_write_failed(const nlohmann::json&) override {}
  void emit_notes_deleted(const nlohmann::json&) override {}
  void load_clipper_pairings(const std::vector<PairedExtension>&) override {}
  asio::awaitable<void> quiesce_backups(VaultRuntimeState&) override { co_return; }
  void invalidate_quick_unlock(const Path&) override {}
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs&) override { return false; }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs&) override { return SnapshotSkipped{}; }
  Result<size_t, IoError> purge_snapshots(const Path&, std::string_view) override { return size_t{0}; }
  void vault_locked(const VaultRuntimeState&, LockCause) override {}
};

// The two session steps of the lock sequence belong to the vault session,
// which installs them once at start-up; until then they do nothing.
struct LockSessionSteps {
  asio::awaitable<void> (*teardown_vault_session)(VaultRuntimeState& state) = nullptr;
  // Locks the person session and wipes the identity it hands back.
  void (*lock_person_session)(VaultRuntimeState& state) = nullptr;
};
void install_lock_session_steps(LockSessionSteps steps) noexcept;

// The cached device signing key (64 secret seed bytes), process-wide.
using DeviceSigningSeed = SecretArray<64>;
void cache_device_signing_key(DeviceSigningSeed key);
std::optional<DeviceSigningSeed> cached_device_signing_key();
// Forgets (and wipes) the cached key. Always clears: there is no poisoned
// state in which a secret would be left behind.
void clear_cached_secret() noexcept;

}  // namespace zuvo
