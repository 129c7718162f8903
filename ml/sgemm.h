// Single-precision matrix product through OpenBLAS's cblas_sgemm, row-major:
// C (m x n) = alpha * op(A) (m x k) * op(B) (k x n) + beta * C.
#pragma once

#include <cstdint>

namespace zuvo::ml {

void sgemm(bool transpose_a, bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// The threads OpenBLAS itself may use for one product.
void set_sgemm_threads(int threads);

}  // namespace zuvo::ml
