/*
 * Works on plain float buffers: activations, softmax, layer and RMS normalisation, a depthwise
 * convolution of one plane, and vector add and dot product. Activations, softmax and normalisation
 * overwrite their input, while the convolution writes to a separate output. Rows lie one after
 * another, cols values each, and are handled independently. The fast softmax picks an AVX2 or a
 * scalar path, and both rest on the same polynomial exponential. The caller owns the buffers and
 * vouches for their sizes.
 */
#include "ml/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace zuvo::ml {

void relu(float* x, int64_t n) {
  // A NaN fails the comparison and so becomes 0.
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void sigmoid(float* x, int64_t n) {
  // For a very negative x the exponential overflows to infinity and the quotient is 0, the right
  // limit.
  for (int64_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void tanh_inplace(float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

void hard_sigmoid(float* x, int64_t n, float alpha, float beta) {
  for (int64_t i = 0; i < n; ++i) x[i] = std::clamp(alpha * x[i] + beta, 0.0f, 1.0f);
}

void hard_swish(float* x, int64_t n) {
  // The factor is 0 up to x = -3 and 1 from x = 3, so the ends give 0 and x itself; x = 1 gives
  // about 0.667.
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] * std::clamp(x[i] / 6.0f + 0.5f, 0.0f, 1.0f);
}

void gelu(float* x, int64_t n) {
  // The exact form through erf, not the tanh approximation: x = 1 gives about 0.841.
  for (int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

void clip(float* x, int64_t n, float lo, float hi) {
  // The upper bound is applied last, so it wins if lo exceeds hi. A NaN stays a NaN.
  for (int64_t i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], lo), hi);
}

void softmax_rows(float* x, int64_t rows, int64_t cols) {
  if (cols <= 0) return;  // an empty row has nothing to normalise (and no first element)
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    float mx = row[0];
    for (int64_t c = 1; c < cols; ++c) mx = std::max(mx, row[c]);
    float sum = 0.0f;
    for (int64_t c = 0; c < cols; ++c) {
      // With the maximum taken off, the largest exponent is 0, so a finite row cannot overflow and
      // the sum is at least 1. A row of 1000, 1001 becomes 0.368, 1 and ends as 0.269, 0.731.
      row[c] = std::exp(row[c] - mx);
      sum += row[c];
    }
    const float inv = 1.0f / sum;
    for (int64_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

namespace {

// exp(x) for x <= 0, as Cephes's expf: x = n ln 2 + r, |r| <= ln 2 / 2, a
// polynomial for exp(r) and n put into the exponent. Below -87.3 the value
// would not be a normal float; it is held there (about 1e-38).
inline float exp_nonpositive(float x) {
  x = std::max(x, -87.3f);  // keeps a NaN
  // Adding 1.5 * 2^23 rounds to an integer, which the low bits then hold.
  const float shifted = x * 1.44269504f + 12582912.0f;
  // Taking the constant off again leaves n as a float: x = -1 gives -1.44, so n = -1, r is about
  // -0.307, and the result 0.736 * 0.5 = 0.368.
  const float n = shifted - 12582912.0f;
  uint32_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  // 0x4B400000 is the bit pattern of 12582912.0f, so the difference is n, and 127 is the exponent
  // bias. At the floor of -87.3 n is -126, which leaves 1, the smallest exponent of a normal
  // float.
  bits = (bits - 0x4B400000u + 127u) << 23;  // 2^n
  // ln 2 is taken off in two parts: the first has few enough bits that its product with n is
  // exact, the second corrects it. One rounded constant would lose low bits of r.
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

}  // namespace

namespace {

// exp_nonpositive on eight values, the same operations in the same order.
__attribute__((target("avx2"))) __m256 exp_nonpositive8(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-87.3f), x);  // the second operand when either is NaN
  const __m256 magic = _mm256_set1_ps(12582912.0f);
  const __m256 shifted = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), magic);
  const __m256 n = _mm256_sub_ps(shifted, magic);
  __m256i bits = _mm256_sub_epi32(_mm256_castps_si256(shifted), _mm256_set1_epi32(0x4B400000));
  bits = _mm256_slli_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(127)), 23);
  const __m256 r = _mm256_add_ps(_mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375f))),
                                 _mm256_mul_ps(n, _mm256_set1_ps(2.12194440e-4f)));
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  // The same coefficients as the scalar version, highest power first; a change to one must be made
  // in both, since a row's tail uses the scalar one.
  for (float k : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f})
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(k));
  p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, r), r), r), _mm256_set1_ps(1.0f));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2"))) void softmax_row_avx2(float* row, int64_t cols) {
  int64_t c = 0;
  // Starting from row[0] gives a true maximum even for a row under eight values, and means cols
  // must be at least 1, which the caller checks.
  __m256 vmax = _mm256_set1_ps(row[0]);
  // With vmax as the second operand a NaN in the row leaves it unchanged, as std::max does in the
  // scalar path.
  for (; c + 8 <= cols; c += 8) vmax = _mm256_max_ps(_mm256_loadu_ps(row + c), vmax);
  float lanes[8];
  _mm256_storeu_ps(lanes, vmax);
  float mx = lanes[0];
  for (float v : lanes) mx = std::max(mx, v);
  for (; c < cols; ++c) mx = std::max(mx, row[c]);
  const __m256 vmx = _mm256_set1_ps(mx);
  __m256 vsum = _mm256_setzero_ps();
  for (c = 0; c + 8 <= cols; c += 8) {
    const __m256 e = exp_nonpositive8(_mm256_sub_ps(_mm256_loadu_ps(row + c), vmx));
    _mm256_storeu_ps(row + c, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  _mm256_storeu_ps(lanes, vsum);
  float sum = 0.0f;
  for (float v : lanes) sum += v;
  // Goes on from where the vector loop stopped: with 19 columns it takes 16 to 18.
  for (; c < cols; ++c) {
    row[c] = exp_nonpositive(row[c] - mx);
    sum += row[c];
  }
  const float inv = 1.0f / sum;
  const __m256 vinv = _mm256_set1_ps(inv);
  for (c = 0; c + 8 <= cols; c += 8) _mm256_storeu_ps(row + c, _mm256_mul_ps(_mm256_loadu_ps(row + c), vinv));
  for (; c < cols; ++c) row[c] *= inv;
}

}  // namespace

