// The vault-indices plug-in and the search of the notes plug-in on the host:
// their states, the desktop side of the search hooks, the 30-second flush and
// the persist at exit.

// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <future>

#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/plugins/vault_indices/commands.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/logging.h"

namespace zuvo::desktop {
namespace {

using namespace std::chrono_literals;
// Keeps one shared SearchRuntime, holding the search state and the vault indices, and connects it
// to the app in three ways: through hooks, a timed flush and command dispatchers. search_setup
// registers that runtime, wraps the hooks already in UnlockHandles and starts the flush on the
// core loop, so UnlockHandles must be registered before it runs. Hook calls, flush ticks and
// commands then work on the same state objects, each building a short-lived context over them. At
// exit one last persist runs on the core loop while the caller waits for a limited time.
constexpr auto kFlushInterval = 30s;
// Limits the wait, not the work: a persist still running after 5 s is not cancelled.
constexpr auto kExitPersistTimeout = 5s;

// The search entries of the core's hooks; every other entry goes to the
// hooks that were in place before.
class SearchHooks final : public Hooks {
 public:
  // provider is kept as a plain reference, so the object behind it must outlive these hooks; inner
  // and rt are shared and stay alive with them.
  SearchHooks(std::shared_ptr<Hooks> inner, std::shared_ptr<SearchRuntime> rt, const VaultPathProvider& provider)
      : inner_(std::move(inner)), rt_(std::move(rt)), provider_(provider) {}

  // Indices left from another vault are dropped before hydration starts, so the order of the two
  // awaits matters. Both contexts live in the coroutine frame and stay valid across the
  // suspensions, but state is the caller's and must outlive the call.
  asio::awaitable<void> start_search_hydration(VaultRuntimeState& state) override {
    vault_indices::VaultIndicesContext indices{state, *rt_->indices, local_vault_io(), provider_};
    co_await vault_indices::drop_indices_of_other_vault(indices);
    auto ctx = context(state);
    co_await search::search_hydration_step(ctx);
  }
  asio::awaitable<void> start_search_persist(VaultRuntimeState& state) override {
    auto ctx = context(state);
    co_await search::persist_search_index_step(ctx);
  }
  // The strings are taken by value, so the suspended coroutine owns its text whatever the caller
  // does with its own.
  asio::awaitable<void> start_search_sync(VaultRuntimeState& state, std::string note_id, std::string title,
                                          std::string text) override {
    auto ctx = context(state);
    co_await search::refresh_note_attachment_texts(ctx, std::move(note_id), std::move(title), std::move(text));
  }
  void clear_search_state() override { search::clear_search_state(*rt_->search); }
  void clear_vault_indices() override { vault_indices::clear_vault_indices(*rt_->indices); }
  // Runs to its end within the call, so views are enough here, unlike the owned strings of
  // start_search_sync.
  void refresh_search_doc(std::string_view note_id, std::string_view title, std::string_view body) override {
    search::refresh_note_document(*rt_->search, note_id, title, body);
  }
  void remove_search_doc(std::string_view note_id) override { search::forget_note(*rt_->search, note_id); }

  // From here on each entry passes its arguments and result through unchanged. The awaiting ones
  // reach inner_ through this, so the hooks object must live until such a coroutine ends. A new
  // entry in Hooks needs its own forward here, or the wrapped hooks are not reached.
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& s) override {
    co_await inner_->start_dictionary_hydration(s);
  }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState& s) override {
    co_await inner_->start_stray_blob_sweep(s);
  }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState& s) override {
    co_await inner_->start_reference_rebuild(s);
  }
  void clear_spell_dictionary() override { inner_->clear_spell_dictionary(); }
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
  search::SearchSyncContext context(VaultRuntimeState& state) const {
    return {state, *rt_->search, local_vault_io(), provider_, rt_->attachments};
  }
  std::shared_ptr<Hooks> inner_;
  std::shared_ptr<SearchRuntime> rt_;
  const VaultPathProvider& provider_;
};

// One persist with everything it uses owned by the task.
asio::awaitable<void> persist_owned(std::shared_ptr<UnlockHandles> handles, std::shared_ptr<SearchRuntime> rt) {
  search::SearchSyncContext ctx{*handles->state, *rt->search, local_vault_io(), *handles->paths, rt->attachments};
  co_await search::persist_search_index_step(ctx);
}

