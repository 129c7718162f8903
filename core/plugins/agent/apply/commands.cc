/*
 * Answers agent_apply and agent_undo: JSON arguments come in, a body from apply.h runs over an
 * `ApplyVault` made for that one call, and the outcome or the error goes back as text. Apply needs
 * readable preferences and AI use on, while undo asks only for the right vault, unlocked. What is
 * built for a call refers into the host's `ApplyCommandStates`, which must therefore outlive the
 * command.
 */
#include "core/plugins/agent/apply/commands.h"

#include "core/co_try.h"
#include "core/command_table.h"
#include "core/plugins/agent/apply/apply_vault.h"
#include "core/plugins/prefs/load.h"
#include "core/session/state.h"

namespace zuvo::agent {

// The focused slot must be unlocked, and a named vault must also be the active one. When no vault
// is active, the comparison with a named one fails too, so that is refused as well.
Result<void, AgentError> apply_vault_unlocked(prefs::PrefsWriteContext& prefs, std::optional<VaultId> only_vault) {
  const auto focused = prefs.state.slots.focused_id();
  if (!focused || prefs.state.slots.kind(*focused) != SlotKind::Unlocked) return std::unexpected(AgentError::SlotNotUnlocked);
  if (only_vault && prefs.state.slots.active_id() != only_vault) return std::unexpected(AgentError::SlotNotUnlocked);
  return {};
}

asio::awaitable<Result<void, AgentError>> apply_vault_check(prefs::PrefsWriteContext& prefs,
                                                            std::optional<VaultId> only_vault) {
  // Goes first, so that a locked vault is answered before any preferences are read.
  if (auto unlocked = apply_vault_unlocked(prefs, only_vault); !unlocked) co_return unlocked;
  auto root = prefs::resolve_target_root(prefs);
  if (!root) co_return std::unexpected(AgentError::ReadFailed);
  auto loaded = co_await prefs::read_prefs_for_vault(*root, prefs.state, prefs.io);
  if (!loaded) {
    // The read can itself report a locked slot, even after the check above, so that kind is kept
    // apart from the other read failures.
    co_return std::unexpected(loaded.error().kind == prefs::PrefsReadErrorKind::SlotNotUnlocked
                                  ? AgentError::SlotNotUnlocked
                                  : AgentError::ReadFailed);
  }
  // A document that does not decode reads as the defaults, where AI is off.
  if (loaded->load_status == prefs::PrefsLoadStatus::Degraded) co_return std::unexpected(AgentError::AiDisabled);
  const Prefs* p = &loaded->document;
  if (!p->ai_enabled) co_return std::unexpected(AgentError::AiDisabled);
  co_return Result<void, AgentError>{};
}

namespace {

using Answer = Result<std::string, std::string>;

// What the command's `ApplyVault` is made of: undo needs only the vault, the
// apply also its preferences and AI use.
VaultApplyStates vault_apply_states(ApplyCommandStates& s, bool undo) {
  // The initialisers below go by position and must follow the member order of `VaultApplyStates`.
  // Its notes and preferences are bound as references into `s`.
  vault_indices::VaultIndicesState* indices = s.indices;
  prefs::PrefsWriteContext* prefs = &s.prefs;
  return VaultApplyStates{
      s.notes,
      s.prefs,
      s.live,
      [indices] {
        std::vector<std::optional<std::string>> out;
        // Without indices the list is empty, as if no note were indexed.
        if (!indices) return out;
        for (auto& [id, entry] : vault_indices::indices_snapshot(*indices)) out.push_back(std::move(entry.folder));
        return out;
      },
      [prefs, only = s.only_vault, undo]() -> VaultTask<void> {
        // Preferences are not read for undo, so a run can still be taken back after AI use was
        // switched off.
        if (undo) co_return apply_vault_unlocked(*prefs, only);
        co_return co_await apply_vault_check(*prefs, only);
      },
      classify_for_apply,
      find_for_apply,
      s.notes_changed};
}

asio::awaitable<Answer> apply_command(ApplyCommandStates& s, const nlohmann::json& args) {
  // Arguments that do not decode end the command here with the reader's text, before anything is
  // built.
  auto apply_args = CO_TRY(read_apply_args(args));
  VaultApplyStates states = vault_apply_states(s, false);
  // `host` refers to `states`, so `states` is declared first and both stay in this coroutine's
  // frame until the body has finished.
  ApplyVault host = make_apply_vault(states);
  auto r = co_await agent_apply(s.runs, s.sessions, host, std::move(apply_args));
  if (!r) co_return std::unexpected(agent_error_json(r.error()));
  co_return to_json_text([&](std::string& o) { serialize_apply_outcome(o, *r); });
}

asio::awaitable<Answer> undo_command(ApplyCommandStates& s, const nlohmann::json& args) {
  // The key must be known to exist before it is indexed, as a const JSON object does not allow
  // indexing a missing key. A number such as 7 gets the text below; an empty string passes and is
  // left to agent_undo_run.
  if (!args.is_object() || !args.contains("runId") || !args["runId"].is_string())
    co_return std::unexpected(std::string("invalid args `runId`: a string is required"));
  std::string run_id = args["runId"].get<std::string>();
  VaultApplyStates states = vault_apply_states(s, true);
  ApplyVault host = make_apply_vault(states);
  auto r = co_await agent_undo_run(s.runs, host, std::move(run_id));
  if (!r) co_return std::unexpected(agent_error_json(r.error()));
  co_return to_json_text([&](std::string& o) { r->serialize(o); });
}

// The agent plug-in's commands answered over the host's states.
constexpr ApplyCommands::Entry kApplyCommands[] = {
    {"agent_undo", undo_command},
    {"agent_apply", apply_command},
};

Answer not_available(std::string_view command, const nlohmann::json&) {
  return std::unexpected(nlohmann::json{{"kind", "NotAvailable"}, {"detail", {{"command", command}}}}.dump());
}

}  // namespace

const ApplyCommands& agent_apply_commands() {
  // Static, so the returned reference stays valid after the call.
  static constexpr ApplyCommands kSet{kApplyCommands, not_available};
  return kSet;
}

}  // namespace zuvo::agent
