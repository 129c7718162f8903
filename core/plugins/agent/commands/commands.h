// The agent plug-in's commands: start a run, approve a scope request,
// preview a grant, cancel, the last applied run, and the edit-format probe.
// Apply and undo have their own bodies (apply/apply.h), routed by the host.
//
//   AgentCommandContext ctx{...};
//   auto answer = co_await invoke_agent(ctx, "agent_start", args);
//
// An answer is the command's JSON text; a failure is the agent error record
// (or the argument reader's message, as a JSON string). Channel messages go
// out through `send` with the argument name of their channel.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/inference/state.h"
#include "core/plugins/agent/loop/vault_inputs.h"
#include "core/plugins/agent/run/sessions.h"

namespace zuvo::agent {

struct AgentCommandContext {
  AgentRuns& runs;
  AgentSessions& sessions;
  AgentVault vault;
  vault_indices::VaultIndicesState& indices;
  std::shared_ptr<inference::InferenceState> ai;  // none: every model call is refused
  std::shared_ptr<Hooks> hooks;
  // Sends a message on the channel named by the argument `channel`.
  std::function<void(std::string_view channel, std::string message)> send;
};

// Its commands: this table's and apply/commands.h's (agent_apply, agent_undo).
bool agent_handles(std::string_view command);
// The names of its commands, in the tables' order (for the catalogue).
std::vector<std::string_view> agent_command_names();
// True for the command that starts a run (its row's handler is the start).
bool agent_starts_run(std::string_view command);

struct AgentAnswer {
  bool ok = true;
  std::string json;  // the answer, or the failure record
};
asio::awaitable<AgentAnswer> invoke_agent(AgentCommandContext& ctx, std::string_view command,
                                          const nlohmann::json& args);

// The lock hook's work: every run cancelled and dropped, the applied slot
// and every session wiped.
void agent_lock_hook(AgentRuns* runs, AgentSessions* sessions);

// The probe's bar, read from its embedded file.
struct ProbeThreshold {
  uint8_t attempts = 3;
  uint8_t required = 2;
  bool provisional = true;
};
ProbeThreshold read_probe_threshold(std::string_view file_text);
enum class AttemptFailure : uint8_t { NoAction, WrongAction, AnchorDoesNotPlace, WrongResult };
// None: passed.
std::optional<AttemptFailure> probe_verdict(std::string_view reply);

}  // namespace zuvo::agent
