/*
 * Looks up a command's handler by name, checks its JSON arguments and answers with JSON text.
 * Starting a run and approving more scope both expand a grant into notes, record them in the run
 * table and then drive the run to its outcome. A start must insert the run before it opens the
 * session, and both must exist before driving begins. The probe bypasses the run table: it asks
 * the model for one fixed edit several times and scores the replies against a bar read from
 * embedded text. Runs and sessions are shared through the context, and the lock hook clears both.
 */
#include "core/plugins/agent/commands/commands.h"

#include <chrono>

#include "core/co_try.h"
#include "core/command_table.h"
#include "core/log.h"
#include "core/plugins/agent/apply/commands.h"
#include "core/plugins/agent/apply/placement.h"
#include "core/plugins/agent/commands/driver.h"
#include "core/plugins/agent/commands/grant.h"
#include "core/plugins/agent/prompt/actions.h"
#include "core/plugins/prefs/load.h"
#include "protocol/json_reader.h"

namespace zuvo::agent {

namespace {

#include "agent_probe_threshold.inc"

using nlohmann::json;

constexpr std::string_view kCommandTarget = "zuvo::agent";
constexpr std::string_view kCoreTarget = "zuvo_core::agent";

AgentAnswer failed(const AgentError& e) { return {false, agent_error_json(e)}; }
// The message is dumped as a bare JSON string, while failed() gives an error record; a reader of a
// failed answer has to accept both shapes.
AgentAnswer invalid(std::string_view key, std::string message) {
  return {false, json("invalid args `" + std::string(key) + "`: " + message).dump()};
}
AgentAnswer not_available(std::string_view command) {
  return {false, json{{"kind", "NotAvailable"}, {"detail", {{"command", command}}}}.dump()};
}

// Returns a pointer into `args`, good only while `args` lives. Null means the key is absent or
// `args` is no object; a key holding JSON null still gives a pointer, so optional arguments test
// is_null() as well.
const json* arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// A channel is the host's channel id: a number, or "__CHANNEL__:" and one.
bool channel_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v) return false;
  // The id is checked but not kept, because messages go out under the argument's name. A parsed -3
  // or 1.5 is refused here, as neither is an unsigned number.
  if (v->is_number_unsigned()) return true;
  return v->is_string() && v->get_ref<const std::string&>().starts_with("__CHANNEL__:");
}

// The steady clock does not jump when the system time is set, so the difference cannot turn
// negative and wrap in the cast. Parts of a millisecond are cut off: 1.9 ms gives 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// No focused slot and a focused slot that is not unlocked give the same error, so a caller cannot
// tell them apart.
asio::awaitable<Result<void, AgentError>> agent_vault_context(VaultRuntimeState& state) {
  auto focused = state.slots.focused_id();
  if (!focused || state.slots.kind(*focused) != SlotKind::Unlocked)
    co_return std::unexpected(AgentError(AgentError::SlotNotUnlocked));
  co_return Result<void, AgentError>{};
}

// A failed read is kept apart from a disabled AI, and the setting is only looked at once the read
// has succeeded.
asio::awaitable<Result<Prefs, AgentError>> agent_read_prefs(const AgentVault& vault) {
  auto prefs = co_await prefs::read_active_prefs(vault.paths, vault.state, vault.io);
  if (!prefs) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  if (!prefs->ai_enabled) co_return std::unexpected(AgentError(AgentError::AiDisabled));
  co_return std::move(*prefs);
}

// The slot is checked first, so a locked vault reports SlotNotUnlocked and its preferences are not
// read. The preferences read here are dropped; agent_start reads them again when it builds the
// session.
asio::awaitable<Result<void, AgentError>> preconditions(AgentCommandContext& ctx) {
  CO_TRY_VOID(co_await agent_vault_context(ctx.vault.state));
  CO_TRY_VOID(co_await agent_read_prefs(ctx.vault));
  co_return Result<void, AgentError>{};
}

// A grant that names the root is refused before any folder is loaded. Otherwise the excluded
// folders must load first, since the expansion needs them; if that fails there is no expansion,
// rather than one without exclusions.
asio::awaitable<Result<GrantExpansion, AgentError>> resolve(AgentCommandContext& ctx, const ScopeGrant& grant) {
  if (grant_names_root(grant)) co_return std::unexpected(AgentError(AgentError::RootGrant));
  GrantContext grants{ctx.vault, ctx.indices};
  auto loaded = co_await grants.excluded_folders();
  auto exclusions = CO_TRY(std::move(loaded));
  co_return expand_grant(grant, grants.note_index(), exclusions);
}