void fast_softmax_rows(float* x, int64_t rows, int64_t cols) {
  // The CPU is asked once, on the first call, and the answer kept.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (cols <= 0) return;
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    if (avx2) {
      softmax_row_avx2(row, cols);
      continue;
    }
    float mx = row[0];
    for (int64_t c = 1; c < cols; ++c) mx = std::max(mx, row[c]);
    float sum = 0.0f;
    for (int64_t c = 0; c < cols; ++c) {
      // No item exceeds the maximum, so the argument is never positive, as exp_nonpositive needs.
      // Its floor leaves far-off items tiny instead of 0.
      row[c] = exp_nonpositive(row[c] - mx);
      sum += row[c];
    }
    const float inv = 1.0f / sum;
    for (int64_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

void layer_norm_rows(float* x, int64_t rows, int64_t cols, const float* scale, const float* bias, float epsilon) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    // The sums run in double, so long rows lose little to rounding.
    double mean = 0.0;
    for (int64_t c = 0; c < cols; ++c) mean += row[c];
    mean /= static_cast<double>(cols);
    double var = 0.0;
    for (int64_t c = 0; c < cols; ++c) {
      const double d = row[c] - mean;
      var += d * d;
    }
    var /= static_cast<double>(cols);
    // Epsilon sits inside the root, so a constant row divides by sqrt(epsilon), not by 0. A row of
    // 1, 3 has mean 2 and variance 1 and becomes about -1, 1.
    const float inv = static_cast<float>(1.0 / std::sqrt(var + epsilon));
    const float m = static_cast<float>(mean);
    for (int64_t c = 0; c < cols; ++c) {
      float v = (row[c] - m) * inv;
      // Either of scale and bias may be null and is then left out.
      if (scale) v *= scale[c];
      if (bias) v += bias[c];
      row[c] = v;
    }
  }
}

