// Command routing of the "vault-unlock" plug-in and its setup step.
#include "core/plugins/vault_unlock/routing.h"

#include "core/command_args.h"
#include "core/command_table.h"

#include <array>

#include "core/plugins/vault_unlock/storage_health.h"

namespace zuvo {

namespace {

using J = nlohmann::ordered_json;

// Turns a command name into a handler through one constant table, which holds both how a command
// is to run and the function that runs it. The route lookup, the name list and the dispatch all
// read that table, so a row added there reaches all three. Handlers check their JSON arguments,
// await the unlock, status or state functions, and answer with a JSON value or an error record.
// Setup builds the runtime state separately and installs the session's lock steps.
J unlock_reply(const Result<void, VaultUnlockError>& r) {
  if (r) return J(nullptr);
  return J::parse(to_json(r.error()).dump());
}

// The error record goes through its text form to become the ordered JSON type that replies use.
J status_error(const VaultStatusError& e) { return J::parse(to_json(e).dump()); }

// Named arrays, because a string literal cannot be a template argument, while an array at
// namespace scope has an address that can.
constexpr char kPassword[] = "password";
constexpr char kPhrase[] = "phrase";

// An unlock by a secret: the vault id, then the secret under `Key`, then the step.
template <const char* Key, auto Step>
asio::awaitable<CommandReply> secret_command(UnlockContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id;
  if (!optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(invalid_arg("vaultId"));
  auto secret = take_secret(args, Key);
  if (!secret) co_return std::unexpected(invalid_arg(Key));
  // `Step` is a template argument, so each table row gets its own handler with the call fixed at
  // compile time. The secret is moved on, not copied.
  auto r = co_await Step(ctx, vault_id, std::move(*secret));
  if (!r) co_return std::unexpected(unlock_reply(r));
  co_return J(nullptr);
}

asio::awaitable<CommandReply> lock_command(UnlockContext& ctx, nlohmann::json&) {
  co_await lock(ctx);
  co_return J(nullptr);
}

asio::awaitable<CommandReply> report_user_activity_command(UnlockContext& ctx, nlohmann::json&) {
  // Nothing is awaited here, which fits the Inline route this command has in the table.
  report_user_activity(ctx);
  co_return J(nullptr);
}

asio::awaitable<CommandReply> is_unlocked_command(UnlockContext& ctx, nlohmann::json&) {
  co_return J(vault_is_unlocked(ctx.state));
}

asio::awaitable<CommandReply> active_id_command(UnlockContext& ctx, nlohmann::json&) {
  auto id = vault_active_id(ctx.state);
  // Having no active vault is a normal answer, null, and not an error.
  co_return id ? J(*id) : J(nullptr);
}

asio::awaitable<CommandReply> slot_kind_command(UnlockContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id;
  if (!optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(invalid_arg("vaultId"));
  co_return J(slot_kind_name(vault_slot_kind(ctx.state, vault_id)));
}

asio::awaitable<CommandReply> is_person_wrapped_command(UnlockContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id;
  if (!optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(invalid_arg("vaultId"));
  auto r = co_await vault_is_person_wrapped(ctx, vault_id);
  if (!r) co_return std::unexpected(status_error(r.error()));
  // There are two layers: the outer result tells whether the check failed, the inner optional
  // whether it has an answer. No answer becomes null.
  co_return *r ? J(**r) : J(nullptr);
}

asio::awaitable<CommandReply> status_command(UnlockContext& ctx, nlohmann::json&) {
  auto r = co_await vault_status(ctx);
  if (!r) co_return std::unexpected(status_error(r.error()));
  // Indexed by the status's integer value, so the names must stay in enumerator order, and a new
  // status needs a name here.
  static constexpr const char* kNames[] = {"Exists", "Missing", "Corrupted"};
  co_return J{{"kind", kNames[int(*r)]}};
}

asio::awaitable<CommandReply> list_command(UnlockContext& ctx, nlohmann::json&) {
  auto r = co_await vault_list(ctx);
  if (!r) co_return std::unexpected(status_error(r.error()));
  co_return std::move(*r);
}

asio::awaitable<CommandReply> storage_health_command(UnlockContext& ctx, nlohmann::json&) {
  co_return co_await vault_storage_health(ctx);
}

// How a command runs, and its handler.
struct VaultUnlockCommand {
  VaultUnlockRoute route;
  asio::awaitable<CommandReply> (*run)(UnlockContext&, nlohmann::json&);
};

constexpr VaultUnlockRoute Task = VaultUnlockRoute::Task;

// The plug-in's commands, each with the way it runs and its handler.
constexpr CommandEntry<VaultUnlockCommand> kCommands[] = {
    {"lock", {Task, lock_command}},
    {"unlock", {Task, secret_command<kPassword, unlock>}},
    {"unlock_with_person_phrase", {Task, secret_command<kPhrase, unlock_with_person_phrase>}},
    {"vault_list", {Task, list_command}},
    {"vault_status", {Task, status_command}},
    {"vault_slot_kind", {Task, slot_kind_command}},
    {"vault_active_id", {Task, active_id_command}},
    {"vault_is_unlocked", {Task, is_unlocked_command}},
    {"vault_is_person_wrapped", {Task, is_person_wrapped_command}},
    {"vault_storage_health", {Task, storage_health_command}},
    {"report_user_activity", {VaultUnlockRoute::Inline, report_user_activity_command}},
};

}  // namespace

VaultUnlockRoute vault_unlock_route(std::string_view command) {
  // An unknown name gives NotHandled here, while invoke_vault_unlock answers it with an error
  // record.
  const VaultUnlockCommand* entry = find_command(kCommands, command);
  return entry ? entry->route : VaultUnlockRoute::NotHandled;
}

std::vector<std::string_view> vault_unlock_command_names() { return command_names(kCommands); }

// The handler keeps references to `ctx` and `args` while it is suspended, so both must outlive the
// awaited reply.
asio::awaitable<CommandReply> invoke_vault_unlock(UnlockContext& ctx, std::string_view command,
                                                  nlohmann::json& args) {
  if (const VaultUnlockCommand* entry = find_command(kCommands, command)) co_return co_await entry->run(ctx, args);
  co_return std::unexpected(J{{"kind", "UnknownCommand"}});
}

std::shared_ptr<VaultRuntimeState> setup_vault_unlock(const std::optional<std::filesystem::path>& app_dir) {
  auto state = std::make_shared<VaultRuntimeState>();
  // With no directory this step is skipped and setup still succeeds.
  if (app_dir) state->staging.set_application_dir(*app_dir);
  install_vault_session_lock_steps();
  return state;
}

}  // namespace zuvo
