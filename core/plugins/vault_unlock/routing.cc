// Command routing of the "vault-unlock" plug-in and its setup step.
#include "core/plugins/vault_unlock/routing.h"

#include "core/command_args.h"
#include "core/command_table.h"

#include <array>

#include "core/plugins/vault_unlock/storage_health.h"

namespace zuvo {

namespace {

// The plug-in's commands, each with the way it runs.
constexpr CommandEntry<VaultUnlockRoute> kCommands[] = {
    {"lock", VaultUnlockRoute::Task},
    {"unlock", VaultUnlockRoute::Task},
    {"unlock_with_person_phrase", VaultUnlockRoute::Task},
    {"vault_list", VaultUnlockRoute::Task},
    {"vault_status", VaultUnlockRoute::Task},
    {"vault_slot_kind", VaultUnlockRoute::Task},
    {"vault_active_id", VaultUnlockRoute::Task},
    {"vault_is_unlocked", VaultUnlockRoute::Task},
    {"vault_is_person_wrapped", VaultUnlockRoute::Task},
    {"vault_storage_health", VaultUnlockRoute::Task},
    {"report_user_activity", VaultUnlockRoute::Inline},
};

}  // namespace

VaultUnlockRoute vault_unlock_route(std::string_view command) {
  const VaultUnlockRoute* route = find_command(kCommands, command);
  return route ? *route : VaultUnlockRoute::NotHandled;
}

std::vector<std::string_view> vault_unlock_command_names() { return command_names(kCommands); }

namespace {

using J = nlohmann::ordered_json;

J unlock_reply(const Result<void, VaultUnlockError>& r) {
  if (r) return J(nullptr);
  return J::parse(to_json(r.error()).dump());
}

J status_error(const VaultStatusError& e) { return J::parse(to_json(e).dump()); }

}  // namespace

asio::awaitable<CommandReply> invoke_vault_unlock(UnlockContext& ctx, std::string_view command,
                                                  nlohmann::json& args) {
  std::optional<std::string> vault_id;
  if (command == "unlock" || command == "unlock_with_person_phrase") {
    if (!optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(invalid_arg("vaultId"));
    const char* key = command == "unlock" ? "password" : "phrase";
    auto secret = take_secret(args, key);
    if (!secret) co_return std::unexpected(invalid_arg(key));
    auto r = command == "unlock" ? co_await unlock(ctx, vault_id, std::move(*secret))
                                 : co_await unlock_with_person_phrase(ctx, vault_id, std::move(*secret));
    if (!r) co_return std::unexpected(unlock_reply(r));
    co_return J(nullptr);
  }
  if (command == "lock") {
    co_await lock(ctx);
    co_return J(nullptr);
  }
  if (command == "report_user_activity") {
    report_user_activity(ctx);
    co_return J(nullptr);
  }
  if (command == "vault_is_unlocked") co_return J(vault_is_unlocked(ctx.state));
  if (command == "vault_active_id") {
    auto id = vault_active_id(ctx.state);
    co_return id ? J(*id) : J(nullptr);
  }
  if (command == "vault_slot_kind" || command == "vault_is_person_wrapped") {
    if (!optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(invalid_arg("vaultId"));
    if (command == "vault_slot_kind") co_return J(slot_kind_name(vault_slot_kind(ctx.state, vault_id)));
    auto r = co_await vault_is_person_wrapped(ctx, vault_id);
    if (!r) co_return std::unexpected(status_error(r.error()));
    co_return *r ? J(**r) : J(nullptr);
  }
  if (command == "vault_status") {
    auto r = co_await vault_status(ctx);
    if (!r) co_return std::unexpected(status_error(r.error()));
    static constexpr const char* kNames[] = {"Exists", "Missing", "Corrupted"};
    co_return J{{"kind", kNames[int(*r)]}};
  }
  if (command == "vault_list") {
    auto r = co_await vault_list(ctx);
    if (!r) co_return std::unexpected(status_error(r.error()));
    co_return std::move(*r);
  }
  if (command == "vault_storage_health") co_return co_await vault_storage_health(ctx);
  co_return std::unexpected(J{{"kind", "UnknownCommand"}});
}

std::shared_ptr<VaultRuntimeState> setup_vault_unlock(const std::optional<std::filesystem::path>& app_dir) {
  auto state = std::make_shared<VaultRuntimeState>();
  if (app_dir) state->staging.set_application_dir(*app_dir);
  install_vault_session_lock_steps();
  return state;
}

}  // namespace zuvo
