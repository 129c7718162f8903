/*
 * Answers three driver lines by running the agent's run, apply and undo code inside the test
 * process. Opening a run puts its scope and proposals into two stores that live as long as the
 * process, and a later apply or undo line is handed the same two stores. Opening needs no vault,
 * while apply and undo need an unlocked vault session and run to their end before the answer is
 * returned. Without ZUVO_TEST_HOOKS the route answers none to any line.
 */
#include "tests/headless/agent_apply_test_routes.h"

#ifdef ZUVO_TEST_HOOKS
#include "core/plugins/agent/apply/commands.h"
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
  // Built on first use and kept for the rest of the process, so a run opened by one line is still
  // there for the next.
  static agent::AgentRuns runs;
  return runs;
}
agent::AgentSessions& test_sessions() {
  static agent::AgentSessions sessions;
  return sessions;
}

Json error_of(const agent::AgentError& e) { return Json{{"error", Json::parse(agent::agent_error_json(e))}}; }

Json open_run(const Json& in) {
  agent::NoteIdSet scope;
  for (const auto& id : in.value("scope", Json::array())) scope.insert(id.get<std::string>());
  const std::string run_id = in.value("runId", "");
  test_runs().runs_insert(run_id, std::move(scope));
  // The run goes in first, since the live ids passed here are read after that insert and can then
  // count the new run.
  test_sessions().sessions_open(run_id, agent::AgentSession{}, test_runs().runs_live_ids());
  auto step = test_sessions().session_check_out(run_id);
  if (!step) return error_of(step.error());
  for (const auto& e : in.value("edits", Json::array())) {
    auto edit = agent::read_proposed_edit(e);
    if (!edit) return Json{{"error", edit.error()}};
    step->edits.push_back(std::move(*edit));
  }
  for (const auto& n : in.value("newNotes", Json::array())) {
    agent::NewNoteProposal note{n.value("title", ""), n.value("body", ""), std::nullopt};
    // An absent, null or non-string folder leaves the proposal's folder empty instead of failing
    // the line.
    if (n.contains("folder") && n["folder"].is_string()) note.folder = n["folder"].get<std::string>();
    step->new_notes.push_back(std::move(note));
  }
  for (const auto& s : in.value("settings", Json::array())) {
    auto setting = agent::read_proposed_setting(s);
    if (!setting) return Json{{"error", setting.error()}};
    step->setting_proposals.push_back(std::move(*setting));
  }
  test_sessions().session_check_in(run_id, std::move(*step));
  return Json{{"ok", nullptr}};
}

}  // namespace

std::optional<Json> agent_apply_test_route(App& app, const Json& in) {
  const std::string action = in.value("driver", "");
  if (action != "agent_run_open" && action != "agent_apply" && action != "agent_undo") return std::nullopt;
  if (action == "agent_run_open") return open_run(in);
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return Json{{"error", "no vault session"}};
  auto search = app.state<SearchRuntime>();
  // The notification lambda keeps this raw pointer. It stays valid because `handles` lives to the
  // end of the function and run_to_end finishes the command before that.
  const DesktopPathProvider* paths = handles->paths.get();
  agent::ApplyCommandStates states{test_runs(),
                                   test_sessions(),
                                   notes_context(*handles),
                                   {*handles->state, handles->hooks, local_vault_io(), *handles->paths},
                                   app.state<live::LiveRegistry>(),
                                   search ? search->indices.get() : nullptr,
                                   [paths] { paths->emit_event("zuvo://agent-notes-changed", nullptr); }};
  Json args = in;
  args.erase("driver");
  // The driver's action doubles as the command name, which is why "driver" is dropped from the
  // arguments but its value is passed on.
  auto r = run_to_end(agent::agent_apply_commands().invoke(states, action, args));
  if (!r) {
    // Parsed without exceptions: an error that is a JSON record is passed on as that record, and
    // plain text such as `no run` comes back as the string "no run".
    Json record = Json::parse(r.error(), nullptr, false);
    return Json{{"error", record.is_discarded() ? Json(r.error()) : record}};
  }
  return Json{{"ok", Json::parse(*r)}};
}
#else
std::optional<Json> agent_apply_test_route(App&, const Json&) { return std::nullopt; }
#endif

}  // namespace zuvo::desktop
