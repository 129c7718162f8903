/*
 * Multiplies matrices through OpenBLAS, opened at run time, or by a plain triple loop when
 * cblas_sgemm cannot be had. The function pointers come from blas(), which fills them once; after
 * that they are only read. parallel_sgemm cuts a large product into bands of C's columns or rows
 * and runs sgemm on each, so no two bands write the same element.
 */
#include "ml/sgemm.h"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>

#include "ml/thread_pool.h"

namespace zuvo::ml {
namespace {

// OpenBLAS is opened on the first product, not linked: its threaded build
// starts a thread a core when it loads, which every program start (and every
// fork after it) would pay for though most runs never touch a model.
struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) set_threads = nullptr;
};

const Blas& blas() {
  // A static local is initialised once even when threads race here. The handle is not closed, so
  // the pointers stay valid.
  static const Blas b = [] {
    Blas out;
    if (void* h = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL)) {
      out.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(h, "cblas_sgemm"));
      out.set_threads = reinterpret_cast<decltype(&openblas_set_num_threads)>(::dlsym(h, "openblas_set_num_threads"));
      if (!out.sgemm) out = {};
    }
    return out;
  }();
  return b;
}

// Without the library the product is still right, only slow.
void plain_sgemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                 const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      float sum = 0;
      for (int64_t p = 0; p < k; ++p) sum += (ta ? a[p * lda + i] : a[i * lda + p]) * (tb ? b[j * ldb + p] : b[p * ldb + j]);
      float& out = c[i * ldc + j];
      // With beta 0 the old C is not read: it may be unset, and a NaN there times 0 would still be
      // NaN.
      out = alpha * sum + (beta == 0 ? 0.0f : beta * out);
    }
}

}  // namespace

void sgemm(bool transpose_a, bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  const Blas& lib = blas();
  if (!lib.sgemm) {
    plain_sgemm(transpose_a, transpose_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  lib.sgemm(CblasRowMajor, transpose_a ? CblasTrans : CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
            static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
            static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

void set_sgemm_threads(int threads) {
  if (const Blas& lib = blas(); lib.set_threads) lib.set_threads(threads);
}

void parallel_sgemm(ThreadPool* pool, bool transpose_a, bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha,
                    const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const int64_t parts = pool ? static_cast<int64_t>(pool->size()) : 1;
  // 64 x 64 x 64 is exactly 2^18, the smallest product that is shared out.
  if (parts <= 1 || m * n * k < (int64_t{1} << 18)) {
    sgemm(transpose_a, transpose_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  if (n >= m) {
    // Column blocks of 16, shared out evenly.
    const int64_t blocks = (n + 15) / 16;
    pool->parallel_for(std::min(parts, blocks), [&](int64_t p0, int64_t p1) {
      const int64_t share = std::min(parts, blocks);
      // For n = 100 and 4 parts there are 7 blocks, cut at 0, 1, 3, 5 and 7: columns 0-16, 16-48,
      // 48-80 and 80-100, the last clipped to n.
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
    // Row i0 of op(A) starts at column i0 of a transposed A, hence a + i0 rather than a + i0 *
    // lda.
    sgemm(transpose_a, transpose_b, i1 - i0, n, k, alpha, transpose_a ? a + i0 : a + i0 * lda, lda, b, ldb, beta,
          c + i0 * ldc, ldc);
  });
}

}  // namespace zuvo::ml
