/*
 * Drives the exchange between model and tools for one step. agent_loop writes an opening into an
 * empty transcript, then repeats: build a request, await the model, append the reply, pass its
 * actions in order to agent_tool_dispatch. The tools append their answers to the same transcript,
 * so the next request carries them. Counters are copied into ToolContext before the actions and
 * back out after them.
 */
#include "core/plugins/agent/loop/run_loop.h"

#include <set>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/agent/loop/tools.h"
#include "core/plugins/agent/prompt/actions.h"

namespace zuvo::agent {

namespace {

#include "core/plugins/agent/loop/answer_texts.inc"

constexpr std::string_view kTarget = "zuvo_core::agent";
std::string num(uint64_t n) { return std::to_string(n); }

// Adds one message on success. An error leaves the transcript empty, so a later call with it tries
// the opening again.
asio::awaitable<Result<void, AgentError>> opening(ToolContext& ctx) {
  auto listed = co_await list_scope_notes(ctx);
  auto rows = CO_TRY(std::move(listed));
  log_event(LogLevel::Debug, kTarget, {{"event", "tool"}, {"verb", "opening_scope"}, {"entries", num(rows.size())}});
  PromptMessage message;
  bool done = false;
  if (rows.empty()) {
    message = tool_result_message(std::string(texts::kOpeningEmpty), std::nullopt);
    done = true;
  } else if (rows.size() == 1) {
    auto files = co_await list_scope_files(ctx.host);
    // The one row's id: the first scope id the listing kept.
    std::string id = rows.front().substr(0, rows.front().find(" | "));
    auto text = co_await read_scoped_note(ctx, id);
    // A failed read is no error here: done stays false and the one-row listing is sent instead of
    // the text.
    if (text) {
      ctx.already_read.insert(id);
      ++ctx.notes_read;
      uint64_t chars = char_count(*text);
      log_event(LogLevel::Debug, kTarget, {{"event", "tool"}, {"verb", "opening_body"}, {"body_chars", num(chars)}});
      std::string extra = files.empty() ? "" : fill_text(texts::kOpeningOneFiles, {num(files.size())});
      message = tool_result_message(fill_text(texts::kOpeningOne, {id, extra, num(chars)}), std::move(*text));
      done = true;
    }
  }
  if (!done) {
    std::string body;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) body.push_back('\n');
      body.append(rows[i]);
    }
    message = tool_result_message(fill_text(texts::kOpeningMany, {num(rows.size())}), std::move(body));
  }
  ctx.transcript.push_back(std::move(message));
  co_return Result<void, AgentError>{};
}

}  // namespace

