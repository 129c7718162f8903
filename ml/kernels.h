// Numeric kernels over contiguous f32 rows, shared by the interpreters.
// Each works in place on `n` values or on `rows` rows of `cols` values.
#pragma once

#include <cstdint>

namespace zuvo::ml {

void relu(float* x, int64_t n);
void sigmoid(float* x, int64_t n);
void tanh_inplace(float* x, int64_t n);
// max(0, min(1, alpha * x + beta))
void hard_sigmoid(float* x, int64_t n, float alpha, float beta);
// x * hard_sigmoid(x, 1/6, 0.5)
void hard_swish(float* x, int64_t n);
void gelu(float* x, int64_t n);
void clip(float* x, int64_t n, float lo, float hi);

// Numerically stable softmax of each row.
void softmax_rows(float* x, int64_t rows, int64_t cols);
// The same with a polynomial exp (within 2 ulp of std::exp), eight values
// at a time in AVX2 where the processor has it: for the long rows of the
// ONNX models.
void fast_softmax_rows(float* x, int64_t rows, int64_t cols);
// (x - mean) / sqrt(var + epsilon) of each row, then * scale + bias (either may be null).
void layer_norm_rows(float* x, int64_t rows, int64_t cols, const float* scale, const float* bias, float epsilon);
// x / sqrt(mean(x^2) + epsilon) of each row, then * scale (may be null).
void rms_norm_rows(float* x, int64_t rows, int64_t cols, const float* scale, float epsilon);

// A depthwise convolution of one plane (h x w) by one kh x kw filter into
// oh x ow outputs, plus `bias`. Taps outside the plane count as zero; each
// output adds its taps row by row in filter order, as the unfolded product
// would.
struct PlaneConv {
  int64_t h, w, kh, kw, sh, sw, dh, dw, pt, pl, oh, ow;
};
void depthwise_conv2d(const PlaneConv& g, const float* src, const float* filter, float bias, float* dst);

// y[i] += x[i]
void add_into(float* y, const float* x, int64_t n);
float dot(const float* a, const float* b, int64_t n);

}  // namespace zuvo::ml
