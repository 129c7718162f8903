// The vault-lifecycle plug-ins on the host: vault creation, recovery,
// password change (and the rest as they are wired), all on the vault
// session that "vault-unlock" set up.
// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio/detached.hpp>

#include "core/lifecycle.h"
#include "core/plugins/quick_unlock/commands.h"
#include "core/plugins/vault_change_password/commands.h"
#include "core/plugins/vault_creation/commands.h"
#include "core/plugins/vault_delete/commands.h"
#include "core/plugins/vault_recover/commands.h"
#include "core/task.h"
#include "core/vault_label/label.h"
#include "desktop/lifecycle/key_stores.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

// The creation state with the sweeper's stop flag and its clock.
struct CreationHandles {
  // Held by shared pointer because set-up registers this same object twice, once under its own
  // type and once through these handles.
  std::shared_ptr<vault_creation::VaultCreationState> state = std::make_shared<vault_creation::VaultCreationState>();
  // Starts false. The sweeper is started with this same pointer, so whoever holds the handles
  // shares the flag with it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Null until vault_creation_setup fills it. The dispatcher dereferences it without a test, which
  // holds because the handles are registered after the pointer is set.
  std::unique_ptr<DesktopPathProvider> paths;
  // Left default-constructed here and assigned to the services of each creation call's context.
  vault_creation::CreationSealers sealers;
};

// The shell's hooks, with the quick-unlock invalidation of this platform:
// the vault's credential files are removed.
class LifecycleHooks final : public Hooks {
 public:
  // Wraps the session's hooks and forwards to them. The inner pointer must not be null, since no
  // forward tests it. A new member of Hooks needs a forward here as well: without one, a lifecycle
  // command would reach the base class's version, if it has one, and not the shell's.
  explicit LifecycleHooks(std::shared_ptr<Hooks> inner) : inner_(std::move(inner)) {}
  // The session is passed by reference through the co_await, so the caller has to keep it alive
  // until the inner task has finished.
  asio::awaitable<void> start_search_hydration(VaultRuntimeState& s) override { co_await inner_->start_search_hydration(s); }
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& s) override {
    co_await inner_->start_dictionary_hydration(s);
  }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState& s) override { co_await inner_->start_stray_blob_sweep(s); }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState& s) override { co_await inner_->start_reference_rebuild(s); }
  asio::awaitable<void> start_search_persist(VaultRuntimeState& s) override { co_await inner_->start_search_persist(s); }
  // The three strings are taken by value, so the coroutine owns them across its suspension, and
  // are then moved on in the same order.
  asio::awaitable<void> start_search_sync(VaultRuntimeState& s, std::string a, std::string b, std::string c) override {
    co_await inner_->start_search_sync(s, std::move(a), std::move(b), std::move(c));
  }
  void clear_search_state() override { inner_->clear_search_state(); }
  void clear_spell_dictionary() override { inner_->clear_spell_dictionary(); }
  void clear_vault_indices() override { inner_->clear_vault_indices(); }
  void clear_attachment_refs() override { inner_->clear_attachment_refs(); }
  void stop_recordings() override { inner_->stop_recordings(); }
  void close_pdf_export() override { inner_->close_pdf_export(); }
  void clear_agent_runs() override { inner_->clear_agent_runs(); }
  void close_detached_windows() override { inner_->close_detached_windows(); }
  void close_live_sessions() override { inner_->close_live_sessions(); }
  void discard_staged_workspace() override { inner_->discard_staged_workspace(); }
  void apply_capture_protection(bool p, std::string_view r) override { inner_->apply_capture_protection(p, r); }
  void refresh_search_doc(std::string_view a, std::string_view b, std::string_view c) override {
    inner_->refresh_search_doc(a, b, c);
  }
  void remove_search_doc(std::string_view a) override { inner_->remove_search_doc(a); }
  void bump_change_counter() override { inner_->bump_change_counter(); }
  void emit_snapshot_write_failed(const nlohmann::json& p) override { inner_->emit_snapshot_write_failed(p); }
  void emit_notes_deleted(const nlohmann::json& p) override { inner_->emit_notes_deleted(p); }
  void load_clipper_pairings(const std::vector<PairedExtension>& e) override { inner_->load_clipper_pairings(e); }
  asio::awaitable<void> quiesce_backups(VaultRuntimeState& s) override { co_await inner_->quiesce_backups(s); }
  // The one hook that adds work of its own. The inner hook runs first with the same folder, then
  // the credential file goes.
  void invalidate_quick_unlock(const Path& dir) override {
    inner_->invalidate_quick_unlock(dir);
    quick_unlock::remove_quick_unlock_file(dir, "invalidate_credential");
  }
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs& a) override {
    return inner_->snapshot_before_overwrite_failed(a);
  }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs& a) override {
    return inner_->snapshot_before_overwrite(a);
  }
  Result<size_t, IoError> remove_note_snapshots(const Path& d, std::string_view n) override {
    return inner_->remove_note_snapshots(d, n);
  }

 private:
  std::shared_ptr<Hooks> inner_;
};

