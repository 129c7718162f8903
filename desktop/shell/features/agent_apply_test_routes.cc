/*
 * Drives the agent's apply and undo from a test, against the real vault session, when
 * ZUVO_TEST_HOOKS is defined; otherwise the route declines every request. A test first opens a run
 * with its proposed edits, new notes and settings, then applies it, and may undo it by the same
 * run id. The runs and sessions are statics of this file, so a run opened elsewhere is unknown
 * here. Answers are JSON with either "ok" or "error".
 */
#include "desktop/shell/features/agent_apply_test_routes.h"

#ifdef ZUVO_TEST_HOOKS
#include "core/plugins/agent/apply/vault_host.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "core/vault_io.h"
#endif

namespace zuvo::desktop {

#ifdef ZUVO_TEST_HOOKS
namespace {

// The runs of these lines; the agent plug-in keeps its own.
agent::AgentRuns& test_runs() {
  static agent::AgentRuns runs;
  return runs;
}
agent::AgentSessions& test_sessions() {
  static agent::AgentSessions sessions;
  return sessions;
}

Json error_of(const agent::AgentError& e) { return Json{{"error", Json::parse(agent::agent_error_json(e))}}; }

// The run is inserted before its session is opened, because sessions_open is handed the list of
// live run ids and the new run has to be in it.
Json open_run(const Json& in) {
  agent::NoteIdSet scope;
  for (const auto& id : in.value("scope", Json::array())) scope.insert(id.get<std::string>());
  const std::string run_id = in.value("runId", "");
  test_runs().runs_insert(run_id, std::move(scope));
  test_sessions().sessions_open(run_id, agent::AgentSession{}, test_runs().runs_live_ids());
  // The proposals are added to a checked-out step and reach the session only with the check-in at
  // the end.
  auto step = test_sessions().session_check_out(run_id);
  if (!step) return error_of(step.error());
  for (const auto& e : in.value("edits", Json::array())) {
    auto edit = agent::read_proposed_edit(e);
    if (!edit) return Json{{"error", edit.error()}};
    step->edits.push_back(std::move(*edit));
  }
  for (const auto& n : in.value("newNotes", Json::array())) {
    agent::NewNoteProposal note{n.value("title", ""), n.value("body", ""), std::nullopt};
    // A folder that is missing or not a string leaves the proposal without one, and is not an
    // error.
    if (n.contains("folder") && n["folder"].is_string()) note.folder = n["folder"].get<std::string>();
    step->new_notes.push_back(std::move(note));
  }
  for (const auto& s : in.value("settings", Json::array())) {
    auto setting = agent::read_proposed_setting(s);
    if (!setting) return Json{{"error", setting.error()}};
    step->setting_proposals.push_back(std::move(*setting));
  }
  test_sessions().session_check_in(run_id, std::move(*step), true);
  return Json{{"ok", nullptr}};
}

}  // namespace

// An empty result means the action is not one of these three, so the caller can try another route.
// Opening a run is answered before the session check and needs no vault.
std::optional<Json> agent_apply_test_route(App& app, const Json& in) {
  const std::string action = in.value("driver", "");
  if (action != "agent_run_open" && action != "agent_apply" && action != "agent_undo") return std::nullopt;
  if (action == "agent_run_open") return open_run(in);
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return Json{{"error", "no vault session"}};
  notes::NotesContext notes = notes_context(*handles);
  // The preference check below captures this by reference, so the host may be used only while this
  // function runs. run_to_end keeps to that by finishing the task before returning.
  prefs::PrefsWriteContext prefs{*handles->state, handles->hooks, local_vault_io(), *handles->paths};
  auto search = app.state<SearchRuntime>();
  const DesktopPathProvider* paths = handles->paths.get();
  agent::VaultApplyStates states{
      notes,
      prefs,
      app.state<live::LiveRegistry>(),
      [search] {
        // Gives one element per indexed entry, repeated folders included, and an empty list when
        // there is no index.
        std::vector<std::optional<std::string>> out;
        if (!search || !search->indices) return out;
        for (auto& [id, entry] : vault_indices::indices_snapshot(*search->indices)) out.push_back(entry.folder);
        return out;
      },
      [&prefs]() -> agent::HostTask<void> {
        // Unreadable preferences are reported as a locked slot, so an apply never goes ahead on
        // assumed defaults.
        auto p = co_await prefs::read_active_prefs(prefs.provider, prefs.state, prefs.io);
        if (!p) co_return std::unexpected(agent::AgentError::SlotNotUnlocked);
        if (!p->ai_enabled) co_return std::unexpected(agent::AgentError::AiDisabled);
        co_return Result<void, agent::AgentError>{};
      },
      agent::classify_for_apply,
      agent::find_for_apply,
      [paths] { paths->emit_event("zuvo://agent-notes-changed", nullptr); }};
  agent::ApplyHost host = agent::make_vault_apply_host(states);
  if (action == "agent_apply") {
    auto args = agent::read_apply_args(in);
    if (!args) return Json{{"error", args.error()}};
    auto r = run_to_end(agent::agent_apply(test_runs(), test_sessions(), host, std::move(*args)));
    if (!r) return error_of(r.error());
    return Json{{"ok", Json::parse(agent::to_json_text([&](std::string& o) { serialize_apply_outcome(o, *r); }))}};
  }
  // Undo works from the run table alone and takes no session. A missing runId is passed on as an
  // empty string.
  auto r = run_to_end(agent::agent_undo_run(test_runs(), host, in.value("runId", "")));
  if (!r) return error_of(r.error());
  return Json{{"ok", Json::parse(agent::to_json_text([&](std::string& o) { r->serialize(o); }))}};
}
#else
std::optional<Json> agent_apply_test_route(App&, const Json&) { return std::nullopt; }
#endif

}  // namespace zuvo::desktop
