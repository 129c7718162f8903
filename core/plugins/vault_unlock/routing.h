// Command routing of the "vault-unlock" plug-in and its setup step.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_unlock/commands.h"

namespace zuvo {

enum class VaultUnlockRoute { NotHandled, Task, Inline };

// The eleven command names, matched exactly; only report_user_activity runs inline.
VaultUnlockRoute vault_unlock_route(std::string_view command);
// The eleven names, for the catalogue.
std::vector<std::string_view> vault_unlock_command_names();

// The reply of a command: its JSON value, or its error record ({kind[, detail]}).
using CommandReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// Runs one routed command with its request arguments (camelCase keys).
// Secret arguments ("password", "phrase") are wiped in `args` once taken.
// A missing or mistyped argument answers {"kind":"InvalidArgs","detail":{"key":...}}.
asio::awaitable<CommandReply> invoke_vault_unlock(UnlockContext& ctx, std::string_view command,
                                                  nlohmann::json& args);

// Setup: the process-wide runtime state, with the vault session's steps
// installed into the shell's lock sequence.
std::shared_ptr<VaultRuntimeState> setup_vault_unlock(const std::optional<std::filesystem::path>& app_dir);

}  // namespace zuvo