Result<ScopeGrant, AgentAnswer> grant_arg(const json& args) {
  const json* g = arg(args, "grant");
  if (!g) return std::unexpected(invalid("grant", "missing field `grant`"));
  auto grant = read_scope_grant(*g);
  if (!grant) return std::unexpected(invalid("grant", grant.error()));
  return std::move(*grant);
}

// The flag is shared, not copied by value: whoever holds the same flag can stop model calls made
// through this adapter.
std::shared_ptr<AgentModel> model_for(AgentCommandContext& ctx, CancelFlag cancel) {
  return std::make_shared<AgentInferenceAdapter>(ctx.ai, std::move(cancel));
}

// The callback captures its own copy of `send` and not `ctx`, so it does not depend on the
// context's lifetime. The test inside is needed because calling an empty std::function throws.
std::function<void(const RunStats&)> progress_to(AgentCommandContext& ctx) {
  auto send = ctx.send;
  return [send](const RunStats& stats) {
    if (send) send("onProgress", to_json_text([&](std::string& out) { serialize_run_stats(out, stats); }));
  };
}

DriveInputs drive_inputs(AgentCommandContext& ctx, AgentVault pinned, CancelFlag cancel, uint64_t excluded) {
  return DriveInputs{ctx.runs,
                     ctx.sessions,
                     pinned,
                     ctx.indices,
                     model_for(ctx, std::move(cancel)),
                     std::make_shared<MemoryHostAdapter>(ctx.vault.paths, ctx.vault.state, ctx.hooks, ctx.vault.io),
                     empty_search(),
                     progress_to(ctx),
                     excluded};
}

// Logs the run id, the time and the error's code only, so neither the outcome's content nor the
// task text gets into this event.
void log_returned(std::string_view event, const std::string& run_id, uint64_t ms,
                  const Result<RunOutcome, AgentError>& r) {
  log_event(LogLevel::Info, kCommandTarget,
            {{"event", event}, {"run_id", run_id}, {"elapsed_ms", std::to_string(ms)},
             {"ok", r ? "true" : "false"}, {"error_kind", r ? std::string("none") : agent_error_code(r.error())}});
}

AgentAnswer outcome_answer(const Result<RunOutcome, AgentError>& r) {
  if (!r) return failed(r.error());
  return {true, to_json_text([&](std::string& out) { r->serialize(out); })};
}

// The earlier turns of the conversation: a list of {role, text} (or the
// pair [role, text]), role "user" or "assistant". Anything else refuses the
// request, so a turn is never silently dropped or given another speaker.
Result<std::vector<HistoryTurn>, AgentAnswer> history_arg(const json& args) {
  // The list is required even for a first turn, which sends an empty one.
  const json* h = arg(args, "history");
  if (!h) return std::unexpected(invalid("history", "missing field `history`"));
  if (!h->is_array()) return std::unexpected(invalid("history", "expected a list of turns"));
  std::vector<HistoryTurn> out;
  for (const auto& t : *h) {
    const json* role = nullptr;
    const json* text = nullptr;
    // Whatever has neither shape leaves both pointers null and meets the same refusal as a missing
    // field: ["user", "hi"] is read, ["user", "hi", "x"] is refused. Other members of an object
    // are ignored.
    if (t.is_object()) {
      if (auto r = t.find("role"); r != t.end()) role = &*r;
      if (auto x = t.find("text"); x != t.end()) text = &*x;
    } else if (t.is_array() && t.size() == 2) {
      role = &t[0];
      text = &t[1];
    }
    if (!role || !role->is_string() || !text || !text->is_string())
      return std::unexpected(invalid("history", "expected a turn with `role` and `text`"));
    HistoryTurn turn;
    if (*role == "user") turn.role = HistoryTurn::Role::User;
    else if (*role == "assistant") turn.role = HistoryTurn::Role::Assistant;
    else return std::unexpected(invalid("history", "unknown variant `" + role->get<std::string>() + "`, expected `user` or `assistant`"));
    turn.text = text->get<std::string>();
    out.push_back(std::move(turn));
  }
  return out;
}

