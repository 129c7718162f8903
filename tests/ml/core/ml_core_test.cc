/*
 * Checks the numeric kernels, the tensor type, the thread pool and attention against hand-worked
 * values or against plain loops written out in the tests. Random inputs come from generators with
 * fixed seeds, so a failing index comes back on the next run with the same standard library. Where
 * a faster or pooled path exists, it runs on the same input as the simple one and the two results
 * are compared. The pool tests count visits per index with atomics, so a range that is skipped or
 * run twice shows as a count other than 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "ml/kernels.h"
#include "ml/models/attention.h"
#include "ml/sgemm.h"
#include "ml/tensor.h"
#include "ml/thread_pool.h"

namespace zuvo::ml {
namespace {

TEST(MlTensor, ShapeStridesAndReshape) {
  Tensor t = Tensor::zeros({2, 3, 4});
  EXPECT_EQ(t.strides(), (Shape{12, 4, 1}));
  EXPECT_EQ(t.size(), 24);
  // With strides 12, 4 and 1 the flat offset is 1*12 + 2*4 + 3 = 23, the last of the 24 elements.
  t.at({1, 2, 3}) = 5.0f;
  EXPECT_EQ(t.data()[23], 5.0f);
  // A reshape changes only how offsets are computed: {5, 3} in a 6x4 shape is 5*4 + 3 = 23, the
  // element written above. {5, 4} would hold 20 elements, so it is refused and the earlier shape
  // must stay in place.
  EXPECT_TRUE(t.reshape({6, 4}));
  EXPECT_EQ(t.at({5, 3}), 5.0f);
  EXPECT_FALSE(t.reshape({5, 4}));
  EXPECT_EQ(t.shape(), (Shape{6, 4}));
}

TEST(MlSgemm, AgreesWithPlainProductInEveryTransposition) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // The three sizes differ, so swapped dimensions can't cancel out, and none is a multiple of 8,
  // so blocked code has to handle leftover rows and columns.
  const int64_t m = 17, n = 9, k = 33;
  std::vector<float> a(m * k), b(k * n);
  for (float& v : a) v = u(rng);
  for (float& v : b) v = u(rng);
  std::vector<float> want(m * n, 0.0f);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t p = 0; p < k; ++p) want[i * n + j] += a[i * k + p] * b[p * n + j];
  // Transposed copies of the same matrices: passing them with the matching flag gives the same
  // product, so one expected result serves all four modes.
  std::vector<float> at(k * m), bt(n * k);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t p = 0; p < k; ++p) at[p * m + i] = a[i * k + p];
  for (int64_t p = 0; p < k; ++p)
    for (int64_t j = 0; j < n; ++j) bt[j * k + p] = b[p * n + j];
  for (int mode = 0; mode < 4; ++mode) {
    // Bit 0 of the mode transposes a and bit 1 transposes b. The leading dimension is the row
    // length as stored, so it changes with the flag: k for a, but m for its transposed copy.
    const bool ta = mode & 1, tb = mode & 2;
    // Starting c at 1 makes the 0.5 factor visible: each result must be twice the product plus
    // 0.5. A kernel that overwrote c would miss the 0.5.
    std::vector<float> c(m * n, 1.0f);
    sgemm(ta, tb, m, n, k, 2.0f, ta ? at.data() : a.data(), ta ? m : k, tb ? bt.data() : b.data(), tb ? k : n, 0.5f,
          c.data(), n);
    for (int64_t i = 0; i < m * n; ++i) EXPECT_NEAR(c[i], 2.0f * want[i] + 0.5f, 1e-4) << mode << " " << i;
  }
}

TEST(MlKernels, SoftmaxAndNormsOfRows) {
  // Dividing the first row's exponentials by e^3 gives e^-2, e^-1 and 1, with sum 1.503, so the
  // ends are about 0.090 and 0.665. In the second row exp(1000) would overflow a float unless the
  // row's maximum is subtracted first.
  std::vector<float> x = {1.0f, 2.0f, 3.0f, 1000.0f, 1000.0f, 1000.0f};
  softmax_rows(x.data(), 2, 3);
  const double e1 = std::exp(-2.0), e2 = std::exp(-1.0), s = e1 + e2 + 1.0;
  EXPECT_NEAR(x[0], e1 / s, 1e-6);
  EXPECT_NEAR(x[2], 1.0 / s, 1e-6);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(x[i], 1.0 / 3.0, 1e-6) << "large values stay finite";

  std::vector<float> y = {1.0f, 2.0f, 3.0f, 4.0f};
  const float scale[] = {1.0f, 1.0f, 2.0f, 2.0f}, bias[] = {0.0f, 0.0f, 0.0f, 1.0f};
  // The mean is 2.5 and the variance, divided by 4 and not by 3, is 1.25. The last value becomes
  // 1.5/1.118 = 1.342, then 2*1.342 + 1 = 3.683 after scale and bias.
  layer_norm_rows(y.data(), 1, 4, scale, bias, 0.0f);
  const float sd = std::sqrt(1.25f);
  EXPECT_NEAR(y[0], -1.5f / sd, 1e-5);
  EXPECT_NEAR(y[3], 2.0f * 1.5f / sd + 1.0f, 1e-5);

  std::vector<float> r = {3.0f, 4.0f};
  // No mean is subtracted here: the mean square is (9 + 16)/2 = 12.5, so 3 becomes 3/3.536 =
  // 0.849. The null scale leaves the values as normalised.
  rms_norm_rows(r.data(), 1, 2, nullptr, 0.0f);
  EXPECT_NEAR(r[0], 3.0f / std::sqrt(12.5f), 1e-6);

  // The function is x * clamp(x + 3, 0, 6) / 6, so -1 gives -1*2/6 and 1 gives 1*4/6. The points
  // -4 and 4 lie beyond the clamp, where the result is exactly 0 and exactly x.
  std::vector<float> h = {-4.0f, -1.0f, 0.0f, 1.0f, 4.0f};
  hard_swish(h.data(), 5);
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_NEAR(h[1], -1.0f / 3.0f, 1e-6);
  EXPECT_NEAR(h[3], 2.0f / 3.0f, 1e-6);
  EXPECT_EQ(h[4], 4.0f);
}

// The vectorised softmax against the scalar one: short and odd rows, one
// beside the lane count, a long row, values that underflow exp, -inf, and
// a row of equal values.
TEST(MlKernels, FastSoftmaxAgreesWithTheScalarOne) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  for (int64_t cols : {1, 3, 7, 8, 9, 17, 64, 18385}) {
    std::vector<float> x(3 * cols);
    for (float& v : x) v = u(rng);
    // With a single column both writes would hit the same element, so that length keeps its random
    // value.
    if (cols > 1) {
      x[0] = -std::numeric_limits<float>::infinity();
      x[cols - 1] = 500.0f;  // the rest of its row underflows to 0
    }
    // The third row is constant, so each share is 1/cols whatever the constant is.
    for (int64_t c = 0; c < cols; ++c) x[2 * cols + c] = 0.25f;
    std::vector<float> want = x;
    softmax_rows(want.data(), 3, cols);
    fast_softmax_rows(x.data(), 3, cols);
    // The bound is relative because shares get small: a constant row of 18385 columns holds about
    // 5.4e-5 per element, and a fixed 1e-5 would hide large errors. The added 1e-37 covers values
    // that underflow in one version and not in the other.
    for (int64_t i = 0; i < 3 * cols; ++i)
      // The one-by-one sum of a long row drifts by a few parts in a million.
      ASSERT_NEAR(x[i], want[i], 1e-5f * want[i] + 1e-37f) << cols << " columns, at " << i;
  }
}

// Against the definition, tap by tap: rows shorter and longer than the
// kernel's blocks, strides 1, 2 and 3, dilation, uneven pads and a filter
// larger than its plane.
TEST(MlKernels, DepthwiseConvolutionAgreesWithTheDefinition) {
  // The pads run top, left, bottom, right, which is not the order of the height and width pairs
  // before them.
  struct Shape2 {
    int64_t h, w, kh, kw, sh, sw, dh, dw, pt, pl, pb, pr;
  };
  const Shape2 cases[] = {
      {1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},      {7, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {33, 130, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},   {17, 201, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {9, 70, 3, 3, 3, 3, 1, 1, 0, 0, 0, 0},     {12, 80, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2},
      {6, 9, 5, 5, 1, 2, 1, 1, 0, 3, 2, 1},      {3, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
      {2, 100, 1, 7, 1, 1, 1, 1, 0, 3, 0, 3},    {20, 129, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const Shape2& c : cases) {
    // The filter spans dh*(kh - 1) + 1 rows. For the 6x9 case with strides 1 and 2, the height is
    // (6 + 0 + 2 - 4 - 1)/1 + 1 = 4 and the width (9 + 3 + 1 - 4 - 1)/2 + 1 = 5.
    const int64_t oh = (c.h + c.pt + c.pb - c.dh * (c.kh - 1) - 1) / c.sh + 1;
    const int64_t ow = (c.w + c.pl + c.pr - c.dw * (c.kw - 1) - 1) / c.sw + 1;
    std::vector<float> src(c.h * c.w), filter(c.kh * c.kw), got(oh * ow, -7.0f);
    for (float& v : src) v = u(rng);
    for (float& v : filter) v = u(rng);
    const float bias = u(rng);
    // The bottom and right pads are not passed on; they act only through the output size.
    depthwise_conv2d({c.h, c.w, c.kh, c.kw, c.sh, c.sw, c.dh, c.dw, c.pt, c.pl, oh, ow}, src.data(), filter.data(),
                     bias, got.data());
    for (int64_t oy = 0; oy < oh; ++oy)
      for (int64_t ox = 0; ox < ow; ++ox) {
        float want = bias;
        for (int64_t ky = 0; ky < c.kh; ++ky)
          for (int64_t kx = 0; kx < c.kw; ++kx) {
            // Taps that fall outside the plane add nothing, which is zero padding. With a left pad
            // of 3 and no dilation, output column 0 skips taps 0 to 2.
            const int64_t iy = oy * c.sh - c.pt + ky * c.dh, ix = ox * c.sw - c.pl + kx * c.dw;
            if (iy >= 0 && iy < c.h && ix >= 0 && ix < c.w) want += src[iy * c.w + ix] * filter[ky * c.kw + kx];
          }
        // ASSERT_FLOAT_EQ allows four units in the last place, so a kernel that adds the taps in
        // another order than this loop may fail here through rounding alone.
        ASSERT_FLOAT_EQ(got[oy * ow + ox], want) << c.h << "x" << c.w << " k" << c.kh << "x" << c.kw << " s" << c.sh
                                                 << "," << c.sw << " at " << oy << "," << ox;
      }
  }
}

TEST(MlThreadPool, CoversEachIndexOnceAndNestsInline) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  // The lengths lie below, at and above the pool's size of 4, and 1001 doesn't divide evenly among
  // the threads.
  for (int64_t n : {1, 3, 4, 1001}) {
    std::vector<std::atomic<int>> hits(n);
    pool.parallel_for(n, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[i]++;
    });
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << i;
  }
  // Each of the 8 outer indices starts an inner loop of 10 on the same pool, giving 80. The inner
  // call is made while the pool is already busy, so it must not wait for a worker that never comes
  // free.
  std::atomic<int64_t> total{0};
  pool.parallel_for(8, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i)
      pool.parallel_for(10, [&](int64_t b2, int64_t e2) { total += e2 - b2; });
  });
  EXPECT_EQ(total.load(), 80);
  pool.parallel_for(0, [&](int64_t, int64_t) { FAIL() << "an empty range runs nothing"; });
}

// The helpers that take a pool that may be null: with one, every index runs
// once; without one (or with a single run) the body runs once, here, over
// the whole range.
TEST(MlThreadPool, MaybeNullPoolHelpersCoverEachIndexOnce) {
  ThreadPool four(4);
  struct Case {
    ThreadPool* pool;
    int64_t n, chunk;
    // Applies to parallel_chunks: one call is expected once the chunk is at least as long as the
    // range, as with 10 of 10 or 100 of 7. A null pool means one call for both helpers, whatever
    // the chunk.
    bool one_call;
  } cases[] = {{&four, 1001, 16, false}, {&four, 1001, 1, false}, {&four, 10, 10, true}, {&four, 7, 100, true},
               {nullptr, 1001, 16, true}, {nullptr, 5, 1, true}};
  for (const Case& c : cases) {
    for (bool chunks : {false, true}) {
      std::vector<std::atomic<int>> hits(c.n);
      std::atomic<int> calls{0};
      // The caller's thread is noted so that the single-call cases can also prove that the body
      // ran here and not on a worker.
      const auto here = std::this_thread::get_id();
      std::atomic<bool> elsewhere{false};
      auto body = [&](int64_t b, int64_t e) {
        ++calls;
        if (std::this_thread::get_id() != here) elsewhere = true;
        for (int64_t i = b; i < e; ++i) hits[i]++;
      };
      if (chunks) parallel_chunks(c.pool, c.n, c.chunk, body);
      else parallel_for(c.pool, c.n, body);
      for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << c.n << " " << c.chunk << " " << i;
      if ((chunks && c.one_call) || !c.pool) {
        EXPECT_EQ(calls.load(), 1) << c.n << " " << c.chunk;
        EXPECT_FALSE(elsewhere.load());
      }
    }
  }
}

}  // namespace
}  // namespace zuvo::ml

namespace zuvo::ml {
namespace {

TEST(MlSgemm, SplitOverThePoolAgreesWithOneCall) {
  ThreadPool pool(4);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Wide (split by columns) and tall (split by rows), each way transposed.
  for (auto [m, n, k] : {std::tuple<int64_t, int64_t, int64_t>{24, 3001, 72}, {2999, 20, 64}}) {
    for (int mode = 0; mode < 4; ++mode) {
      const bool ta = mode & 1, tb = mode & 2;
      // The same buffers serve every mode, read as m x k or as k x m, since only two calls are
      // compared and no reference product is needed.
      std::vector<float> a(m * k), b(k * n), one(m * n), split(m * n);
      for (float& v : a) v = u(rng);
      for (float& v : b) v = u(rng);
      sgemm(ta, tb, m, n, k, 1.0f, a.data(), ta ? m : k, b.data(), tb ? k : n, 0.0f, one.data(), n);
      parallel_sgemm(&pool, ta, tb, m, n, k, 1.0f, a.data(), ta ? m : k, b.data(), tb ? k : n, 0.0f, split.data(), n);
      for (int64_t i = 0; i < m * n; ++i) ASSERT_NEAR(split[i], one[i], 1e-4) << m << "x" << n << " mode " << mode;
    }
  }
}

// Both ways of taking the products against the definition, grouped and
// causal or not; a split over the pool gives the same bits as one thread.
TEST(MlAttention, BothProductsAgreeWithTheDefinitionAndThePoolChangesNoBit) {
  ThreadPool pool(4);
  std::mt19937 gen(11);
  std::normal_distribution<float> dist;
  struct Case {
    // For causal cases first is the number of keys that come before the first query, and here
    // first + queries equals keys, as in 7 + 5 = 12.
    int64_t queries, keys, heads, kv_heads, head_dim, first;
    bool causal;
  } cases[] = {{1, 9, 4, 2, 8, 8, true}, {5, 12, 6, 3, 16, 7, true}, {7, 7, 2, 2, 8, 0, true}, {3, 11, 4, 4, 4, 0, false}};
  for (const Case& c : cases) {
    const int64_t d = c.heads * c.head_dim, kv = c.kv_heads * c.head_dim;
    std::vector<float> q(c.queries * d), k(c.keys * kv), v(c.keys * kv);
    for (auto* vec : {&q, &k, &v})
      for (float& x : *vec) x = dist(gen);
    const AttentionShape shape{.queries = c.queries, .keys = c.keys, .heads = c.heads, .kv_heads = c.kv_heads,
                               .head_dim = c.head_dim, .q_stride = d, .kv_stride = kv, .causal = c.causal,
                               .first = c.first};
    for (AttentionProducts products : {AttentionProducts::KeyByKey, AttentionProducts::Matrix}) {
      std::vector<float> serial(q.size()), pooled(q.size());
      attention(shape, products, q.data(), k.data(), v.data(), serial.data(), nullptr);
      attention(shape, products, q.data(), k.data(), v.data(), pooled.data(), &pool);
      // Bits are compared, not values, so a split that changed the order of any addition enough to
      // alter rounding fails. It also lets the check below look at the serial result alone.
      EXPECT_EQ(std::memcmp(serial.data(), pooled.data(), serial.size() * sizeof(float)), 0);
      for (int64_t h = 0; h < c.heads; ++h)
        for (int64_t i = 0; i < c.queries; ++i) {
          // Neighbouring query heads share a key head: with 6 heads over 3, heads 0 and 1 use 0,
          // and heads 4 and 5 use 2. In that case query 0 sees 7 + 0 + 1 = 8 keys and query 4 sees
          // all 12.
          const int64_t kh = h / (c.heads / c.kv_heads), seen = c.causal ? c.first + i + 1 : c.keys;
          std::vector<double> w(seen);
          double top = -1e300, sum = 0;
          for (int64_t j = 0; j < seen; ++j) {
            for (int64_t t = 0; t < c.head_dim; ++t)
              w[j] += double{q[i * d + h * c.head_dim + t]} * k[j * kv + kh * c.head_dim + t];
            w[j] /= std::sqrt(double(c.head_dim));
            top = std::max(top, w[j]);
          }
          // Each score is replaced by its exponential while the sum is taken. Subtracting the top
          // score makes the largest term 1, so nothing overflows and the sum is at least 1.
          for (double& x : w) sum += (x = std::exp(x - top));
          for (int64_t t = 0; t < c.head_dim; ++t) {
            double want = 0;
            for (int64_t j = 0; j < seen; ++j) want += w[j] / sum * v[j * kv + kh * c.head_dim + t];
            EXPECT_NEAR(serial[i * d + h * c.head_dim + t], want, 1e-5) << h << " " << i << " " << t;
          }
        }
    }
  }
}

}  // namespace
}  // namespace zuvo::ml
