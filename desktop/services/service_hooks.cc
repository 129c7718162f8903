// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/services/service_hooks.h"

#include "desktop/services/spell_commands.h"

namespace zuvo::desktop {
namespace {

class ServiceHooks final : public Hooks {
 public:
  explicit ServiceHooks(App& app) : app_(app) {}

  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& state) override {
    co_await hydrate_vault_dictionary(app_.state<SpellState>(), state, app_.folders().app_data);
  }
  void clear_spell_dictionary() override {
    if (auto spell = app_.state<SpellState>()) reset_spell_state_on_lock(*spell);
  }

  asio::awaitable<void> start_search_hydration(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_search_persist(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_search_sync(VaultRuntimeState&, std::string, std::string, std::string) override {
    co_return;
  }
  void clear_search_state() override {}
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
  Result<size_t, IoError> remove_note_snapshots(const Path&, std::string_view) override { return size_t{0}; }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<Hooks> make_service_hooks(App& app) { return std::make_shared<ServiceHooks>(app); }

}  // namespace zuvo::desktop
