// The "agent" plug-in on the host: the run table and session table as
// process-wide states, emptied by the lock hook, and the commands over the
// vault session, the note index and the inference state.
#include <map>
#include <mutex>

#include "core/plugins/agent/apply/commands.h"
#include "core/plugins/agent/commands/commands.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/prefs/load.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

namespace {

struct AgentRuntime {
  std::shared_ptr<agent::AgentRuns> runs = std::make_shared<agent::AgentRuns>();
  std::shared_ptr<agent::AgentSessions> sessions = std::make_shared<agent::AgentSessions>();
  // The vault each held run started in: its apply and undo refuse another.
  std::mutex mutex;
  std::map<std::string, std::optional<VaultId>> run_vaults;

  void remember(const std::string& run_id, std::optional<VaultId> vault) {
    const auto live = runs->runs_live_ids();
    std::lock_guard lock(mutex);
    std::erase_if(run_vaults, [&](const auto& kv) { return !live.contains(kv.first); });
    if (live.contains(run_id)) run_vaults[run_id] = vault;
  }
  // False when the run started in a vault that is no longer the active one.
  bool in_its_vault(const std::string& run_id, const std::optional<VaultId>& active) {
    std::lock_guard lock(mutex);
    auto it = run_vaults.find(run_id);
    return it == run_vaults.end() || it->second == active;
  }
};

// A channel message goes to the calling window as an event of its channel:
// {"channel": id, "message": record}.
std::function<void(std::string_view, std::string)> channel_sender(CommandCall& call) {
  App* app = &call.app;
  std::string window = call.window;
  Json args = call.args;
  return [app, window, args](std::string_view channel, std::string message) {
    if (!args.is_object() || !args.contains(std::string(channel))) return;
    Json payload = Json::object();
    payload["channel"] = args[std::string(channel)];
    payload["message"] = Json::parse(message, nullptr, false);
    app->emit_to(window, "agent://channel", payload);
  };
}

Json error_json(const agent::AgentError& e) { return Json::parse(agent::agent_error_json(e)); }

// Apply and undo over the active vault, through their table (apply/commands.h):
// the focused vault unlocked, and for the apply its preferences readable
// (defaults standing in for a document that does not open are no answer) with
// AI use on.
std::optional<CommandResult> apply_or_undo(CommandCall& call, AgentRuntime& rt, UnlockHandles& handles) {
  auto search = call.app.state<SearchRuntime>();
  const DesktopPathProvider* paths = handles.paths.get();
  agent::ApplyCommandStates states{*rt.runs,
                                   *rt.sessions,
                                   notes_context(handles),
                                   prefs::PrefsWriteContext{*handles.state, handles.hooks, local_vault_io(), *handles.paths},
                                   call.app.state<live::LiveRegistry>(),
                                   search && search->indices ? &*search->indices : nullptr,
                                   [paths] { paths->emit_event("zuvo://agent-notes-changed", nullptr); }};
  auto r = run_to_end(agent::agent_apply_commands().invoke(states, call.command, call.args));
  if (r) return CommandResult(Json::parse(*r));
  // An AgentError record, or the argument reader's text.
  Json failure = Json::parse(r.error(), nullptr, false);
  if (!failure.is_object()) failure = Json(r.error());
  return CommandResult(std::unexpected(std::move(failure)));
}

}  // namespace

Dispatcher agent_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!agent::agent_handles(call.command)) return std::nullopt;
    for (const auto& key : call.repeated_key_args) {
      if (key == "grant")
        return CommandResult(std::unexpected(Json("invalid args `grant`: duplicate field in the grant")));
      // An approved edit or setting that names a key twice is unreadable too.
      if (key == "approved" || key == "approvedSettings")
        return CommandResult(std::unexpected(Json("invalid args `" + key + "`: duplicate field in an approved item")));
      // A turn that gives its role or text twice could be read as either speaker.
      if (key == "history")
        return CommandResult(std::unexpected(Json("invalid args `history`: duplicate field in a turn")));
    }
    auto rt = call.app.state<AgentRuntime>();
    auto handles = call.app.state<UnlockHandles>();
    auto search = call.app.state<SearchRuntime>();
    if (!rt || !handles || !search || !search->indices)
      return CommandResult(std::unexpected(missing_state(call, "state")));
    if (agent::agent_apply_commands().handles(call.command)) {
      const Json* run = call.args.is_object() && call.args.contains("runId") ? &call.args["runId"] : nullptr;
      if (run && run->is_string() && !rt->in_its_vault(run->get<std::string>(), handles->state->slots.active_id()))
        return CommandResult(std::unexpected(error_json(agent::AgentError::SlotNotUnlocked)));
      return apply_or_undo(call, *rt, *handles);
    }
    const auto started_in = handles->state->slots.active_id();
    agent::AgentVault vault{*handles->state, *handles->paths, local_vault_io(),
                            [handles] { return notes_context(*handles); },
                            [handles] { return attachments_context(*handles); }, std::nullopt};
    agent::AgentCommandContext ctx{*rt->runs,          *rt->sessions, vault, *search->indices,
                                   local_inference_state(call.app), handles->hooks, channel_sender(call)};
    auto answer = run_to_end(agent::invoke_agent(ctx, call.command, call.args));
    Json value = Json::parse(answer.json, nullptr, false);
    if (answer.ok && agent::agent_starts_run(call.command) && value.contains("view"))
      rt->remember(value["view"].value("runId", ""), started_in);
    if (answer.ok) return CommandResult(std::move(value));
    return CommandResult(std::unexpected(std::move(value)));
  };
}

Result<void, std::string> agent_setup(App& app) {
  auto rt = std::make_shared<AgentRuntime>();
  app.manage(rt);
  std::weak_ptr<AgentRuntime> weak = rt;
  set_hook_slot(app, &LockHookSlots::clear_agent_runs, HookAction([weak] {
                  if (auto held = weak.lock()) agent::agent_lock_hook(held->runs.get(), held->sessions.get());
                }));
  return {};
}

}  // namespace zuvo::desktop