// The documents the person attached: a list of {name, text}.
Result<std::vector<Document>, AgentAnswer> attachments_arg(const json& args) {
  const json* a = arg(args, "attachments");
  if (!a) return std::unexpected(invalid("attachments", "missing field `attachments`"));
  if (!a->is_array()) return std::unexpected(invalid("attachments", "expected a list of documents"));
  std::vector<Document> out;
  for (const auto& d : *a) {
    // For an element that is no object, end() only fills the iterators. The test below checks
    // is_object() first and each end() before its dereference, so that order must stay.
    const auto name = d.is_object() ? d.find("name") : d.end();
    const auto text = d.is_object() ? d.find("text") : d.end();
    if (!d.is_object() || name == d.end() || !name->is_string() || text == d.end() || !text->is_string())
      return std::unexpected(invalid("attachments", "expected a document with `name` and `text`"));
    out.push_back({name->get<std::string>(), text->get<std::string>()});
  }
  return out;
}

// The arguments are all checked before the first co_await, so a malformed request reaches neither
// the vault nor the run table. `task` points into `args`, a reference that is read again after
// several suspensions, so the caller must keep `args` alive until the answer is there.
asio::awaitable<AgentAnswer> agent_start(AgentCommandContext& ctx, const json& args) {
  const json* task = arg(args, "task");
  if (!task || !task->is_string()) co_return invalid("task", "expected a string");
  auto grant = grant_arg(args);
  if (!grant) co_return grant.error();
  std::optional<std::string> language;
  // Absent and null both mean no language; any other non-string is refused.
  if (const json* l = arg(args, "language"); l && !l->is_null()) {
    if (!l->is_string()) co_return invalid("language", "expected a string or null");
    language = l->get<std::string>();
  }
  auto history = history_arg(args);
  if (!history) co_return history.error();
  std::vector<std::string> settings;
  const json* s = arg(args, "settings");
  if (!s) co_return invalid("settings", "missing field `settings`");
  if (!s->is_array()) co_return invalid("settings", "expected a list of strings");
  for (const auto& id : *s) {
    if (!id.is_string()) co_return invalid("settings", "expected a list of strings");
    settings.push_back(id.get<std::string>());
  }
  auto documents = attachments_arg(args);
  if (!documents) co_return documents.error();
  if (!channel_arg(args, "onOpen")) co_return invalid("onOpen", "expected a channel");
  if (!channel_arg(args, "onProgress")) co_return invalid("onProgress", "expected a channel");

  auto checked = co_await preconditions(ctx);
  if (!checked) co_return failed(checked.error());
  if (ctx.ai) co_await ctx.ai->refresh_settings();
  auto run_id = new_run_id();
  if (!run_id) co_return failed(run_id.error());
  auto expansion = co_await resolve(ctx, *grant);
  if (!expansion) co_return failed(expansion.error());
  // A grant that matches no note ends here, before the run is registered, so it leaves no entry
  // behind.
  if (expansion->notes.empty()) co_return failed(AgentError::EmptyGrant);

  // The session's preferences are read before the run takes a slot of the
  // table, so a failed read neither registers a run without a session nor
  // evicts an older run for it.
  auto prefs = co_await prefs::read_active_prefs(ctx.vault.paths, ctx.vault.state, ctx.vault.io);
  if (!prefs) co_return failed(AgentError::ReadFailed);
  // From here on the run is in the table. The flag returned for it goes to the model adapter
  // below, which ties the model calls to this run's cancellation.
  CancelFlag cancel = ctx.runs.runs_insert(*run_id, expansion->notes);
  AgentSession session;
  session.task = task->get<std::string>();
  session.history = trim_history_to_budget(std::move(*history), agent_history_budget(prefs->chat_history_budget));
  // Tested after trimming: a history that the budget empties completely leaves the session without
  // a fingerprint, just like a first turn.
  if (!session.history.empty()) session.fingerprint = session_fingerprint(*prefs);
  session.attachment_context = attachment_context_blocks(*documents);
  session.settings = std::move(settings);
  session.language = std::move(language);
  // The live ids are read after the insert, so the list reflects the table with this run already
  // added and any older run it displaced gone.
  ctx.sessions.sessions_open(*run_id, std::move(session), ctx.runs.runs_live_ids());
  // Sent before the run is driven, so the host has the run's header, and can cancel by its id,
  // while this command is still waiting for the outcome.
  if (auto header = ctx.runs.runs_get_handle(*run_id); header && ctx.send)
    ctx.send("onOpen", to_json_text([&](std::string& out) { header->serialize(out); }));

  // Only this copy is pinned to the slot active now; the context's own vault stays as it was for
  // later commands.
  AgentVault pinned = ctx.vault;
  pinned.pinned = ctx.vault.state.slots.active_id();
  // The clock starts after the setup, so this event times the driving alone. agent_approve_scope
  // starts its clock earlier and includes its checks.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = co_await drive_agent_run(drive_inputs(ctx, pinned, cancel, expansion->excluded), *run_id);
  log_returned("agent_start_returned", *run_id, elapsed_ms(started), outcome);
  co_return outcome_answer(outcome);
}

