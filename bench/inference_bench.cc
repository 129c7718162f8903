// bench-deps: zuvo_ml_models zuvo_ml_gguf zuvo_ml_quant zuvo_ml_text zuvo_ml
// Local inference on the CPU, each against its baseline in one run:
// - Qwen2 prefill and decode tokens/s of synthetic Qwen2.5-0.5B-shaped models
//   at Q8_0 and at the Q5_0 + Q4_K + Q8_0 mix of a Q4_K_M file (and Q4_K at
//   width 1024), against llama.cpp (node-llama-cpp) on the same file and
//   threads, the best of three rounds each (counters "llama_tps" and
//   "ratio"; 0 without the oracle);
// - a base-shaped Whisper pass over 30 s (log-mel and encoder) against the
//   same matrix products through cblas_sgemm alone;
// - that model's greedy decoding of one 30 s window with the decoder's
//   self-attention keys and values kept, against running the whole sequence
//   at every step (counters "cache_off_ms", "cache_on_ms", "ratio");
// - loading a GGUF file of about 320 MB against reading its bytes.
// The models are generated at start (bench/ml_models.py) and removed after.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/models/qwen2.h"
#include "ml/models/whisper.h"
#include "ml/quant/quant.h"
#include "ml/sgemm.h"
#include "ml/thread_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo::ml;

constexpr int kThreads = 4;
constexpr int kPrompt = 128;
constexpr int kDecode = 32;

