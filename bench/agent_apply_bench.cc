// bench-deps: zuvo_core
// The agent's apply of 100 approved edits (each note read, the edit placed,
// a restore point taken of every note, the batch written) against the plain
// transactional batch write of the same 100 new texts. Both run in every
// iteration on the same vault; "ratio" is the median apply over the median
// batch, and only the apply is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/note_corpus.h"
#include "core/plugins/agent/apply/apply_vault.h"
#include "tests/core/notes/notes_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::agent::AgentError;

constexpr int kNotes = 100;

// Builds at least 3000 bytes of text. The version line ends in a newline, which keeps the anchor
// "version 1\n" from matching inside "version 10\n", and the padding never contains the word
// "version", so the anchor occurs once per note.
std::string note_text(int i, int version) {
  std::string t = "---\ntitle: Note " + std::to_string(i) + "\n---\n# Note\n\nversion " + std::to_string(version) + "\n";
  while (t.size() < 3000) t += "Line of note text with a few words in it, number " + std::to_string(t.size()) + ".\n";
  return t;
}

void BM_AgentApply100Edits(benchmark::State& state) {
  zuvo::notes::test::NotesVault v(true, "agent-apply-bench");
  zuvo::prefs::PrefsWriteContext prefs{v.state, v.hooks, v.io, v.paths};
  std::vector<std::string> ids;
  for (int i = 0; i < kNotes; ++i) {
    auto r = v.call("note_create", {{"plaintext", note_text(i, 0)}});
    if (!r) {
      state.SkipWithError("note_create failed");
      return;
    }
    // Position i in ids is note number i. The batch below relies on this to write each text back
    // to the note it belongs to.
    ids.push_back(r->get<std::string>());
  }
  zuvo::agent::VaultApplyStates states{v.ctx, prefs, std::make_shared<zuvo::live::LiveRegistry>(),
                                       [] { return std::vector<std::optional<std::string>>{}; },
                                       nullptr, nullptr, nullptr, nullptr};
  zuvo::agent::ApplyVault host = zuvo::agent::make_apply_vault(states);
  // The vault's own checks are the command's; here they pass.
  host.check_vault = []() -> zuvo::agent::VaultTask<void> { co_return zuvo::Result<void, AgentError>{}; };
  // This reader and the preferences one below answer from memory with an empty list and default
  // values, so neither adds vault reads to the timed apply.
  host.read_excluded_folders = []() -> zuvo::agent::VaultTask<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  host.read_vault_prefs = []() -> asio::awaitable<std::optional<zuvo::Prefs>> { co_return zuvo::Prefs{}; };

  zuvo::agent::AgentRuns runs;
  zuvo::agent::AgentSessions sessions;
  std::vector<double> applies, batches;
  int version = 0;
  for (auto _ : state) {
    // The added number always has twelve digits, so the last group keeps its length: version 3
    // gives 100000000003. Each iteration gets an id of its own.
    const std::string run_id = "0190a000-0000-7000-8000-" + std::to_string(100000000000 + version);
    zuvo::agent::ApplyArgs args;
    args.run_id = run_id;
    args.approval = zuvo::agent::ApprovalKind::Bulk;
    for (const auto& id : ids)
      args.approved.push_back({id, zuvo::agent::EditKind::Replace, "version " + std::to_string(version) + "\n",
                               "version " + std::to_string(version + 1) + "\n"});
    runs.runs_insert(run_id, zuvo::agent::NoteIdSet(ids.begin(), ids.end()));
    sessions.sessions_open(run_id, zuvo::agent::AgentSession{}, runs.runs_live_ids());
    // The session is filled with the same edits that the arguments approve. Check-out, change and
    // check-in all happen before the clock starts.
    auto step = sessions.session_check_out(run_id);
    step->edits = args.approved;
    sessions.session_check_in(run_id, std::move(*step));

    const auto t0 = Clock::now();
    auto out = zuvo::test_support::run(zuvo::agent::agent_apply_run(runs, sessions, host, std::move(args)));
    const double a = std::chrono::duration<double>(Clock::now() - t0).count();
    // An apply that places fewer than all 100 edits ends the benchmark, so a partial apply never
    // enters the medians.
    if (!out || out->applied != kNotes) {
      state.SkipWithError(out ? "an edit was refused" : zuvo::agent::agent_error_code(out.error()).c_str());
      return;
    }
    // The version goes up before the batch is built, so the batch writes the version the apply has
    // just produced and leaves the notes ready for the next round. After the first round every
    // note reads "version 1", which is the anchor the second round looks for.
    ++version;
    // The same texts through the transactional batch.
    std::vector<zuvo::notes::NoteBatchUpdate> batch;
    for (int i = 0; i < kNotes; ++i) batch.push_back({ids[size_t(i)], note_text(i, version)});
    const auto t1 = Clock::now();
    auto written = zuvo::test_support::run(zuvo::notes::note_write_batch(v.ctx, std::move(batch)));
    batches.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    if (!written) {
      state.SkipWithError("the batch failed");
      return;
    }
    applies.push_back(a);
    state.SetIterationTime(a);
    // The finished run and its session are dropped here, so neither registry grows from one
    // iteration to the next.
    runs.runs_remove(run_id);
    sessions.session_remove(run_id);
  }
  const double base = zuvo::bench::median(batches);
  state.counters["batch_ms"] = base * 1e3;
  state.counters["apply_ms"] = zuvo::bench::median(applies) * 1e3;
  state.counters["ratio"] = base > 0 ? zuvo::bench::median(applies) / base : 0;
}

}  // namespace

// Manual time makes the reported time the value given to SetIterationTime, which leaves out the
// setup and the batch write.
BENCHMARK(BM_AgentApply100Edits)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