void rms_norm_rows(float* x, int64_t rows, int64_t cols, const float* scale, float epsilon) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    double ss = 0.0;
    for (int64_t c = 0; c < cols; ++c) ss += static_cast<double>(row[c]) * row[c];
    // No mean is subtracted here: a row of 3, 4 has mean square 12.5 and becomes about 0.849,
    // 1.131.
    const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(cols) + epsilon));
    for (int64_t c = 0; c < cols; ++c) row[c] = row[c] * inv * (scale ? scale[c] : 1.0f);
  }
}

// The outputs whose window lies inside the row go a block at a time through
// a local accumulator: fixed-length loops the compiler turns into vector
// code, the output written once. The edges check each tap.
__attribute__((target_clones("avx2", "default"))) void depthwise_conv2d(const PlaneConv& g, const float* src,
                                                                        const float* filter, float bias, float* dst) {
  constexpr int64_t kBlock = 64;
  // Outputs lo to hi - 1 have every tap inside the row. With w = 5, kw = 3, pl = 1, ow = 5 and
  // steps of 1, that is 1 to 3.
  int64_t lo = 0, hi = g.ow;
  while (lo < g.ow && lo * g.sw - g.pl < 0) ++lo;
  while (hi > lo && (hi - 1) * g.sw - g.pl + (g.kw - 1) * g.dw >= g.w) --hi;
  float acc[kBlock];
  for (int64_t oy = 0; oy < g.oh; ++oy) {
    float* out = dst + oy * g.ow;
    int64_t ky0 = 0, ky1 = g.kh;  // the filter rows inside the plane
    while (ky0 < g.kh && oy * g.sh - g.pt + ky0 * g.dh < 0) ++ky0;
    while (ky1 > ky0 && oy * g.sh - g.pt + (ky1 - 1) * g.dh >= g.h) --ky1;
    auto edge = [&](int64_t ox) {
      float a = bias;
      for (int64_t ky = ky0; ky < ky1; ++ky) {
        const float* row = src + (oy * g.sh - g.pt + ky * g.dh) * g.w;
        for (int64_t kx = 0; kx < g.kw; ++kx) {
          const int64_t ix = ox * g.sw - g.pl + kx * g.dw;
          // A tap outside the row adds nothing, which amounts to padding with zeros.
          if (ix >= 0 && ix < g.w) a += row[ix] * filter[ky * g.kw + kx];
        }
      }
      out[ox] = a;
    };
    for (int64_t ox = 0; ox < lo; ++ox) edge(ox);
    for (int64_t x0 = lo; x0 < hi; x0 += kBlock) {
      const int64_t n = std::min(kBlock, hi - x0);
      for (int64_t i = 0; i < kBlock; ++i) acc[i] = bias;
      for (int64_t ky = ky0; ky < ky1; ++ky) {
        // Points at the first tap of output x0. Since x0 lies in the inner range, no tap below
        // needs a check.
        const float* row = src + (oy * g.sh - g.pt + ky * g.dh) * g.w + x0 * g.sw - g.pl;
        for (int64_t kx = 0; kx < g.kw; ++kx) {
          const float kv = filter[ky * g.kw + kx];
          const float* p = row + kx * g.dw;
          // Full blocks at stride 1 or 2 get loops with constant bounds and steps; a short last
          // block or another stride takes the general loop.
          if (n == kBlock && g.sw == 1)
            for (int64_t i = 0; i < kBlock; ++i) acc[i] += p[i] * kv;
          else if (n == kBlock && g.sw == 2)
            for (int64_t i = 0; i < kBlock; ++i) acc[i] += p[2 * i] * kv;
          else
            for (int64_t i = 0; i < n; ++i) acc[i] += p[i * g.sw] * kv;
        }
      }
      std::copy(acc, acc + n, out + x0);
    }
    // If no window fits, hi stops at lo, and the two edge loops still write each output once.
    for (int64_t ox = std::max(lo, hi); ox < g.ow; ++ox) edge(ox);
  }
}

void add_into(float* y, const float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += x[i];
}

// Adds strictly from left to right; n = 0 gives 0.
float dot(const float* a, const float* b, int64_t n) {
  float s = 0.0f;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace zuvo::ml