asio::awaitable<AgentAnswer> agent_approve_scope(AgentCommandContext& ctx, const json& args) {
  const json* run = arg(args, "runId");
  if (!run || !run->is_string()) co_return invalid("runId", "expected a string");
  auto grant = grant_arg(args);
  if (!grant) co_return grant.error();
  if (!channel_arg(args, "onProgress")) co_return invalid("onProgress", "expected a channel");
  const std::string run_id = run->get<std::string>();
  const auto started = std::chrono::steady_clock::now();
  // The steps sit in an inner coroutine so that an early error from any of them comes back as
  // `outcome` and still gets logged below. It captures by reference, which holds because the
  // closure and the locals live in this frame until it has been awaited.
  auto body = [&]() -> asio::awaitable<Result<RunOutcome, AgentError>> {
    CO_TRY_VOID(co_await preconditions(ctx));
    if (ctx.ai) co_await ctx.ai->refresh_settings();
    auto resolved = co_await resolve(ctx, *grant);
    auto expansion = CO_TRY(std::move(resolved));
    // The scope is widened before the run is driven again; if the table refuses, the function
    // leaves here and the model is not asked. The cancel flag is the one held for this run, not a
    // new one.
    CO_TRY_VOID(ctx.runs.runs_approve_scope(run_id, expansion.notes, true));
    auto cancel = CO_TRY(ctx.runs.runs_get_shared(run_id));
    AgentVault pinned = ctx.vault;
    pinned.pinned = ctx.vault.state.slots.active_id();
    co_return co_await drive_agent_run(drive_inputs(ctx, pinned, cancel, expansion.excluded), run_id);
  };
  auto outcome = co_await body();
  log_returned("agent_approve_returned", run_id, elapsed_ms(started), outcome);
  co_return outcome_answer(outcome);
}

// Works out what a grant would add without recording it in the run, so it can be called repeatedly
// before an approval.
asio::awaitable<AgentAnswer> agent_preview_grant(AgentCommandContext& ctx, const json& args) {
  std::optional<std::string> run_id;
  if (const json* r = arg(args, "runId"); r && !r->is_null()) {
    if (!r->is_string()) co_return invalid("runId", "expected a string or null");
    run_id = r->get<std::string>();
  }
  auto grant = grant_arg(args);
  if (!grant) co_return grant.error();
  auto checked = co_await preconditions(ctx);
  if (!checked) co_return failed(checked.error());
  auto expansion = co_await resolve(ctx, *grant);
  if (!expansion) co_return failed(expansion.error());
  GrantPreview preview{expansion->notes.size(), expansion->excluded, expansion->unknown, expansion->notes.size()};
  if (run_id) {
    auto scope = ctx.runs.runs_scope(*run_id);
    if (!scope) co_return failed(scope.error());
    // The notes are merged into the local result, so those already in scope count once: 10 in
    // scope and a grant of 4 with 3 shared give a new total of 11. Without a run id the total is
    // just the grant's size.
    scope->insert(expansion->notes.begin(), expansion->notes.end());
    preview.new_total = scope->size();
  }
  co_return AgentAnswer{true, to_json_text([&](std::string& out) { serialize_grant_preview(out, preview); })};
}

