// The agent_apply and agent_undo commands over the host's states: the
// arguments read, the `ApplyVault` built, the bodies of apply.h run and the
// answer written. The agent plug-in's dispatcher routes both names here, by
// this table.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_set.h"
#include "core/plugins/agent/apply/apply.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/plugins/vault_indices/indices_store.h"

namespace zuvo::agent {

struct ApplyCommandStates {
  AgentRuns& runs;
  AgentSessions& sessions;
  notes::NotesContext notes;
  prefs::PrefsWriteContext prefs;
  std::shared_ptr<live::LiveRegistry> live;
  vault_indices::VaultIndicesState* indices = nullptr;  // none: no note has a folder
  // "zuvo://agent-notes-changed" to the interface.
  std::function<void()> notes_changed;
  // Set: the vault the run works on; another active vault answers as a
  // locked one.
  std::optional<VaultId> only_vault = std::nullopt;
};

// The focused vault unlocked and, when named, the run's own vault active
// (else SlotNotUnlocked): what undo checks.
Result<void, AgentError> apply_vault_unlocked(prefs::PrefsWriteContext& prefs, std::optional<VaultId> only_vault);
// The focused vault unlocked (SlotNotUnlocked), the run's own if one is
// named, its preferences readable (ReadFailed) and AI use on (AiDisabled).
asio::awaitable<Result<void, AgentError>> apply_vault_check(prefs::PrefsWriteContext& prefs,
                                                            std::optional<VaultId> only_vault = std::nullopt);

// "agent_apply" and "agent_undo": the agent plug-in's commands answered over
// the host's states (the plug-in's own table has the others). Each answers
// its JSON text, or the failure's: an AgentError record, or the argument
// reader's text when the arguments do not decode. A command not in this table
// answers {"kind":"NotAvailable","detail":{"command":...}}.
using ApplyCommands = CommandSet<Result<std::string, std::string>, ApplyCommandStates, const nlohmann::json&>;
const ApplyCommands& agent_apply_commands();

}  // namespace zuvo::agent