// Common body of the recover, change-password, quick-unlock and delete dispatchers; invoke names
// the plug-in's entry point. It never returns nullopt, so a dispatcher must test the command name
// before calling it, or it would claim commands that belong to other plug-ins.
template <typename Invoke>
std::optional<CommandResult> run_lifecycle(CommandCall& call, Invoke invoke) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
  // The entry points take a mutable nlohmann::json, so they work on a local copy and the call's
  // own arguments stay as they came.
  nlohmann::json args = call.args;
  // Built from the session's own state and paths, with a new LifecycleHooks around the session's
  // hooks for this call alone. The local handles pointer keeps those objects alive while the task
  // runs.
  lifecycle::LifecycleContext ctx{*handles->state, std::make_shared<LifecycleHooks>(handles->hooks), *handles->paths,
                                  local_vault_io()};
  // The task gets ctx and args by reference, and both are locals of this function. It therefore
  // has to be finished before the function returns, which is why it is run to its end here and not
  // spawned.
  auto reply = run_to_end(invoke(ctx, call.command, args));
  if (reply) return CommandResult(*reply);
  return CommandResult(std::unexpected(reply.error()));
}

}  // namespace

SetupStep vault_creation_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto handles = std::make_shared<CreationHandles>();
    // Filled before the handles are registered and before the sweeper is started, since both of
    // their users dereference it.
    handles->paths = std::make_unique<DesktopPathProvider>(app);
    // Registered by its own type for code that looks up the creation state directly; the handles
    // below carry the same object to the dispatcher.
    app.manage(handles->state);
    app.manage(handles);
    // The sweeper is handed the state and paths out of the handles, not the handles themselves, so
    // the registration above must come first to keep them alive once this function's pointer is
    // gone. With asio::detached nobody waits for the coroutine, and an exception that ends it is
    // dropped.
    asio::co_spawn(core_io(), vault_creation::run_creation_sweeper(*handles->state, *handles->paths, handles->stop),
                   asio::detached);
    return {};
  };
}

Dispatcher vault_creation_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    // nullopt says that the command is not this plug-in's; an error result says that it is, but
    // failed.
    if (!vault_creation::vault_creation_handles(call.command)) return std::nullopt;
    auto creation = call.app.state<CreationHandles>();
    auto unlock = call.app.state<UnlockHandles>();
    // Creation needs two states, its own and the unlock session's. The creation state is tested
    // first, so with both absent the error names "creation".
    if (!creation) return CommandResult(std::unexpected(missing_state(call, "creation")));
    if (!unlock) return CommandResult(std::unexpected(missing_state(call, "state")));
    nlohmann::json args = call.args;
    vault_creation::CreationContext ctx{*creation->state, *unlock->state, *creation->paths, local_vault_io()};
    ctx.services.sealers = creation->sealers;
    auto reply = run_to_end(vault_creation::invoke_vault_creation(ctx, call.command, args));
    if (reply) return CommandResult(*reply);
    return CommandResult(std::unexpected(reply.error()));
  };
}

Dispatcher vault_recover_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    // Tested before run_lifecycle, which gives an answer for whatever name it gets.
    if (!vault_recover::vault_recover_handles(call.command)) return std::nullopt;
    return run_lifecycle(call, [](lifecycle::LifecycleContext& ctx, std::string_view command, nlohmann::json& args) {
      return vault_recover::invoke_vault_recover(ctx, command, args);
    });
  };
}

Dispatcher vault_change_password_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!vault_change_password::vault_change_password_handles(call.command)) return std::nullopt;
    return run_lifecycle(call, [](lifecycle::LifecycleContext& ctx, std::string_view command, nlohmann::json& args) {
      return vault_change_password::invoke_vault_change_password(ctx, command, args);
    });
  };
}

Dispatcher quick_unlock_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!quick_unlock::quick_unlock_handles(call.command)) return std::nullopt;
    return run_lifecycle(call, [](lifecycle::LifecycleContext& ctx, std::string_view command, nlohmann::json& args) {
      return quick_unlock::invoke_quick_unlock(ctx, command, args);
    });
  };
}

Dispatcher vault_delete_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!vault_delete::vault_delete_handles(call.command)) return std::nullopt;
    return run_lifecycle(call, [](lifecycle::LifecycleContext& ctx, std::string_view command, nlohmann::json& args) {
      return vault_delete::invoke_vault_delete(ctx, command, args);
    });
  };
}

SetupStep vault_label_setup() {
  return [](App& app) -> Result<void, std::string> {
    App* a = &app;
    // The key store gets a function and not a path, so the folder is looked up when the store asks
    // for it. The function holds a bare pointer to the App, which must outlive the installed
    // store.
    vault_label::install_vault_label_key(std::make_shared<LabelKeyStore>([a] { return a->folders().app_data; }));
    return {};
  };
}

Dispatcher vault_label_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!vault_label::vault_label_handles(call.command)) return std::nullopt;
    // The job below captures this local by reference. That holds because run_to_end does not
    // return before the job has ended; the arguments and the command name are copied into the job.
    DesktopPathProvider paths(call.app);
    nlohmann::json args = call.args;
    std::string command = call.command;
    // The label files and the keyring block: off the event loop.
    auto job = [&paths, args, command] { return vault_label::invoke_vault_label(paths, command, args); };
    auto joined = run_to_end(run_blocking(std::move(job)));
    // Two results are nested here. The outer one fails when the blocking job itself gave no
    // result, which is answered as JoinFailure; the inner one is the label command's own reply or
    // error.
    if (!joined) return CommandResult(std::unexpected(nlohmann::json{{"kind", "JoinFailure"}}));
    if (*joined) return CommandResult(**joined);
    return CommandResult(std::unexpected(joined->error()));
  };
}

}  // namespace zuvo::desktop
