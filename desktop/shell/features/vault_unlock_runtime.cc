// The "vault-unlock" plug-in on the host: the vault session it sets up, the
// roles its unlock paths call and the phrase unlock of a person's vault.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/prefs/unlock_prefs.h"
#include "core/plugins/sync/cycle/state_role.h"
#include "core/plugins/sync/membership/membership_role.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/vault_migrate/adopt.h"
#include "core/plugins/vault_unlock/routing.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "core/vault_label/blob.h"
#include "core/vault_label/label.h"
#include "desktop/clipper/commands.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/sync_cycle_runtime.h"

namespace zuvo::desktop {

namespace {

// The vault label of the desktop: written back in the background after an
// unlock, with the installed label keychain.
class DesktopLabelRole final : public vault_label::LabelKeyStoreRole {
 public:
  explicit DesktopLabelRole(const VaultPathProvider& paths) : paths_(paths) {}
  void write_back_vault_label(const std::filesystem::path& root, const VaultId& id,
                              const std::optional<std::string>& label) override {
    asio::co_spawn(core_io(),
                   vault_label::write_back_vault_label(paths_, local_vault_io(),
                                                       platform_keychain(), root, id, label),
                   asio::detached);
  }

 private:
  const VaultPathProvider& paths_;  // the handles' provider, alive as long as the application
};

// The clipper pairings of the desktop: the registry takes the vault's paired
// extensions at unlock.
class DesktopPairingRole final : public PairingRole {
 public:
  explicit DesktopPairingRole(App& app) : app_(app) {}
  void load_pairing_registry(const nlohmann::json& paired_extensions) override {
    zuvo::desktop::load_pairing_registry(app_, paired_extensions);
  }

 private:
  App& app_;
};

// The roles the unlock paths call, each filled by the plug-in that owns it;
// the rest keep their do-nothing defaults.
std::shared_ptr<UnlockServices> desktop_unlock_services(App& app, const VaultPathProvider& paths) {
  auto services = std::make_shared<UnlockServices>();
  services->prefs = std::make_shared<prefs::VaultPrefsReader>();
  services->label = std::make_shared<DesktopLabelRole>(paths);
  services->pairing = std::make_shared<DesktopPairingRole>(app);
  services->membership = std::make_shared<sync::SyncMembershipRole>();
  services->sync = std::make_shared<sync::SyncStateFileRole>(local_vault_io());
  services->rekey = sync_rekey_role(paths);
  services->person = std::make_shared<sync::PersonUnlockRole>(paths);
  services->migration = std::make_shared<vault_migrate::JournalMigrationRole>();
  return services;
}

}  // namespace

// The phrase unlock of a person-wrapped vault: the phrase normalised the one
// way every phrase is, then the person account's derivation.
static PersonPhraseJob person_phrase_job() {
  return [](SecretBytes phrase, const Bytes& meta) -> Result<PersonPhraseUnlock, VaultUnlockError> {
    SecretBytes normalized = sync::normalize_person_phrase(phrase.view());
    phrase.clear();
    auto keys = sync::derive_person_unlock_keys(normalized.view(), meta);
    if (!keys) return std::unexpected(VaultUnlockError::of(VaultUnlockErrorKind::InvalidCredentialOrVault));
    PersonPhraseUnlock unlocked;
    unlocked.keys.items_key = std::move(keys->items_key);
    unlocked.keys.group_key = std::move(keys->group_key);
    unlocked.keys.meta_vault_id = keys->items_key_id;
    unlocked.keys.meta_digest = keys->meta_digest;
    unlocked.person_id = keys->person_id;
    unlocked.keypair = std::move(keys->keypair);
    return unlocked;
  };
}

SetupStep vault_unlock_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto handles = std::make_shared<UnlockHandles>();
    handles->state = setup_vault_unlock(app.folders().app_data);
    handles->hooks = make_desktop_hooks(app);
    handles->paths = std::make_unique<DesktopPathProvider>(app);
    handles->services = desktop_unlock_services(app, *handles->paths);
    // Looked up at each call: the live sessions are registered later in start-up.
    handles->is_note_live = [&app](std::string_view note_id) {
      auto registry = app.state<live::LiveRegistry>();
      return registry && registry->is_note_live(note_id);
    };
    app.manage(handles->state);
    app.manage(handles);
    return {};
  };
}

Dispatcher vault_unlock_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (vault_unlock_route(call.command) == VaultUnlockRoute::NotHandled) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    nlohmann::json args = call.args;
    UnlockContext ctx{*handles->state, handles->hooks, *handles->paths, local_vault_io(),
                      handles->services, person_phrase_job()};
    auto reply = run_to_end(invoke_vault_unlock(ctx, call.command, args));
    if (reply) return CommandResult(*reply);
    return CommandResult(std::unexpected(reply.error()));
  };
}

}  // namespace zuvo::desktop
