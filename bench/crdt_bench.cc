// bench-deps: zuvo_crdt
// Load, save and merge of a 1 MB note built from 10,000 changes, and load
// and save of a 16 MiB document against writing and reading its bytes. The saved
// documents are written to $TMPDIR (or /tmp) as zuvo_crdt_bench_*.bin so that
// bench/crdt_bench.mjs can time the npm reference on the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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

// A 16 MiB document (a note at its record's cap) loaded and saved, against
// writing its bytes to a file and reading them back; "load_over_io" and
// "save_over_io" are the ratios.
void BM_Crdt16MiBLoadSaveVsFileBytes(benchmark::State& state) {
  Document d = Document::create(actor_of(4));
  d.put_text_object().value();
  // Random letters: the saved form packs them to about 16 MiB.
  std::mt19937 rng(4);
  std::string block(64 * 1024, ' ');
  for (size_t at = 0; at < (23u << 20); at += block.size()) {
    for (auto& c : block) c = static_cast<char>('a' + rng() % 26);
    d.splice_text(at, 0, block).value();
    d.commit(static_cast<int64_t>(at));
  }
  const Bytes saved = d.save();
  const std::string path = tmp_path("16mib");
  double load = 0, save = 0, io = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Document loaded = Document::load(saved).value();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(loaded.save());
    auto t2 = std::chrono::steady_clock::now();
    write("16mib", saved);
    std::ifstream in(path, std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(back.data());
    auto t3 = std::chrono::steady_clock::now();
    load += std::chrono::duration<double>(t1 - t0).count();
    save += std::chrono::duration<double>(t2 - t1).count();
    io += std::chrono::duration<double>(t3 - t2).count();
  }
  std::remove(path.c_str());
  state.counters["bytes"] = static_cast<double>(saved.size());
  state.counters["load_over_io"] = load / io;
  state.counters["save_over_io"] = save / io;
}
BENCHMARK(BM_Crdt16MiBLoadSaveVsFileBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zuvo::crdt