// Checks the slot but not the preferences, so the last applied run can still be read after AI is
// switched off. Having none is a success whose answer is JSON null.
asio::awaitable<AgentAnswer> agent_last_run(AgentCommandContext& ctx) {
  auto vault = co_await agent_vault_context(ctx.vault.state);
  if (!vault) co_return failed(vault.error());
  auto held = ctx.runs.last_applied_get();
  if (!held) co_return AgentAnswer{true, "null"};
  co_return AgentAnswer{true, to_json_text([&](std::string& out) { held->serialize(out); })};
}

// --- the edit-format probe ------------------------------------------------------

constexpr std::string_view kProbeNote = "Shopping list\n\n- apples\n- bread\n- milk\n";

// The spelling for the answer's `detail`; failure_label has the log's spelling and a word for a
// pass as well.
std::string_view failure_name(AttemptFailure f) {
  switch (f) {
    case AttemptFailure::NoAction: return "noAction";
    case AttemptFailure::WrongAction: return "wrongAction";
    case AttemptFailure::AnchorDoesNotPlace: return "anchorDoesNotPlace";
    case AttemptFailure::WrongResult: return "wrongResult";
  }
  return "noAction";
}
std::string_view failure_label(std::optional<AttemptFailure> f) {
  if (!f) return "passed";
  switch (*f) {
    case AttemptFailure::NoAction: return "no_action";
    case AttemptFailure::WrongAction: return "wrong_action";
    case AttemptFailure::AnchorDoesNotPlace: return "anchor_does_not_place";
    case AttemptFailure::WrongResult: return "wrong_result";
  }
  return "no_action";
}

// The quoted note, the line to change and its new wording are tied to the checks in probe_verdict.
// Change them together, or correct replies will be scored as failures.
std::vector<PromptMessage> build_probe_messages() {
  std::string user = "This is the whole of note probe-1:\n";
  user += kProbeNote;
  user += "\nPropose one edit that changes the line \"- bread\" to \"- rye bread\". Reply with exactly one "
          "propose_edit action and nothing else.";
  return {{PromptRole::System, {{PromptBlock::Kind::Text, build_agent_system_prompt(std::nullopt)}}},
          {PromptRole::User, {{PromptBlock::Kind::Text, std::move(user)}}}};
}

asio::awaitable<AgentAnswer> agent_capability(AgentCommandContext& ctx, const json& args) {
  if (!channel_arg(args, "onAttempt")) co_return invalid("onAttempt", "expected a channel");
  auto checked = co_await preconditions(ctx);
  if (!checked) co_return failed(checked.error());
  if (ctx.ai) co_await ctx.ai->refresh_settings();
  const auto started = std::chrono::steady_clock::now();
  // This flag belongs to the probe alone and is not in the run table, so agent_cancel, which goes
  // by run id, does not reach it.
  auto model = model_for(ctx, std::make_shared<std::atomic<bool>>(false));
  const ProbeThreshold bar = read_probe_threshold(kProbeThresholdFile);
  const auto messages = build_probe_messages();
  uint32_t passes = 0;
  std::vector<std::optional<AttemptFailure>> verdicts;
  // `n` is wider than the 8-bit attempts, so with 255 attempts it reaches 256 and the loop ends,
  // where an 8-bit counter would wrap to 0.
  for (uint32_t n = 1; bar.attempts > 0 && n <= bar.attempts; ++n) {
    if (ctx.send) ctx.send("onAttempt", json{{"attempt", n}, {"of", bar.attempts}}.dump());
    auto reply = co_await model->complete(messages, false);
    // A model error ends the whole probe as a failed command. It is not counted as a failed
    // attempt, because it says nothing about the edit format.
    if (!reply) {
      log_event(LogLevel::Debug, kCommandTarget,
                {{"event", "probe_returned"}, {"elapsed_ms", std::to_string(elapsed_ms(started))},
                 {"passed", "false"}, {"passes", "0"}, {"asked", "0"}});
      co_return failed(reply.error());
    }
    auto verdict = probe_verdict(reply->text);
    log_event(LogLevel::Debug, kCoreTarget,
              {{"event", "probe_attempt"}, {"attempt", std::to_string(verdicts.size() + 1)},
               {"verdict", failure_label(verdict)}});
    // An empty verdict is a pass.
    if (!verdict) ++passes;
    verdicts.push_back(verdict);
    // Stops as soon as the result is settled. With 3 attempts and 2 required, two passes end it
    // after the second reply; so do two failures, since 0 + (3 - 2) = 1 is below 2. The answer's
    // attempts list can thus be shorter than the threshold's attempts.
    if (passes >= bar.required) break;
    if (passes + (bar.attempts - verdicts.size()) < bar.required) break;
  }
  const bool passed = passes >= bar.required;
  log_event(LogLevel::Debug, kCoreTarget,
            {{"event", "probe_done"}, {"passes", std::to_string(passes)}, {"asked", std::to_string(verdicts.size())},
             {"attempts", std::to_string(bar.attempts)}, {"required", std::to_string(bar.required)},
             {"passed", passed ? "true" : "false"}});
  log_event(LogLevel::Debug, kCommandTarget,
            {{"event", "probe_returned"}, {"elapsed_ms", std::to_string(elapsed_ms(started))},
             {"passed", passed ? "true" : "false"}, {"passes", std::to_string(passes)},
             {"asked", std::to_string(verdicts.size())}});
  // The ordered type keeps members in the order they are added, where plain json would sort them
  // by key.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : verdicts)
    list.push_back(v ? nlohmann::ordered_json{{"kind", "failed"}, {"detail", failure_name(*v)}}
                     : nlohmann::ordered_json{{"kind", "passed"}});
  nlohmann::ordered_json out;
  out["passed"] = passed;
  out["passes"] = passes;
  out["threshold"] = nlohmann::ordered_json{{"attempts", bar.attempts}, {"required", bar.required},
                                            {"provisional", bar.provisional}};
  out["attempts"] = std::move(list);
  co_return AgentAnswer{true, out.dump()};
}

