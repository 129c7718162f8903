// bench-deps: zuvo_crdt
// Load, save and merge of a 1 MB note built from 10,000 changes. The saved
// documents are written to $TMPDIR (or /tmp) as zuvo_crdt_bench_*.bin so that
// bench/crdt_bench.mjs can time the npm reference on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

ActorId actor_of(uint8_t fill) {
  ActorId a;
  a.fill(fill);
  return a;
}

std::string tmp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/zuvo_crdt_bench_" + name + ".bin";
}

void write(const std::string& name, const Bytes& b) {
  std::ofstream f(tmp_path(name), std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Fixture {
  Bytes big;           // 1 MB text, 10,000 changes
  Bytes left, right;   // two copies diverged by 200 changes each
  Fixture() {
    std::mt19937 rng(1);
    Document d = Document::create(actor_of(1));
    d.put_text_object().value();
    d.commit(0);
    size_t len = 0;
    const std::string words = "lorem ipsum dolor sit amet, consectetur adipiscing elit \n";
    for (int i = 0; i < 10000; ++i) {
      std::string chunk;
      while (chunk.size() < 100) chunk += words.substr(rng() % 20, 8);
      size_t pos = len ? rng() % len : 0;
      size_t del = i % 10 == 0 && pos + 20 < len ? 20 : 0;
      d.splice_text(pos, del, chunk).value();
      len += chunk.size() - del;
      d.commit(1700000000000 + i);
    }
    big = d.save();
    write("big", big);
    Document l = Document::load(big).value();
    Document r = Document::load(big).value();
    l.set_actor(actor_of(2));
    r.set_actor(actor_of(3));
    for (int i = 0; i < 200; ++i) {
      l.splice_text(rng() % len, 3, "left edit").value();
      l.commit(i);
      r.splice_text(rng() % len, 3, "right edit").value();
      r.commit(i);
      len += 6;
    }
    left = l.save();
    right = r.save();
    write("left", left);
    write("right", right);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CrdtLoad(benchmark::State& state) {
  const Bytes& b = fixture().big;
  for (auto _ : state) benchmark::DoNotOptimize(Document::load(b).value());
  state.counters["bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_CrdtLoad)->Unit(benchmark::kMillisecond);

void BM_CrdtSave(benchmark::State& state) {
  Document d = Document::load(fixture().big).value();
  for (auto _ : state) benchmark::DoNotOptimize(d.save());
}
BENCHMARK(BM_CrdtSave)->Unit(benchmark::kMillisecond);

void BM_CrdtMerge(benchmark::State& state) {
  Document right = Document::load(fixture().right).value();
  for (auto _ : state) {
    state.PauseTiming();
    Document left = Document::load(fixture().left).value();
    state.ResumeTiming();
    left.merge(right).value();
    benchmark::DoNotOptimize(left.heads());
  }
}
BENCHMARK(BM_CrdtMerge)->Unit(benchmark::kMillisecond);

void BM_CrdtUpdateTextOneChar(benchmark::State& state) {
  Document d = Document::load(fixture().big).value();
  std::string text = d.text().value();
  int i = 0;
  for (auto _ : state) {
    text[text.size() / 2] = (i++ & 1) ? 'x' : 'y';
    d.update_text(text).value();
    d.commit(i);
  }
}
BENCHMARK(BM_CrdtUpdateTextOneChar)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuvo::crdt
