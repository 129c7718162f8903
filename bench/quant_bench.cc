// bench-deps: zuvo_ml_quant zuvo_ml
// Each stored type's row dot (the AVX2 kernel dot_row chooses) against the
// block-by-block baseline in the same run: dequantise one block to the
// stack, then an AVX2 f32 dot of it. Rows of 4864 values (Qwen2.5-0.5B's
// ffn_down) and, for the 32-value blocks, 896 (its width); 512 rows a
// matrix, so the weights sit in the cache and the unpacking is what counts.
// Counters: ns_per_row (ours), baseline_ns_per_row, and speedup (baseline
// time over ours).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ml/quant/quant.h"

namespace {

using namespace zuvo::ml::quant;

constexpr int64_t kRows = 512;

// A small positive scale as a half: 2^e x (1 + m/1024), e in [-12, -6].
void put_half(uint8_t* p, std::mt19937& rng) {
  const uint16_t h = static_cast<uint16_t>(((15 - 12 + static_cast<int>(rng() % 7)) << 10) | (rng() % 1024));
  std::memcpy(p, &h, 2);
}

// Random stored bytes with every block's scales made small finite halves.
std::vector<uint8_t> random_rows(QuantType t, int64_t cols) {
  const TypeSize ts = quant_type_size(t);
  const size_t row_bytes = static_cast<size_t>(cols / ts.block_values) * ts.block_bytes;
  std::vector<uint8_t> data(row_bytes * kRows);
  std::mt19937 rng(static_cast<uint32_t>(t) * 977 + static_cast<uint32_t>(cols));
  std::normal_distribution<float> normal(0.0f, 0.5f);
  if (t == QuantType::F32) {
    for (size_t i = 0; i < data.size(); i += 4) {
      const float v = normal(rng);
      std::memcpy(&data[i], &v, 4);
    }
    return data;
  }
  if (t == QuantType::F16 || t == QuantType::BF16) {
    for (size_t i = 0; i < data.size(); i += 2) {
      const float v = normal(rng);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // BF16 keeps the top half; F16 a value in [2^-4, 2) with a random sign.
      const uint16_t h = t == QuantType::BF16 ? static_cast<uint16_t>(bits >> 16)
                                              : static_cast<uint16_t>((rng() & 0x8000) | ((11 + rng() % 5) << 10) | (rng() % 1024));
      std::memcpy(&data[i], &h, 2);
    }
    return data;
  }
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  int first = -1, second = -1;  // byte offsets of the block's halves
  switch (t) {
    case QuantType::Q4_0: case QuantType::Q5_0: case QuantType::Q8_0: first = 0; break;
    case QuantType::Q4_1: case QuantType::Q5_1: case QuantType::Q4_K: case QuantType::Q5_K: first = 0; second = 2; break;
    case QuantType::Q2_K: first = 80; second = 82; break;
    case QuantType::Q3_K: first = 108; break;
    case QuantType::Q6_K: first = 208; break;
    default: break;
  }
  for (size_t b = 0; b < data.size(); b += ts.block_bytes) {
    put_half(&data[b + static_cast<size_t>(first)], rng);
    if (second >= 0) put_half(&data[b + static_cast<size_t>(second)], rng);
  }
  return data;
}

// The path a type without its own kernel used to take.
float dot_block_by_block(QuantType t, const uint8_t* w, const float* x, int64_t n) {
  const TypeSize ts = quant_type_size(t);
  const int64_t chunk = ts.block_values == 1 ? 256 : ts.block_values;
  const size_t chunk_bytes = static_cast<size_t>(chunk / ts.block_values) * ts.block_bytes;
  alignas(32) float buf[256];
  float s = 0;
  for (int64_t i = 0; i < n; i += chunk, w += chunk_bytes, x += chunk) {
    dequantize_row(t, w, buf, chunk);
    s += dot_row_avx2(QuantType::F32, reinterpret_cast<const uint8_t*>(buf), x, chunk);
  }
  return s;
}

void BM_RowDot(benchmark::State& state, QuantType t, int64_t cols) {
  if (!avx2_available()) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  const auto data = random_rows(t, cols);
  const size_t row_bytes = data.size() / kRows;
  std::vector<float> x(static_cast<size_t>(cols));
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : x) v = normal(rng);
  std::vector<double> sums(static_cast<size_t>(cols / 32));
  if (cols % 32 == 0) sums_of_32(x.data(), cols, sums.data());
  std::vector<float> ours(kRows), base(kRows);
  double ours_s = 0, base_s = 0;
  for (auto _ : state) {
    // Interleaved, so both sides see the same machine load.
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t r = 0; r < kRows; ++r)
      ours[static_cast<size_t>(r)] = dot_row_summed(t, data.data() + static_cast<size_t>(r) * row_bytes, x.data(), sums.data(), cols);
    auto t1 = std::chrono::steady_clock::now();
    for (int64_t r = 0; r < kRows; ++r)
      base[static_cast<size_t>(r)] = dot_block_by_block(t, data.data() + static_cast<size_t>(r) * row_bytes, x.data(), cols);
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    base_s += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(base.data());
  }
  const double rows = static_cast<double>(state.iterations()) * kRows;
  state.counters["ns_per_row"] = ours_s * 1e9 / rows;
  state.counters["baseline_ns_per_row"] = base_s * 1e9 / rows;
  state.counters["speedup"] = base_s / ours_s;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

#define ROW_DOT(type, cols) BENCHMARK_CAPTURE(BM_RowDot, type##_##cols, QuantType::type, cols)->Unit(benchmark::kMicrosecond)
ROW_DOT(F32, 896);
ROW_DOT(F16, 896);
ROW_DOT(BF16, 896);
ROW_DOT(Q8_0, 896);
ROW_DOT(Q4_0, 896);
ROW_DOT(Q4_1, 896);
ROW_DOT(Q5_0, 896);
ROW_DOT(Q5_1, 896);
ROW_DOT(F32, 4864);
ROW_DOT(F16, 4864);
ROW_DOT(BF16, 4864);
ROW_DOT(Q8_0, 4864);
ROW_DOT(Q4_0, 4864);
ROW_DOT(Q4_1, 4864);
ROW_DOT(Q5_0, 4864);
ROW_DOT(Q5_1, 4864);
ROW_DOT(Q2_K, 4864);
ROW_DOT(Q3_K, 4864);
ROW_DOT(Q4_K, 4864);
ROW_DOT(Q5_K, 4864);
ROW_DOT(Q6_K, 4864);

}  // namespace
