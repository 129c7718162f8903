// bench-deps: zuvo_core
// A 24-iteration agent run over a 100-note scope (the opening listing, the
// request rebuilt and sent every iteration, the reply parsed and its
// proposal recorded) against the same 24 requests sent straight to the
// scripted model server. Both run in every iteration against one server;
// "ratio" is the median run over the median of the plain requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench/note_corpus.h"
#include "core/inference/endpoint.h"
#include "core/inference/loopback_engine.h"
#include "core/plugins/agent/loop/run_loop.h"
#include "core/plugins/agent/loop/vault_inputs.h"
#include "tests/core/providers/scripted_peer.h"
#include "tests/core/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace agent = zuvo::agent;
namespace inference = zuvo::inference;

// Serves note texts from memory, so the run is measured without note decryption or disk reads. An
// unknown id throws from at() instead of returning an AgentError, so each id in the scope needs an
// entry in texts.
class MapNotes final : public agent::AgentNoteReader {
 public:
  std::map<std::string, std::string> texts;
  asio::awaitable<zuvo::Result<std::string, agent::AgentError>> read_note_text(const std::string& id) override {
    co_return texts.at(id);
  }
};
class NoExclusions final : public agent::ExcludedFoldersReader {
 public:
  asio::awaitable<zuvo::Result<std::vector<std::string>, agent::AgentError>> excluded_folders() override {
    co_return std::vector<std::string>{};
  }
};
// The agent's model adapter, keeping each request as it went to the engine.
class Recording final : public agent::AgentModel {
 public:
  explicit Recording(std::shared_ptr<agent::AgentModel> inner) : inner_(std::move(inner)) {}
  asio::awaitable<zuvo::Result<agent::ModelReply, agent::AgentError>> complete(std::vector<agent::PromptMessage> r,
                                                                               bool local) override {
    // The request has to be flattened before the next line moves it away. This copy is made inside
    // the timed run and so counts towards its time.
    sent.push_back(agent::flatten_agent_messages(r, [](std::string_view t) { return std::string(t); }));
    co_return co_await inner_->complete(std::move(r), local);
  }
  // One entry for each model call, in call order. The plain pass replays exactly this list.
  std::vector<agent::FlatChat> sent;

 private:
  std::shared_ptr<agent::AgentModel> inner_;
};

// Each iteration first times a full agent run through the recording model, then sends the recorded
// requests straight to the same engine. Both sides therefore carry the same prompts, and the
// difference is the work of the loop around them.
void BM_AgentRun24Iterations(benchmark::State& state) {
  // The content field is itself JSON held as a string, and dump() escapes its quotes for the outer
  // object. The proposal targets n000, whose text contains the anchor "line" once.
  const std::string reply = nlohmann::json{
      {"message", {{"content", R"({"action":"propose_edit","note_id":"n000","anchor":"line","replacement":"row"})"}}}}
                                .dump();
  // The script has a single body, which has to answer the requests of every run and of every plain
  // pass.
  zuvo::providers_test::ScriptedPeer peer(nlohmann::json::array({{{"body", reply}}}));
  const auto dir = zuvo::providers_test::make_temp_dir("agent-bench");
  const auto endpoint = dir / "ai-endpoint.json";
  if (!inference::write_ai_endpoint_config(endpoint, "http://127.0.0.1:" + std::to_string(peer.port()), "m")) {
    state.SkipWithError("the endpoint was not written");
    return;
  }
  // The engine is shared: the inference state reaches it through its slot, and the plain pass
  // below calls it directly.
  auto engine = std::make_shared<inference::LoopbackEngine>(endpoint, inference::never_cancelled());
  std::vector<inference::EngineSlot> slots;
  slots.push_back({"loopback", engine, inference::BackendClass::LoopbackLocal, 0});
  auto ai = std::make_shared<inference::InferenceState>(std::move(slots), "loopback");

  auto notes = std::make_shared<MapNotes>();
  agent::NoteIdSet scope;
  zuvo::vault_indices::IndicesMap index;
  for (int i = 0; i < 100; ++i) {
    // Numbers 0 to 99 give n000 to n099, five bytes with the terminator. The same id is the key in
    // the texts, the index and the scope, which must agree.
    char id[8];
    std::snprintf(id, sizeof id, "n%03d", i);
    notes->texts[id] = "# Note " + std::to_string(i) + "\nline of text\n";
    index[id].title = "Note " + std::to_string(i);
    index[id].live = true;
    scope.insert(id);
  }
  std::vector<double> runs_s, plain_s;
  int n = 0;
  for (auto _ : state) {
    // The run registry, the model, the transcript and the set of seen notes are new in each
    // iteration, so no run starts with history from an earlier one.
    agent::AgentRuns runs;
    const std::string run_id = "run-" + std::to_string(n++);
    auto cancel = runs.runs_insert(run_id, scope);
    auto model = std::make_shared<Recording>(std::make_shared<agent::AgentInferenceAdapter>(ai, cancel));
    agent::RunInputs host;
    host.model = model;
    host.notes = notes;
    host.excluded = std::make_shared<NoExclusions>();
    host.search = agent::empty_search();
    host.index = index;
    std::vector<agent::PromptMessage> transcript;
    agent::NoteIdSet seen;
    const auto t0 = Clock::now();
    auto out = zuvo::test_support::run(agent::agent_loop(runs, run_id, "rename lines", transcript, host, seen));
    const double r = std::chrono::duration<double>(Clock::now() - t0).count();
    // The comparison holds only for full runs. One that stops early would send fewer requests and
    // pay for less loop work, so it ends the benchmark.
    if (!out || out->iterations != 24) {
      state.SkipWithError("the run did not make 24 model calls");
      return;
    }
    const auto t1 = Clock::now();
    for (const auto& chat : model->sent) {
      auto answered = engine->generate({.system = chat.system,
                                        .turns = chat.turns,
                                        .cancel = inference::never_cancelled(),
                                        .sink = [](std::string_view) { return false; }});
      if (!answered) {
        state.SkipWithError("a plain request failed");
        return;
      }
    }
    // Both times are stored only after both passes have succeeded, so the two lists stay the same
    // length and cover the same iterations.
    plain_s.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    runs_s.push_back(r);
    state.SetIterationTime(r);
  }
  // The zero check below keeps the ratio from dividing by zero.
  const double base = zuvo::bench::median(plain_s);
  state.counters["plain_ms"] = base * 1e3;
  state.counters["run_ms"] = zuvo::bench::median(runs_s) * 1e3;
  state.counters["ratio"] = base > 0 ? zuvo::bench::median(runs_s) / base : 0;
}

}  // namespace

// Only the agent run is reported as the iteration time. The plain pass appears in the counters
// alone.
BENCHMARK(BM_AgentRun24Iterations)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
