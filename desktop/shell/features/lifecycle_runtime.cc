// The vault-lifecycle plug-ins on the host: vault creation, recovery,
// password change (and the rest as they are wired), all on the vault
// session that "vault-unlock" set up.
#include <asio/detached.hpp>

#include "core/lifecycle.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/quick_unlock/commands.h"
#include "core/plugins/vault_change_password/commands.h"
#include "core/plugins/vault_creation/commands.h"
#include "core/plugins/vault_delete/commands.h"
#include "core/plugins/vault_recover/commands.h"
#include "core/plugins/vault_repair/commands.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"
#include "core/task.h"
#include "core/vault_label/label.h"
#include "desktop/lifecycle/key_stores.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/hooks/desktop_hooks.h"

namespace zuvo::desktop {
namespace {

// The creation state with the sweeper's stop flag and its clock.
struct CreationHandles {
  std::shared_ptr<vault_creation::VaultCreationState> state = std::make_shared<vault_creation::VaultCreationState>();
  std::unique_ptr<DesktopPathProvider> paths;
  vault_creation::CreationSealers sealers;
};

// The dispatcher of a lifecycle plug-in: `invoke` runs one of its commands
// on the vault session's lifecycle context.
template <typename Handles, typename Invoke>
Dispatcher lifecycle_dispatcher(Handles handles, Invoke invoke) {
  return session_dispatcher(handles, [invoke](CommandCall& call, UnlockHandles& session) {
    nlohmann::json args = call.args;
    lifecycle::LifecycleContext ctx{*session.state, session.hooks, *session.paths, local_vault_io(),
                                    session.services};
    auto reply = run_to_end(invoke(ctx, call.command, args));
    if (reply) return CommandResult(*reply);
    return CommandResult(std::unexpected(reply.error()));
  });
}

// The dispatcher of a lifecycle plug-in answered from its command set.
Dispatcher lifecycle_dispatcher(const lifecycle::CommandSet<lifecycle::LifecycleContext>& commands) {
  return lifecycle_dispatcher(
      handled_by(commands),
      [set = &commands](lifecycle::LifecycleContext& ctx, std::string_view command, nlohmann::json& args) {
        return set->invoke(ctx, command, args);
      });
}

}  // namespace

SetupStep vault_creation_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto handles = std::make_shared<CreationHandles>();
    handles->paths = std::make_unique<DesktopPathProvider>(app);
    // The first stores of a new vault: the default preferences document (with
    // the name given at creation) and the empty attachment catalog, both of
    // the current generation.
    handles->sealers.seal_prefs = [](const Key32& subkey, const AccountHash& hash,
                                     const std::optional<std::string>& label) -> Result<Bytes, std::string> {
      auto document = prefs::default_prefs();
      document.label = label;
      auto sealed = prefs::seal_prefs_blob(true, subkey.span(), hash, document);
      if (!sealed) return std::unexpected(std::string(prefs::prefs_blob_error_label(sealed.error())));
      return std::move(*sealed);
    };
    handles->sealers.seal_attachments_catalog = [](const Key32& subkey,
                                                   const AccountHash& hash) -> Result<Bytes, std::string> {
      auto sealed = attachments::seal_attachments_catalog(true, subkey.span(), hash.span(), {});
      if (!sealed) return std::unexpected(std::string(attachments::catalog_blob_error_name(sealed.error())));
      return std::move(*sealed);
    };
    app.manage(handles->state);
    app.manage(handles);
    // The sweeper holds the state weakly and reads the process-wide clock,
    // so it outlives nothing of the application.
    std::function<uint64_t()> clock = [] {
      static const SystemPathProvider clock_source;
      return clock_source.monotonic_ms();
    };
    asio::co_spawn(core_io(), vault_creation::run_creation_sweeper(handles->state, clock), asio::detached);
    return {};
  };
}

Dispatcher vault_creation_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!vault_creation::vault_creation_commands().handles(call.command)) return std::nullopt;
    auto creation = call.app.state<CreationHandles>();
    auto unlock = call.app.state<UnlockHandles>();
    if (!creation) return CommandResult(std::unexpected(missing_state(call, "creation")));
    if (!unlock) return CommandResult(std::unexpected(missing_state(call, "state")));
    nlohmann::json args = call.args;
    vault_creation::CreationContext ctx{*creation->state, *unlock->state, *creation->paths, local_vault_io()};
    ctx.services.sealers = creation->sealers;
    auto reply = run_to_end(vault_creation::vault_creation_commands().invoke(ctx, call.command, args));
    if (reply) return CommandResult(*reply);
    return CommandResult(std::unexpected(reply.error()));
  };
}

Dispatcher vault_recover_dispatcher() {
  return lifecycle_dispatcher(vault_recover::vault_recover_commands());
}

Dispatcher vault_change_password_dispatcher() {
  return lifecycle_dispatcher(vault_change_password::vault_change_password_commands());
}

// The shell's quick-unlock invalidation (after a password change or a
// recovery) removes the vault's credential files.
SetupStep quick_unlock_setup() {
  return [](App& app) -> Result<void, std::string> {
    set_hook_slot(app, &LockHookSlots::invalidate_quick_unlock, std::function<void(const Path&)>([](const Path& dir) {
                    quick_unlock::remove_quick_unlock_file(dir, "invalidate_credential");
                  }));
    return {};
  };
}

Dispatcher quick_unlock_dispatcher() {
  return lifecycle_dispatcher(quick_unlock::quick_unlock_commands());
}

Dispatcher vault_repair_dispatcher() {
  return lifecycle_dispatcher(
      vault_repair::vault_repair_handles,
      [](lifecycle::LifecycleContext& ctx, std::string_view command, nlohmann::json&) {
        return vault_repair::invoke_vault_repair(ctx, command);
      });
}

Dispatcher vault_delete_dispatcher() {
  return lifecycle_dispatcher(vault_delete::vault_delete_commands());
}

SetupStep vault_label_setup() {
  return [](App& app) -> Result<void, std::string> {
    // The device-key provider (the label key store and the token protector
    // came with the platform, desktop_platform); a refusal is logged where it
    // is refused and the set-up goes on. The provider outlives any App, so it
    // keeps the folder, not the App.
    auto dir = app.folders().app_data;
    device_binding::register_device_key_provider(std::make_unique<DesktopDeviceKeyStore>([dir] { return dir; }));
    return {};
  };
}

Dispatcher vault_label_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!vault_label::vault_label_handles(call.command)) return std::nullopt;
    DesktopPathProvider paths(call.app);
    nlohmann::json args = call.args;
    std::string command = call.command;
    // The label files and the keyring block: off the event loop.
    auto job = [&paths, args, command] { return vault_label::invoke_vault_label(paths, command, args); };
    auto joined = run_to_end(run_blocking(std::move(job)));
    if (!joined) return CommandResult(std::unexpected(nlohmann::json{{"kind", "JoinFailure"}}));
    if (*joined) return CommandResult(**joined);
    return CommandResult(std::unexpected(joined->error()));
  };
}

}  // namespace zuvo::desktop
