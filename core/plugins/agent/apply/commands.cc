#include "core/plugins/agent/apply/commands.h"

#include "core/co_try.h"
#include "core/plugins/agent/apply/apply_vault.h"
#include "core/plugins/prefs/load.h"
#include "core/session/state.h"

namespace zuvo::agent {

Result<void, AgentError> apply_vault_unlocked(prefs::PrefsWriteContext& prefs, std::optional<VaultId> only_vault) {
  const auto focused = prefs.state.slots.focused_id();
  if (!focused || prefs.state.slots.kind(*focused) != SlotKind::Unlocked) return std::unexpected(AgentError::SlotNotUnlocked);
  if (only_vault && prefs.state.slots.active_id() != only_vault) return std::unexpected(AgentError::SlotNotUnlocked);
  return {};
}

asio::awaitable<Result<void, AgentError>> apply_vault_check(prefs::PrefsWriteContext& prefs,
                                                            std::optional<VaultId> only_vault) {
  if (auto unlocked = apply_vault_unlocked(prefs, only_vault); !unlocked) co_return unlocked;
  auto root = prefs::resolve_target_root(prefs);
  if (!root) co_return std::unexpected(AgentError::ReadFailed);
  auto loaded = co_await prefs::read_prefs_for_vault(*root, prefs.state, prefs.io);
  if (!loaded) {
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

asio::awaitable<Result<std::string, std::string>> invoke_agent_apply(ApplyCommandStates& s, std::string_view command,
                                                                     const nlohmann::json& args) {
  std::optional<ApplyArgs> apply_args;
  std::string run_id;
  if (command == "agent_apply") {
    auto decoded = CO_TRY(read_apply_args(args));
    apply_args = std::move(decoded);
  } else {
    if (!args.is_object() || !args.contains("runId") || !args["runId"].is_string())
      co_return std::unexpected(std::string("invalid args `runId`: a string is required"));
    run_id = args["runId"].get<std::string>();
  }
  vault_indices::VaultIndicesState* indices = s.indices;
  prefs::PrefsWriteContext& prefs = s.prefs;
  VaultApplyStates states{
      s.notes,
      s.prefs,
      s.live,
      [indices] {
        std::vector<std::optional<std::string>> out;
        if (!indices) return out;
        for (auto& [id, entry] : vault_indices::indices_snapshot(*indices)) out.push_back(std::move(entry.folder));
        return out;
      },
      [&prefs, only = s.only_vault, undo = !apply_args]() -> VaultTask<void> {
        // Undo needs only the vault; the apply also its preferences and AI use.
        if (undo) co_return apply_vault_unlocked(prefs, only);
        co_return co_await apply_vault_check(prefs, only);
      },
      classify_for_apply,
      find_for_apply,
      s.notes_changed};
  ApplyVault host = make_apply_vault(states);
  if (apply_args) {
    auto r = co_await agent_apply(s.runs, s.sessions, host, std::move(*apply_args));
    if (!r) co_return std::unexpected(agent_error_json(r.error()));
    co_return to_json_text([&](std::string& o) { serialize_apply_outcome(o, *r); });
  }
  auto r = co_await agent_undo_run(s.runs, host, std::move(run_id));
  if (!r) co_return std::unexpected(agent_error_json(r.error()));
  co_return to_json_text([&](std::string& o) { r->serialize(o); });
}

}  // namespace zuvo::agent