asio::awaitable<Result<LoopOutcome, AgentError>> agent_loop(AgentRuns& runs, const std::string& run_id,
                                                            const std::string& task,
                                                            std::vector<PromptMessage>& transcript, RunInputs& host,
                                                            NoteIdSet& already_read) {
  LoopOutcome out;
  uint64_t barren = 0;
  std::set<std::string> call_keys;
  const auto eligible = eligible_setting_intents(host.offered_settings);
  ToolContext ctx{runs, run_id, host, eligible, transcript, out.proposal, call_keys, already_read};

  std::optional<std::vector<std::string>> snapshot;
  // The history is tied to the excluded folders as they stand now; without history the list is not
  // needed.
  if (!host.history.empty()) {
    auto stored = co_await host.excluded->excluded_folders();
    auto folders = CO_TRY(std::move(stored));
    snapshot = std::move(folders);
  }
  if (transcript.empty()) {
    CO_TRY_VOID(co_await opening(ctx));
    out.notes_read = ctx.notes_read;
  }
  std::string preamble;
  // Loaded once, so an entry that remember saves during this call does not show up in this call's
  // preamble.
  if (host.memory) {
    auto loaded_entries = co_await host.memory->memory_entries();
    auto entries = CO_TRY(std::move(loaded_entries));
    auto loaded_directives = co_await host.memory->personality();
    auto directives = CO_TRY(std::move(loaded_directives));
    std::vector<std::string> texts;
    for (const auto& d : directives) texts.push_back(d.text);
    preamble = memory_preamble(entries, texts);
  }
  bool history_attached = !host.history.empty();
  static const std::vector<PromptMessage> kNoHistory;

  for (;;) {
    auto cancelled = CO_TRY(runs.runs_is_cancelled(run_id));
    if (cancelled) {
      out.end = RunEnd::cancelled();
      co_return out;
    }
    // The actions of the 24th reply have been carried out by the time this stops the loop.
    if (out.iterations >= kMaxIterations) {
      out.end = RunEnd::exhausted();
      co_return out;
    }
    if (snapshot && history_attached) {
      auto current = co_await host.excluded->excluded_folders();
      auto now = CO_TRY(std::move(current));
      // One way: once the list differs, the history stays out for the rest of the call, even if
      // the list is changed back. The stored lists are compared as they are, so a new order counts
      // as a change.
      if (now != *snapshot) history_attached = false;
    }
    auto request = build_request_messages(task, transcript, host.language, history_attached ? host.history : kNoHistory,
                                          preamble, eligible, host.attachment_messages);
    auto completed = co_await host.model->complete(std::move(request), false);
    auto reply = CO_TRY(std::move(completed));
    ++out.iterations;
    // Stays unset until a reply reports a figure, which keeps unknown apart from zero. Replies
    // with 100, none and 50 give 150.
    if (reply.chars_off_device) out.chars_off_device = out.chars_off_device.value_or(0) + *reply.chars_off_device;
    if (host.progress) host.progress(RunStats{out.iterations, out.notes_read, out.chars_off_device});

    auto actions = parse_actions(reply.text);
    auto shape = measure_reply(reply.text);
    std::string verbs;
    for (size_t i = 0; i < actions.size(); ++i) {
      if (i) verbs.push_back(',');
      verbs.append(action_tag(actions[i].kind));
    }
    log_event(LogLevel::Debug, kTarget,
              {{"event", "reply"}, {"iteration", num(out.iterations)}, {"lines", num(shape.lines)},
               {"brace_lines", num(shape.brace_lines)}, {"objects", num(shape.objects)},
               {"actions", num(shape.actions)}, {"unknown_verbs", num(shape.unknown_verbs)}, {"verbs", verbs}});
    transcript.push_back({PromptRole::Assistant, {{PromptBlock::Kind::Data, std::move(reply.text)}}});
    // A reply without actions gets this message where tool answers would stand. productive stays
    // false, so it lengthens the barren streak.
    if (actions.empty())
      transcript.push_back({PromptRole::User,
                            {{PromptBlock::Kind::Text, std::string(reply.truncated ? texts::kCutOff : texts::kNoAction)}}});

    ctx.productive = false;
    ctx.notes_read = out.notes_read;
    ctx.memory_updated = out.memory_updated;
    std::optional<RunEnd> ended;
    for (const auto& action : actions) {
      // A cancellation between two actions keeps what the earlier ones recorded and skips the
      // later ones.
      auto stop = CO_TRY(runs.runs_is_cancelled(run_id));
      if (stop) {
        ended = RunEnd::cancelled();
        break;
      }
      auto step = co_await agent_tool_dispatch(action, ctx);
      if (step.kind == ToolStep::Kind::Failed) co_return std::unexpected(step.error);
      if (step.kind == ToolStep::Kind::Ended) {
        ended = std::move(step.end);
        break;
      }
    }
    // Copied back before ended is looked at, so reads made by the reply that ends the run are
    // counted too.
    out.notes_read = ctx.notes_read;
    out.memory_updated = ctx.memory_updated;
    if (ended) {
      out.end = std::move(*ended);
      co_return out;
    }
    // One productive action resets the streak. With a limit of 2, streaks of 1 and 2 go on and a
    // streak of 3 ends the call as stalled.
    uint64_t streak = ctx.productive ? 0 : barren + 1;
    log_event(LogLevel::Debug, kTarget,
              {{"event", "iteration"}, {"iteration", num(out.iterations)},
               {"productive", ctx.productive ? "true" : "false"}, {"barren_streak", num(streak)},
               {"notes_read", num(out.notes_read)}, {"edits", num(out.proposal.edits.size())}});
    barren = streak;
    if (barren > kMaxBarrenStreak) {
      out.end = RunEnd::stalled(barren);
      co_return out;
    }
  }
}

}  // namespace zuvo::agent
