#include "ml/sgemm.h"

#include <cblas.h>

#include <algorithm>

#include "ml/thread_pool.h"

namespace zuvo::ml {

void sgemm(bool transpose_a, bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  cblas_sgemm(CblasRowMajor, transpose_a ? CblasTrans : CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
              static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

void set_sgemm_threads(int threads) { openblas_set_num_threads(threads); }

void parallel_sgemm(ThreadPool* pool, bool transpose_a, bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha,
                    const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const int64_t parts = pool ? static_cast<int64_t>(pool->size()) : 1;
  if (parts <= 1 || m * n * k < (int64_t{1} << 18)) {
    sgemm(transpose_a, transpose_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  if (n >= m) {
    // Column blocks of 16, shared out evenly.
    const int64_t blocks = (n + 15) / 16;
    pool->parallel_for(std::min(parts, blocks), [&](int64_t p0, int64_t p1) {
      const int64_t share = std::min(parts, blocks);
      const int64_t j0 = std::min(n, blocks * p0 / share * 16), j1 = std::min(n, blocks * p1 / share * 16);
      if (j0 >= j1) return;
      sgemm(transpose_a, transpose_b, m, j1 - j0, k, alpha, a, lda, transpose_b ? b + j0 * ldb : b + j0, ldb, beta,
            c + j0, ldc);
    });
    return;
  }
  pool->parallel_for(std::min(parts, m), [&](int64_t p0, int64_t p1) {
    const int64_t share = std::min(parts, m);
    const int64_t i0 = m * p0 / share, i1 = m * p1 / share;
    if (i0 >= i1) return;
    sgemm(transpose_a, transpose_b, i1 - i0, n, k, alpha, transpose_a ? a + i0 : a + i0 * lda, lda, b, ldb, beta,
          c + i0 * ldc, ldc);
  });
}

}  // namespace zuvo::ml
