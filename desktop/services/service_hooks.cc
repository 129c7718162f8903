// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/services/service_hooks.h"

#include "desktop/services/spell_commands.h"

namespace zuvo::desktop {
namespace {

class SpellHooks final : public Hooks {
 public:
  SpellHooks(std::shared_ptr<Hooks> inner, App& app) : inner_(std::move(inner)), app_(app) {}

  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& state) override {
    co_await hydrate_vault_dictionary(app_.state<SpellState>(), state, app_.folders().app_data);
  }
  void clear_spell_dictionary() override {
    if (auto spell = app_.state<SpellState>()) reset_spell_state_on_lock(*spell);
  }

  asio::awaitable<void> start_search_hydration(VaultRuntimeState& s) override {
    co_await inner_->start_search_hydration(s);
  }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState& s) override {
    co_await inner_->start_stray_blob_sweep(s);
  }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState& s) override {
    co_await inner_->start_reference_rebuild(s);
  }
  asio::awaitable<void> start_search_persist(VaultRuntimeState& s) override {
    co_await inner_->start_search_persist(s);
  }
  asio::awaitable<void> start_search_sync(VaultRuntimeState& s, std::string note_id, std::string a,
                                          std::string b) override {
    co_await inner_->start_search_sync(s, std::move(note_id), std::move(a), std::move(b));
  }
  void clear_search_state() override { inner_->clear_search_state(); }
  void clear_vault_indices() override { inner_->clear_vault_indices(); }
  void clear_attachment_refs() override { inner_->clear_attachment_refs(); }
  void stop_recordings() override { inner_->stop_recordings(); }
  void close_pdf_export() override { inner_->close_pdf_export(); }
  void clear_agent_runs() override { inner_->clear_agent_runs(); }
  void close_detached_windows() override { inner_->close_detached_windows(); }
  void close_live_sessions() override { inner_->close_live_sessions(); }
  void discard_staged_workspace() override { inner_->discard_staged_workspace(); }
  void apply_capture_protection(bool protect, std::string_view reason) override {
    inner_->apply_capture_protection(protect, reason);
  }
  void refresh_search_doc(std::string_view id, std::string_view a, std::string_view b) override {
    inner_->refresh_search_doc(id, a, b);
  }
  void remove_search_doc(std::string_view id) override { inner_->remove_search_doc(id); }
  void bump_change_counter() override { inner_->bump_change_counter(); }
  void emit_snapshot_write_failed(const nlohmann::json& p) override { inner_->emit_snapshot_write_failed(p); }
  void emit_notes_deleted(const nlohmann::json& p) override { inner_->emit_notes_deleted(p); }
  void load_clipper_pairings(const std::vector<PairedExtension>& e) override { inner_->load_clipper_pairings(e); }
  asio::awaitable<void> quiesce_backups(VaultRuntimeState& s) override { co_await inner_->quiesce_backups(s); }
  void invalidate_quick_unlock(const Path& dir) override { inner_->invalidate_quick_unlock(dir); }
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs& a) override {
    return inner_->snapshot_before_overwrite_failed(a);
  }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs& a) override {
    return inner_->snapshot_before_overwrite(a);
  }
  Result<size_t, IoError> remove_note_snapshots(const Path& dir, std::string_view note_id) override {
    return inner_->remove_note_snapshots(dir, note_id);
  }

 private:
  std::shared_ptr<Hooks> inner_;
  App& app_;
};

}  // namespace

std::shared_ptr<Hooks> make_spell_hooks(std::shared_ptr<Hooks> inner, App& app) {
  if (!inner) inner = std::make_shared<NoopHooks>();
  return std::make_shared<SpellHooks>(std::move(inner), app);
}

}  // namespace zuvo::desktop
