// bench-deps: zuvo_core
// The text of a saved note document as the reference rebuild after an
// unlock reads it (saved_document_text), against the full load of the same
// bytes (Document::load, then text()), for a seeded 400-word note and for
// the same note after 100 edits. The two alternate within each iteration;
// "ratio" is the median text read over the median full load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/note_corpus.h"
#include "crdt/document.h"
#include "crdt/saved_text.h"

namespace {

using namespace zuvo;
using Clock = std::chrono::steady_clock;

Bytes note_document(int edits) {
  std::mt19937 rng(5);
  crdt::ActorId actor{};
  actor.fill(0x42);
  auto doc = crdt::Document::load(*live::seed_crdt_doc(bench::words_note(rng, 1), actor, 1'700'000'000'000)).value();
  for (int i = 0; i < edits; ++i) {
    std::string t = doc.text().value();
    t.replace(rng() % (t.size() - 8), 5, i % 2 ? "edit " : "");
    doc.update_text(t).value();
    doc.commit(1'700'000'000'001 + i);
  }
  return doc.save();
}

void BM_NoteTextVsFullLoad(benchmark::State& state) {
  const Bytes saved = note_document(static_cast<int>(state.range(0)));
  std::vector<double> fast, full;
  for (auto _ : state) {
    const auto f0 = Clock::now();
    auto text = crdt::saved_document_text(saved);
    const auto f1 = Clock::now();
    auto doc = crdt::Document::load(saved);
    auto want = doc ? doc->text() : std::unexpected(crdt::CrdtError::Truncated);
    const auto f2 = Clock::now();
    if (!text || !want || *text != *want) {
      state.SkipWithError("texts differ");
      break;
    }
    fast.push_back(std::chrono::duration<double>(f1 - f0).count());
    full.push_back(std::chrono::duration<double>(f2 - f1).count());
    state.SetIterationTime(fast.back());
  }
  state.counters["text_us"] = bench::median(fast) * 1e6;
  state.counters["load_us"] = bench::median(full) * 1e6;
  state.counters["ratio"] = bench::median(full) > 0 ? bench::median(fast) / bench::median(full) : 0;
}
BENCHMARK(BM_NoteTextVsFullLoad)->ArgName("edits")->Arg(0)->Arg(100)->UseManualTime()->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