// The flush finds the states each tick; a context keeps them alive while it runs.
search::SearchFlushLookup flush_lookup(std::weak_ptr<UnlockHandles> weak_handles, std::weak_ptr<SearchRuntime> weak_rt) {
  return [weak_handles, weak_rt]() -> std::shared_ptr<search::SearchSyncContext> {
    auto handles = weak_handles.lock();
    auto rt = weak_rt.lock();
    if (!handles || !rt) return nullptr;
    auto* ctx = new search::SearchSyncContext{*handles->state, *rt->search, local_vault_io(), *handles->paths,
                                              rt->attachments};
    // The deleter's copies of handles and rt tie both lifetimes to the context: as long as a flush
    // holds it, the objects it was built from cannot go.
    return std::shared_ptr<search::SearchSyncContext>(ctx, [handles, rt](search::SearchSyncContext* c) { delete c; });
  };
}

}  // namespace

SetupStep search_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto rt = std::make_shared<SearchRuntime>();
    rt->search = std::make_shared<search::SearchState>();
    rt->indices = std::make_shared<vault_indices::VaultIndicesState>();
    app.manage(rt);
    auto handles = app.state<UnlockHandles>();
    // Setup still succeeds without UnlockHandles, but no hooks are wrapped and no flush starts;
    // the dispatchers below answer their own commands with a missing-state error.
    if (!handles) return {};
    // The old pointer is copied into the wrapper before the assignment replaces it, so earlier
    // hooks stay reachable as inner_. A second run would wrap the wrapper and start a second
    // flush.
    handles->hooks = std::make_shared<SearchHooks>(handles->hooks, rt, *handles->paths);
    asio::co_spawn(core_io(), search::periodic_search_flush(flush_lookup(handles, rt), kFlushInterval), asio::detached);
    return {};
  };
}

// Answers nullopt for a command that is not its own, which is distinct from an error result.
Dispatcher vault_indices_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!vault_indices::vault_indices_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "runtime")));
    auto rt = call.app.state<SearchRuntime>();
    if (!rt) return CommandResult(std::unexpected(missing_state(call, "indices")));
    vault_indices::VaultIndicesContext ctx{*handles->state, *rt->indices, local_vault_io(), *handles->paths};
    // ctx lives on this stack frame, so the coroutine has to finish before the lambda returns.
    auto reply = run_to_end(vault_indices::invoke_vault_indices(ctx, call.command, call.args));
    if (reply) return CommandResult(std::move(*reply));
    return CommandResult(std::unexpected(std::move(reply.error())));
  };
}

Dispatcher notes_search_dispatcher() {
  return [notes = notes_dispatcher()](CommandCall& call) -> std::optional<CommandResult> {
    // The notes dispatcher is built once and kept in the closure. Everything except note_search
    // goes to it, and its answer, nullopt included, is returned as it is.
    if (call.command != "note_search") return notes(call);
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    auto rt = call.app.state<SearchRuntime>();
    if (!rt) return CommandResult(std::unexpected(missing_state(call, "search")));
    auto reply = search::invoke_note_search(*handles->state, *rt->search, call.args);
    if (reply) return CommandResult(std::move(*reply));
    return CommandResult(std::unexpected(std::move(reply.error())));
  };
}

// Blocks the calling thread while the persist runs on the core loop, and does nothing if either
// state is absent.
void persist_search_on_exit(App& app) {
  auto handles = app.state<UnlockHandles>();
  auto rt = app.state<SearchRuntime>();
  if (!handles || !rt) return;
  auto done = asio::co_spawn(core_io(), persist_owned(handles, rt), asio::use_future);
  // A persist that failed by exception also counts as ready; its result is not fetched, so nothing
  // is thrown here. Only running past the limit is logged.
  if (done.wait_for(kExitPersistTimeout) != std::future_status::ready)
    log_event(LogLevel::Warn, "zuvo_desktop_lib", "", {{"event", "exit_persist_timed_out"}});
}

}  // namespace zuvo::desktop
