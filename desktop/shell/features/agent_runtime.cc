// The "agent" plug-in on the host: the run table and session table as
// process-wide states, emptied by the lock hook, and the commands over the
// vault session, the note index and the inference state.
#include "core/plugins/agent/commands/commands.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

namespace {

struct AgentRuntime {
  std::shared_ptr<agent::AgentRuns> runs = std::make_shared<agent::AgentRuns>();
  std::shared_ptr<agent::AgentSessions> sessions = std::make_shared<agent::AgentSessions>();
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

}  // namespace

Dispatcher agent_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!agent::agent_handles(call.command)) return std::nullopt;
    // Applying and undoing come with their own bodies.
    if (call.command == "agent_apply" || call.command == "agent_undo")
      return CommandResult(std::unexpected(not_available(call)));
    for (const auto& key : call.repeated_key_args)
      if (key == "grant")
        return CommandResult(std::unexpected(Json("invalid args `grant`: duplicate field in the grant")));
    auto rt = call.app.state<AgentRuntime>();
    auto handles = call.app.state<UnlockHandles>();
    auto search = call.app.state<SearchRuntime>();
    if (!rt || !handles || !search || !search->indices)
      return CommandResult(std::unexpected(missing_state(call, "state")));
    agent::AgentVault vault{*handles->state, *handles->paths, local_vault_io(),
                            [handles] { return notes_context(*handles); }, std::nullopt};
    agent::AgentCommandContext ctx{*rt->runs,          *rt->sessions, vault, *search->indices,
                                   local_inference_state(call.app), handles->hooks, channel_sender(call)};
    auto answer = run_to_end(agent::invoke_agent(ctx, call.command, call.args));
    Json value = Json::parse(answer.json, nullptr, false);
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
