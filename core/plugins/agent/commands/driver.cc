/*
 * Carries one step of a run from check-out to outcome. drive_agent_run puts the session into a
 * CheckIn guard, gathers the loop's inputs from the vault, awaits agent_loop and joins the step's
 * proposals to those earlier steps left in the session. The conversation and the set of read notes
 * go to the loop by reference, so what a failed step added to them is still checked in.
 */
#include "core/plugins/agent/commands/driver.h"

#include <optional>
#include <utility>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/agent/loop/run_loop.h"
#include "core/plugins/prefs/load.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kTarget = "zuvo_core::agent";

std::string_view end_code(RunEnd::Kind kind) {
  switch (kind) {
    case RunEnd::Kind::Finished: return "finished";
    case RunEnd::Kind::AwaitingScope: return "awaiting_scope";
    case RunEnd::Kind::Cancelled: return "cancelled";
    case RunEnd::Kind::ExhaustedIterations: return "exhausted_iterations";
    case RunEnd::Kind::Stalled: return "stalled";
  }
  return "finished";
}

// Checks the session in on whatever way the step leaves, so a failed,
// dropped or cancelled step never leaves it busy.
class CheckIn {
 public:
  CheckIn(AgentSessions& sessions, std::string run_id) : sessions_(sessions), run_id_(std::move(run_id)) {}
  ~CheckIn() {
    if (!done_) sessions_.session_check_in(run_id_, std::move(worked));
  }
  // Checks in at a chosen point. done_ is set first, so the destructor does not hand in the
  // emptied session a second time.
  void now() {
    done_ = true;
    sessions_.session_check_in(run_id_, std::move(worked));
  }
  // What is changed through the reference s in drive_agent_run lands here and goes back with the
  // check-in; afterwards treat it as moved from.
  AgentSession worked;

 private:
  AgentSessions& sessions_;
  std::string run_id_;
  bool done_ = false;
};

std::string num(uint64_t n) { return std::to_string(n); }

// The "run" span around the loop: its opening and its close, each with the
// run id, so every event of the step lies between two lines that name it.
class RunSpan {
 public:
  explicit RunSpan(std::string run_id) : run_id_(std::move(run_id)) { mark("enter"); }
  ~RunSpan() { mark("exit"); }
  RunSpan(const RunSpan&) = delete;
  RunSpan& operator=(const RunSpan&) = delete;

 private:
  void mark(std::string_view edge) {
    log_event(LogLevel::Info, kTarget, {{"span", "run"}, {"span_edge", edge}, {"run_id", run_id_}});
  }
  std::string run_id_;
};

}  // namespace

// Order is kept and nothing is deduplicated: with two edits in the run and one in the step, the
// step's edit becomes the third.
void merge_step_proposals(Proposal& run, Proposal step) {
  for (auto& e : step.edits) run.edits.push_back(std::move(e));
  for (auto& n : step.new_notes) run.new_notes.push_back(std::move(n));
  for (auto& s : step.settings) run.settings.push_back(std::move(s));
  if (!step.summary.empty()) run.summary = std::move(step.summary);
}

asio::awaitable<Result<RunOutcome, AgentError>> drive_agent_run(DriveInputs in, std::string run_id) {
  // A refused check-out returns before the guard exists, so a session this step does not hold is
  // not checked in.
  auto taken = CO_TRY(in.sessions.session_check_out(run_id));
  CheckIn check_in(in.sessions, run_id);
  check_in.worked = std::move(taken);
  AgentSession& s = check_in.worked;

  std::vector<PromptMessage> history = s.history;
  if (s.fingerprint) {
    auto prefs = co_await prefs::read_active_prefs(in.vault.paths, in.vault.state, in.vault.io);
    // Preferences that cannot be read count as a mismatch, so the history is dropped when its
    // privacy context is unknown.
    if (!prefs || !session_matches(*s.fingerprint, *prefs)) {
      history.clear();
      s.fingerprint.reset();  // the check-in drops the session's history
    }
  }

  RunInputs host;
  host.model = in.model;
  host.notes = std::make_shared<RunNoteReader>(in.vault);
  host.excluded = std::make_shared<RunExcludedFolders>(in.vault);
  // The search tools call host.search without a null test, so a missing service is replaced by one
  // that finds nothing.
  host.search = in.search ? in.search : empty_search();
  host.memory = in.memory;
  host.calendar = std::make_shared<RunCalendar>(in.vault, in.indices);
  if (in.vault.attachments) host.attachments = std::make_shared<RunAttachments>(in.vault);
  host.index = vault_indices::indices_snapshot(in.indices);
  host.history = std::move(history);
  host.attachment_messages = s.attachment_context;
  host.offered_settings = s.settings;
  host.language = s.language;
  host.progress = in.progress;

  // An optional, so that reset() can write the closing line ahead of the outcome's events.
  std::optional<RunSpan> span(std::in_place, run_id);
  // The already-read set lives across the run's steps: a later step still
  // knows the folders of the notes read before a scope approval.
  auto looped = co_await agent_loop(in.runs, run_id, s.task, s.conversation, host, s.notes_seen);
  span.reset();
  if (!looped) {
    log_event(LogLevel::Info, kTarget,
              {{"event", "run_failed"}, {"run_id", run_id}, {"error_kind", agent_error_code(looped.error())}});
    // The proposals of earlier steps are still in the session here, because they are moved out
    // further down.
    check_in.now();
    log_event(LogLevel::Info, kTarget,
              {{"event", "step_failed"}, {"run_id", run_id}, {"error_kind", agent_error_code(looped.error())}});
    co_return std::unexpected(looped.error());
  }
  LoopOutcome& step = *looped;
  // Logged before the merge empties step.proposal; the counts are those of this step, not of the
  // run.
  log_event(LogLevel::Info, kTarget,
            {{"event", "run_stopped"}, {"run_id", run_id}, {"end", end_code(step.end.kind)},
             {"iterations", num(step.iterations)}, {"notes_read", num(step.notes_read)},
             {"edits", num(step.proposal.edits.size())}, {"new_notes", num(step.proposal.new_notes.size())},
             {"settings", num(step.proposal.settings.size())},
             {"summary_chars", num(char_count(step.proposal.summary))}});

  Proposal run{std::move(s.edits), std::move(s.new_notes), std::move(s.setting_proposals), std::move(s.summary)};
  merge_step_proposals(run, std::move(step.proposal));
  // Copies, because run still has to go into the outcome while the session needs the same lists
  // for the next step.
  s.edits = run.edits;
  s.new_notes = run.new_notes;
  s.setting_proposals = run.settings;
  s.summary = run.summary;
  check_in.now();

  auto header = CO_TRY(in.runs.runs_get_handle(run_id));
  // The handle had to be fetched first, since a cancelled run still returns its view.
  if (step.end.kind == RunEnd::Kind::Cancelled) {
    in.runs.runs_remove(run_id);
    in.sessions.session_remove(run_id);
  }
  RunOutcome out;
  out.view = std::move(header);
  out.proposal = std::move(run);
  out.end = std::move(step.end);
  out.iterations = step.iterations;
  out.notes_read = step.notes_read;
  out.chars_off_device = step.chars_off_device;
  out.excluded_count = in.excluded_count;
  out.memory_updated = step.memory_updated;
  co_return out;
}

}  // namespace zuvo::agent