// Needs neither an unlocked vault nor enabled AI, so a run can be stopped in either state. The
// answer is ok both ways; its text says whether the table cancelled something.
asio::awaitable<AgentAnswer> agent_cancel(AgentCommandContext& ctx, const json& args) {
  const json* run = arg(args, "runId");
  if (!run || !run->is_string()) co_return invalid("runId", "expected a string");
  co_return AgentAnswer{true, ctx.runs.runs_cancel(run->get<std::string>()) ? "true" : "false"};
}

// Gives agent_last_run the signature the table's handlers share; the arguments are ignored.
asio::awaitable<AgentAnswer> agent_last_run_command(AgentCommandContext& ctx, const json&) {
  co_return co_await agent_last_run(ctx);
}

using Handler = asio::awaitable<AgentAnswer> (*)(AgentCommandContext&, const json&);

// The plug-in's commands, each with its handler. Apply and undo run over the
// host's states: their table is apply/commands.h's; here they are not available.
constexpr CommandEntry<Handler> kCommands[] = {
    {"agent_start", agent_start},
    {"agent_approve_scope", agent_approve_scope},
    {"agent_preview_grant", agent_preview_grant},
    {"agent_cancel", agent_cancel},
    {"agent_last_run", agent_last_run_command},
    {"agent_capability", agent_capability},
};

}  // namespace

// Scores one reply in stages, each failure naming the first stage missed: no action at all, not
// exactly one edit, an anchor that does not place, a wrong text. Actions of other kinds beside the
// single edit do not fail it.
std::optional<AttemptFailure> probe_verdict(std::string_view reply) {
  auto actions = parse_actions(reply);
  if (actions.empty()) return AttemptFailure::NoAction;
  const AgentAction* edit = nullptr;
  size_t edits = 0;
  for (const auto& a : actions)
    if (a.kind == ActionKind::ProposeEdit) {
      ++edits;
      edit = &a;
    }
  // This also guards the pointer below: `edit` is null when no edit was found, and with two it
  // would silently be the last one.
  if (edits != 1) return AttemptFailure::WrongAction;
  // Placement goes through place_edit, so its single-occurrence rule applies: the anchor "bread"
  // places, while "- " occurs three times in the note and fails.
  auto placed = place_edit(kProbeNote, edit->anchor, edit->replacement);
  if (!placed) return AttemptFailure::AnchorDoesNotPlace;
  // Both halves are needed. Turning "bread" into "rye bread" gives "- rye bread\n" and leaves no
  // "- bread\n", so it passes; adding the new line while keeping the old one meets the first half
  // only.
  if (placed->find("- rye bread") != std::string::npos && placed->find("- bread\n") == std::string::npos)
    return std::nullopt;
  return AttemptFailure::WrongResult;
}