const std::string kSource = ZUVO_SOURCE_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Dir {
  fs::path path = fs::temp_directory_path() / ("zuvo-inference-bench-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};
Dir& dir() {
  static Dir d;
  return d;
}

fs::path qwen2_file(const std::string& type) {
  const fs::path p = dir().path / (type + ".gguf");
  if (!fs::exists(p)) {
    const std::string cmd = "/usr/bin/python3 " + kSource + "/bench/ml_models.py qwen2 " + type + " " + p.string();
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return p;
}

// llama.cpp's {prefill_tps, decode_tps} on the file, or zeros without node.
std::pair<double, double> llama_speed(const fs::path& model) {
  static std::map<std::string, std::pair<double, double>> cache;
  auto it = cache.find(model.string());
  if (it != cache.end()) return it->second;
  const fs::path out = dir().path / "llama.json";
  const std::string cmd = "node " + kSource + "/tests/oracles/llama/bench.mjs " + model.string() + " " +
                          std::to_string(kThreads) + " " + std::to_string(kPrompt) + " " + std::to_string(kDecode) +
                          " 3 > " + out.string() + " 2>/dev/null";
  std::pair<double, double> r{0, 0};
  if (std::system(cmd.c_str()) == 0) {
    const auto j = nlohmann::json::parse(slurp(out), nullptr, false);
    if (j.is_object()) r = {j.value("prefill_tps", 0.0), j.value("decode_tps", 0.0)};
  }
  return cache[model.string()] = r;
}

struct Qwen2Run {
  std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>(kThreads);
  std::unique_ptr<qwen2::Qwen2Model> model;
};
Qwen2Run& qwen2(const std::string& type) {
  static std::map<std::string, Qwen2Run> runs;
  Qwen2Run& r = runs[type];
  // The pool splits the products (as the application runs them): OpenBLAS
  // stays on each calling thread.
  set_sgemm_threads(1);
  if (!r.model) {
    auto f = gguf::open_file(qwen2_file(type));
    if (!f) std::abort();
    auto m = qwen2::Qwen2Model::from_gguf(*f, r.pool.get());
    if (!m) std::abort();
    r.model = std::make_unique<qwen2::Qwen2Model>(std::move(*m));
  }
  return r;
}

std::vector<uint32_t> prompt() {
  std::vector<uint32_t> p(kPrompt);
  for (int i = 0; i < kPrompt; ++i) p[static_cast<size_t>(i)] = static_cast<uint32_t>((i * 7919 + 11) % 150000);
  return p;
}

void report(benchmark::State& state, double ours, double theirs) {
  state.counters["tokens_per_s"] = ours;
  state.counters["llama_tps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void BM_Qwen2Prefill(benchmark::State& state, const std::string& type) {
  Qwen2Run& r = qwen2(type);
  const auto p = prompt();
  // The best of the rounds, as the baseline reports its own.
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = r.model->forward(p, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, kPrompt / seconds);
    benchmark::DoNotOptimize(logits);
  }
  report(state, best, llama_speed(qwen2_file(type)).first);
}

void BM_Qwen2Decode(benchmark::State& state, const std::string& type) {
  Qwen2Run& r = qwen2(type);
  const auto p = prompt();
  double best = 0;
  for (auto _ : state) {
    auto logits = r.model->forward(p, 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDecode; ++i) {
      const uint32_t next[] = {static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin())};
      logits = r.model->forward(next, kPrompt + i);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, kDecode / seconds);
  }
  report(state, best, llama_speed(qwen2_file(type)).second);
}

BENCHMARK_CAPTURE(BM_Qwen2Prefill, Q8_0, std::string("Q8_0"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Qwen2Decode, Q8_0, std::string("Q8_0"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Qwen2Prefill, Q5_0_Q4_K_Q8_0, std::string("mix"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Qwen2Decode, Q5_0_Q4_K_Q8_0, std::string("mix"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Qwen2Prefill, Q4_K, std::string("Q4_K"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Qwen2Decode, Q4_K, std::string("Q4_K"))->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Whisper ----

struct WhisperRun {
  whisper::WhisperConfig cfg;
  std::unique_ptr<whisper::WhisperModel> model;
  std::vector<float> filters, samples;
  ThreadPool pool{kThreads};
};
WhisperRun& whisper_run() {
  static WhisperRun r;
  if (!r.model) {
    const fs::path folder = dir().path / "whisper";
    fs::create_directories(folder);
    if (std::system(("/usr/bin/python3 " + kSource + "/bench/ml_models.py whisper " + folder.string()).c_str()) != 0)
      std::abort();
    auto cfg = whisper::parse_whisper_config(slurp(folder / "config.json"));
    auto f = gguf::open_file(folder / "model.gguf");
    if (!cfg || !f) std::abort();
    auto m = whisper::WhisperModel::from_gguf(*f, *cfg);
    if (!m) std::abort();
    r.cfg = *cfg;
    r.model = std::make_unique<whisper::WhisperModel>(std::move(*m));
    r.filters = whisper::whisper_mel_filters(cfg->num_mel_bins);
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.0f, 0.1f);
    r.samples.resize(whisper::kWindowSamples);
    for (float& s : r.samples) s = n(rng);
  }
  return r;
}

void BM_WhisperEncode30s(benchmark::State& state) {
  WhisperRun& r = whisper_run();
  set_sgemm_threads(kThreads);
  for (auto _ : state) {
    auto mel = whisper::log_mel_spectrogram(r.samples, r.filters, r.cfg.num_mel_bins, &r.pool);
    r.model->encode(mel.data(), whisper::kWindowFrames);
    const uint32_t sot[] = {1};
    benchmark::DoNotOptimize(r.model->decode(sot));
  }
}
BENCHMARK(BM_WhisperEncode30s)->Unit(benchmark::kMillisecond)->Iterations(3);

// One 30-second window's greedy decoding after its encoder pass: the
// prompt, then max_target_positions / 2 = 224 steps with the end token
// barred, so every window runs to the step limit. "cache_off" runs the whole
// sequence again at each step (the decoder before its keys and values were
// kept); "cache_on" runs only the new position. Both give the same ids.
double whisper_window_ms(WhisperRun& r, bool cache, std::vector<uint32_t>* ids) {
  r.model->set_self_attention_cache(cache);
  std::vector<uint32_t> seq{50258, 50259, 50359, 50363};
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t step = 0; step < r.cfg.max_target_positions / 2; ++step) {
    auto logits = r.model->decode_cached(seq);
    if (!logits) std::abort();
    (*logits)[50257] = -INFINITY;
    seq.push_back(static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin()));
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (ids) *ids = seq;
  return ms;
}

void BM_WhisperDecodeWindow(benchmark::State& state) {
  WhisperRun& r = whisper_run();
  set_sgemm_threads(kThreads);
  auto mel = whisper::log_mel_spectrogram(r.samples, r.filters, r.cfg.num_mel_bins, &r.pool);
  r.model->encode(mel.data(), whisper::kWindowFrames);
  std::vector<uint32_t> before, after;
  double off = 0, on = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    off += whisper_window_ms(r, false, &before);
    on += whisper_window_ms(r, true, &after);
    ++runs;
  }
  if (before != after) state.SkipWithError("the kept keys and values changed the ids");
  state.counters["cache_off_ms"] = off / static_cast<double>(runs);
  state.counters["cache_on_ms"] = on / static_cast<double>(runs);
  state.counters["ratio"] = on > 0 ? off / on : 0;
  r.model->set_self_attention_cache(true);
}
BENCHMARK(BM_WhisperDecodeWindow)->Unit(benchmark::kMillisecond)->Iterations(2);

// The encoder's and one decoder step's matrix products alone, same sizes.
void BM_WhisperSgemmOnly(benchmark::State& state) {
  const int64_t d = 512, ff = 2048, src = 1500, frames = 3000, mels = 80, heads = 8, layers = 6;
  std::vector<float> a(static_cast<size_t>(frames * ff)), b(static_cast<size_t>(ff * d * 3)),
      c(static_cast<size_t>(src * src * 2));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  for (float& v : a) v = u(rng);
  for (float& v : b) v = u(rng);
  set_sgemm_threads(kThreads);
  auto mm = [&](int64_t m, int64_t n, int64_t k) { sgemm(false, true, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n); };
  for (auto _ : state) {
    mm(frames, d, mels * 3);
    mm(src, d, d * 3);
    for (int64_t l = 0; l < layers; ++l) {
      for (int i = 0; i < 4; ++i) mm(src, d, d);
      for (int64_t h = 0; h < heads; ++h) {
        mm(src, src, d / heads);
        sgemm(false, false, src, d / heads, src, 1.0f, c.data(), src, b.data(), d / heads, 0.0f, a.data(), d / heads);
      }
      mm(src, ff, d);
      mm(src, d, ff);
      // the decoder's cross-attention keys and values of this layer
      mm(src, d, d);
      mm(src, d, d);
    }
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_WhisperSgemmOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- loading ----

void BM_LoadGguf(benchmark::State& state) {
  const fs::path p = qwen2_file("Q4_K");
  for (auto _ : state) {
    auto f = gguf::open_file(p);
    if (!f) std::abort();
    size_t bytes = 0;
    for (const auto& t : f->tensors) {
      auto q = gguf::read_quant_tensor(*f, t.name);
      if (!q) std::abort();
      bytes += q->data.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p)));
}
BENCHMARK(BM_LoadGguf)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadGgufBytes(benchmark::State& state) {
  const fs::path p = qwen2_file("Q4_K");
  for (auto _ : state) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    std::vector<char> buf(fs::file_size(p));
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p)));
}
BENCHMARK(BM_ReadGgufBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
