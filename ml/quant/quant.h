// The kernels of the kept tensor types (types.h, blocks.h): dequantisation
// (one scalar reference) and fused dot products of a stored row with f32
// values (scalar, and AVX2 chosen at run time), and the quantised tensor.
//
//   auto w = ml::gguf::read_quant_tensor(file, "blk.0.attn_q.weight");
//   float y = w->row_dot(r, x.data());      // row r · x, never dequantised whole
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/quant/types.h"

namespace zuvo::ml::quant {

float f16_to_f32(uint16_t h);
float bf16_to_f32(uint16_t h);

// `n` values (a multiple of the type's block) from `src`.
void dequantize_row(QuantType t, const uint8_t* src, float* dst, int64_t n);
// The same values, bit for bit, through AVX2 for the common types (Q8_0,
// Q4_0, Q5_0, Q4_K, Q6_K) when the processor has it: a prompt's products
// expand weight rows many times a second.
void dequantize_row_fast(QuantType t, const uint8_t* src, float* dst, int64_t n);
void dequantize_row_avx2(QuantType t, const uint8_t* src, float* dst, int64_t n);
// sum(row[i] * x[i]) over n values; the AVX2 form when the processor has it.
float dot_row(QuantType t, const uint8_t* src, const float* x, int64_t n);
float dot_row_scalar(QuantType t, const uint8_t* src, const float* x, int64_t n);
bool avx2_available();
float dot_row_avx2(QuantType t, const uint8_t* src, const float* x, int64_t n);
// The sums of x over each run of 32 values (n a multiple of 32). A Q4_K
// row's minima multiply them, so a product with many rows sums x once.
void sums_of_32(const float* x, int64_t n, double* sums);
// dot_row given those sums; types without minima ignore them.
float dot_row_summed(QuantType t, const uint8_t* src, const float* x, const double* sums, int64_t n);
float dot_q4_k_summed_avx2(const uint8_t* src, const float* x, const double* sums, int64_t n);

// x made ready for the dots of many rows: the sums above, and each run of
// 32 values reordered (value 4i + k at 8k + i) so that Q5_0 and Q4_K rows
// widen their packed values in place by shifts, never moving bytes across
// a register (the slow part of the plain kernels). For n not a multiple
// of 32 only x is kept, and the dots are the plain ones.
struct PreparedInput {
  const float* x = nullptr;
  int64_t n = 0;
  std::vector<double> sums;
  std::vector<float> fsums;  // the same sums rounded to f32
  std::vector<float> order;  // x reordered
};
void prepare_input(const float* x, int64_t n, PreparedInput& out);
// dot_row_summed over prepared x; the reordered kernels for Q5_0 and Q4_K.
float dot_row_prepared(QuantType t, const uint8_t* src, const PreparedInput& in);
float dot_q5_0_ordered_avx2(const uint8_t* src, const float* order, int64_t n);
float dot_q4_k_ordered_avx2(const uint8_t* src, const float* order, const float* fsums, int64_t n);

// y[i] += a * x[i]: an attention head's weighted sum of cached values.
void add_scaled(float* y, const float* x, float a, int64_t n);
void add_scaled_avx2(float* y, const float* x, float a, int64_t n);

// A weight as stored: rows of the file's dims[0] values (gguf::read_quant_tensor).
struct QuantTensor {
  QuantType type = QuantType::F32;
  int64_t cols = 0;  // values per row (the file's dims[0])
  int64_t rows = 0;  // the product of the other dims
  size_t row_bytes = 0;
  std::vector<uint8_t> data;

  const uint8_t* row(int64_t r) const { return data.data() + static_cast<size_t>(r) * row_bytes; }
  float row_dot(int64_t r, const float* x) const { return dot_row(type, row(r), x, cols); }
  void dequantize(int64_t r, float* dst) const { dequantize_row(type, row(r), dst, cols); }
};

}  // namespace zuvo::ml::quant