ProbeThreshold read_probe_threshold(std::string_view file_text) {
  // A bar that cannot be met: after one passing reply, 1 + (1 - 1) is still below 255, so the
  // probe stops and reports failure. An unreadable threshold therefore never lets a model through.
  const ProbeThreshold fallback{1, 255, true};
  auto unreadable = [&](std::string reason) {
    log_event(LogLevel::Error, "zuvo_core::plugins::agent::host_commands",
              {{"event", "agent_probe_threshold_unreadable"}, {"reason", reason}});
    return fallback;
  };
  JsonReader r(file_text, JsonReadOptions{.max_depth = 127});
  std::optional<std::string> status;
  std::optional<uint64_t> attempts, required, measurements;
  auto malformed = [&] { return unreadable("agent-probe-threshold.json is malformed"); };
  if (!r.begin_object()) return malformed();
  for (;;) {
    auto key = r.next_member();
    // The outer result is empty when reading failed, the inner one when the object has ended.
    if (!key) return malformed();
    if (!*key) break;
    const std::string& k = **key;
    // A repeated key makes the text malformed, so a second value cannot quietly replace the first.
    auto once = [&](bool given) { return !given; };
    if (k == "status") {
      if (!once(status.has_value())) return malformed();
      auto s = r.read_string();
      if (!s) return malformed();
      status = std::move(*s);
    } else if (k == "attempts" || k == "required") {
      auto& slot = k == "attempts" ? attempts : required;
      if (!once(slot.has_value())) return malformed();
      auto n = r.read_u64();
      // The bound keeps the casts to uint8_t at the end exact; 256 would otherwise become 0.
      if (!n || *n > 255) return malformed();
      slot = *n;
    } else if (k == "measurements") {
      // Only the number of entries matters here; their contents are skipped.
      if (!once(measurements.has_value())) return malformed();
      if (!r.begin_array()) return malformed();
      uint64_t count = 0;
      for (;;) {
        auto more = r.has_next_element();
        if (!more) return malformed();
        if (!*more) break;
        if (!r.skip_value()) return malformed();
        ++count;
      }
      measurements = count;
    } else if (!r.skip_value()) {
      return malformed();
    }
  }
  // Text after the object is refused too, and all four members must have been given, though their
  // order is free.
  if (!r.at_end() || !status || !attempts || !required || !measurements) return malformed();
  const bool measured = *status == "measured";
  // The status and the count have to agree: "measured" with 0 entries falls back, and so does
  // "unmeasured" with 2. Unmeasured with none is accepted, and its bar is marked provisional.
  if (measured != (*measurements > 0))
    return unreadable("agent-probe-threshold.json: status is " + *status + " but measurements has " +
                      std::to_string(*measurements) +
                      " entries. The two must agree: `measured` with no measurements is a claim nobody made, and "
                      "`unmeasured` with measurements is a record that has stopped describing itself.");
  return ProbeThreshold{static_cast<uint8_t>(*attempts), static_cast<uint8_t>(*required), !measured};
}

// Covers more than invoke_agent runs: an apply command is handled by the plug-in, yet invoke_agent
// answers NotAvailable for it, so the host must route it first.
bool agent_handles(std::string_view command) {
  return table_has(kCommands, command) || agent_apply_commands().handles(command);
}

std::vector<std::string_view> agent_command_names() {
  std::vector<std::string_view> out = command_names(kCommands);
  for (std::string_view name : agent_apply_commands().names()) out.push_back(name);
  return out;
}

// Compares the handler, not the name, so renaming the table row needs no change here. An unknown
// command gives false.
bool agent_starts_run(std::string_view command) {
  const Handler* handler = find_command(kCommands, command);
  return handler && *handler == agent_start;
}

// Either pointer may be null, and the other is still cleared.
void agent_lock_hook(AgentRuns* runs, AgentSessions* sessions) {
  if (runs) runs->runs_clear();
  if (sessions) sessions->sessions_clear();
}

asio::awaitable<AgentAnswer> invoke_agent(AgentCommandContext& ctx, std::string_view command, const json& args) {
  if (const Handler* handler = find_command(kCommands, command)) co_return co_await (*handler)(ctx, args);
  co_return not_available(command);
}

}  // namespace zuvo::agent
