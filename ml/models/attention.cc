/*
 * Runs each head on its own, so heads can spread over the pool without locks: a head writes only
 * its own head_dim columns of out. One path needs a single row of scores as scratch and walks the
 * keys one by one; the other fills a queries x keys table for the head and takes two matrix
 * products. Both read q, k and v in place through their strides.
 */
#include "ml/models/attention.h"

#include <cmath>
#include <limits>
#include <vector>

#include "ml/kernels.h"
#include "ml/quant/quant.h"
#include "ml/sgemm.h"
#include "ml/thread_pool.h"

namespace zuvo::ml {

void attention(const AttentionShape& s, AttentionProducts products, const float* q, const float* k, const float* v,
               float* out, ThreadPool* pool) {
  const int64_t hd = s.head_dim, group = s.heads / s.kv_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  auto key_by_key = [&](int64_t h0, int64_t h1) {
    std::vector<float> scores(static_cast<size_t>(s.keys));
    for (int64_t h = h0; h < h1; ++h) {
      // With 14 query heads and 2 key heads, group is 7: heads 0 to 6 read key head 0, heads 7 to
      // 13 key head 1.
      const int64_t kh = h / group;
      for (int64_t t = 0; t < s.queries; ++t) {
        // Later keys are left out of the softmax altogether, so no mask is needed. Causal callers
        // must pass keys >= first + queries, or scores would be overrun.
        const int64_t seen = s.causal ? s.first + t + 1 : s.keys;
        const float* qh = q + t * s.q_stride + h * hd;
        for (int64_t j = 0; j < seen; ++j)
          scores[static_cast<size_t>(j)] =
              quant::dot_row(quant::QuantType::F32, reinterpret_cast<const uint8_t*>(k + j * s.kv_stride + kh * hd), qh,
                             hd) *
              scale;
        softmax_rows(scores.data(), 1, seen);
        float* o = out + t * s.q_stride + h * hd;
        for (int64_t i = 0; i < hd; ++i) o[i] = 0;
        for (int64_t j = 0; j < seen; ++j)
          quant::add_scaled(o, v + j * s.kv_stride + kh * hd, scores[static_cast<size_t>(j)], hd);
      }
    }
  };
  auto matrix = [&](int64_t h0, int64_t h1) {
    const int64_t n = s.queries, m = s.keys;
    std::vector<float> scores(static_cast<size_t>(n * m));
    for (int64_t h = h0; h < h1; ++h) {
      const int64_t kh = h / group;
      sgemm(false, true, n, m, hd, scale, q + h * hd, s.q_stride, k + kh * hd, s.kv_stride, 0.0f, scores.data(), m);
      // Minus infinity comes out of the softmax as weight zero.
      if (s.causal)
        for (int64_t i = 0; i < n; ++i)
          for (int64_t j = i + s.first + 1; j < m; ++j)
            scores[static_cast<size_t>(i * m + j)] = -std::numeric_limits<float>::infinity();
      softmax_rows(scores.data(), n, m);
      sgemm(false, false, n, hd, m, 1.0f, scores.data(), m, v + kh * hd, s.kv_stride, 0.0f, out + h * hd, s.q_stride);
    }
  };
  if (products == AttentionProducts::KeyByKey) parallel_chunks(pool, s.heads, 1, key_by_key);
  else parallel_chunks(pool, s.heads, 1, matrix);
}

}  // namespace zuvo::ml
