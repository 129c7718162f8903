// bench-deps: zuvo_core
// One typed character in a 1 MB note open for co-editing (the live
// session's text set, committed and queued for peers) against the same
// character through the note update (record opened, document loaded,
// changed, saved and sealed), with 10^3 and 10^5 changes of history. The
// counter "update_over_patch" is how many times longer the update takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/live/session/session_ops.h"
#include "core/plugins/notes/record.h"

namespace zuvo::live {
namespace {

constexpr size_t kNoteBytes = 1 << 20;

// A document of about 1 MB built by `changes` appends.
crdt::Document history(int changes) {
  crdt::Document d = crdt::Document::create(crdt::ActorId{1});
  d.put_text_object().value();
  const size_t each = kNoteBytes / static_cast<size_t>(changes);
  const std::string line = std::string(std::max<size_t>(each, 2) - 1, 'a') + "\n";
  size_t len = 0;
  for (int i = 0; i < changes; ++i) {
    d.splice_text(len, 0, line).value();
    len += line.size();
    d.commit(1'700'000'000'000 + i);
  }
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LivePatchOneCharVsNoteUpdate(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  crdt::Document d = history(changes);
  Key32 key;
  const notes::NoteKeys keys{key.copy(), {}};
  const notes::NoteId id{1};
  Bytes record = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, id, d.save()).value();
  LiveSession s{"v", "n", crdt::Document::load(d.save()).value(), {}, {}, id, {}, {}, {}, true, false, {}};
  std::string text = read_crdt_text(s.doc).value();
  std::vector<double> patch, update;
  int i = 0;
  for (auto _ : state) {
    text[text.size() / 2] = (i++ & 1) ? 'x' : 'y';
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(replace_session_text(s, text, i));
    s.pending_changes.clear();
    s.unwritten_changes.clear();
    auto t1 = std::chrono::steady_clock::now();
    record = notes::update_nc05_text(record, id, keys, text, {}, i).value();
    auto t2 = std::chrono::steady_clock::now();
    patch.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    update.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["patch_us"] = median(patch);
  state.counters["update_us"] = median(update);
  state.counters["update_over_patch"] = median(update) / median(patch);
}
BENCHMARK(BM_LivePatchOneCharVsNoteUpdate)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace zuvo::live
