// The operators, each on f32 data (and int64 where graphs compute shapes).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <string>

#include "ml/kernels.h"
#include "ml/onnx/graph.h"
#include "ml/sgemm.h"

namespace zuvo::ml::onnx {
namespace {

using Err = std::optional<std::string>;
// An empty `Err` means success and a string is the failure message. That is why checks chain as
// `if (auto e = check(...)) return e;`: the body runs when there is an error, not when the check
// passes.
constexpr std::nullopt_t kOk = std::nullopt;

// Large element-wise work split over the pool in chunks; small work inline.
void for_chunks(ThreadPool* pool, int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  // Work is cut at multiples of 32768 elements. Anything under two chunks runs inline, since
  // handing it to other threads could not split it into two full pieces.
  constexpr int64_t kChunk = 1 << 15;
  if (n < 2 * kChunk) {
    body(0, n);
    return;
  }
  // The chunk count is rounded up: n = 70000 gives 3 chunks, the last covering 65536 to 70000,
  // which `min` cuts off at n. One call of `body` may receive several neighbouring chunks merged,
  // and calls may overlap in time, so `body` must touch nothing outside its own range without care
  // for other threads.
  parallel_for(pool, (n + kChunk - 1) / kChunk, [&](int64_t b, int64_t e) {
    body(b * kChunk, std::min(n, e * kChunk));
  });
}

// Maps a negative axis to its place from the front, so -1 at rank 4 becomes 3. The result is not
// range checked: -5 at rank 4 gives -1, so callers must test both ends before they index with it.
int64_t norm_axis(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

// An index past the end of the list gives null, the same as an entry that is itself null, so an
// optional input needs one test whether it was left blank or cut from the end.
const Value* input(const OpContext& c, size_t i) { return i < c.in.size() ? c.in[i] : nullptr; }

// A float truncated to int64, out-of-range values pinned and NaN as 0.
int64_t to_int(float x) {
  // 2^63 is exact as a float, while the largest int64 is not, so the upper test is `>=` against
  // 2^63. The lower test is a strict `<`, because -2^63 itself fits. Both infinities are caught
  // here too; without these tests the cast below would be undefined for such values.
  constexpr float kTwo63 = 9223372036854775808.0f;
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The int64 values of an input (shape, axes, pads ...), f32 ones truncated.
std::vector<int64_t> ints_of(const Value& v) {
  // A `Value` holds its data in `ints` or in `f`, and `integer` tells which one counts. The same
  // flag has to be read before touching either member anywhere in these operators.
  if (v.integer) return v.ints;
  std::vector<int64_t> out;
  for (float x : v.f.values()) out.push_back(to_int(x));
  return out;
}

// The counterpart of `ints_of`. It always builds a fresh vector, so float operators call it for
// integer inputs or for a handful of bounds and scales, and read `f` directly for large data.
std::vector<float> floats_of(const Value& v) {
  if (!v.integer) return {v.f.values().begin(), v.f.values().end()};
  return {v.ints.begin(), v.ints.end()};
}

// Operators call this before they dereference `c.in[i]->f`. Once it has passed for index i, the
// entry exists, is not null and holds floats, so the code after it can skip those tests.
Err need_float(const Value* v) {
  if (!v) return "missing input";
  if (v->integer) return "expects a float input";
  return kOk;
}

// Gives text such as "(1,3,224)" for error messages, and "()" for a scalar.
std::string shape_text(const Shape& s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? "," : "") + std::to_string(s[i]);
  return out + ")";
}

// Every shape an operator makes is checked before its buffer is allocated:
// sizes come from the model file and must not ask for more than a tensor may
// hold, nor be negative.
Err check_out(const Shape& s) {
  if (!shape_within_limits(s)) return "the output shape " + shape_text(s) + " is outside the limits";
  return kOk;
}

// Multiply-adds one matrix operator may do, and steps one scalar loop may
// take: far above what the models run here need, low enough that a model
// asking for more fails at once instead of running for minutes.
constexpr int64_t kMaxProductWork = int64_t{1} << 36;
constexpr int64_t kMaxLoopWork = int64_t{1} << 32;

// Whether the product of `factors` (none negative) stays within `cap`.
bool product_within(std::initializer_list<int64_t> factors, int64_t cap) {
  // The running product is tested after every factor, so it never overflows, and it fails as soon
  // as it passes `cap` even if a later factor is 0. The order of the factors can therefore matter
  // when one of them is zero.
  int64_t n = 1;
  for (int64_t f : factors)
    if (f < 0 || __builtin_mul_overflow(n, f, &n) || n > cap) return false;
  return true;
}

// An operator's work, checked against its own bound and then counted
// against its run's: many operators each under their bound must not add up
// to minutes.
Err check_work(const OpContext& c, std::initializer_list<int64_t> factors, int64_t cap) {
  // This test must come first: it proves that the factors are not negative and that their product
  // fits, so the plain multiplication below cannot overflow.
  if (!product_within(factors, cap)) return "the operator would do too much work";
  // `run_work` is the running total for one run, shared by the operators through their contexts.
  // When it is null, nothing is totalled and the operator's own cap is the one limit.
  if (c.run_work) {
    int64_t n = 1;
    for (int64_t f : factors) n *= f;
    // Written as a subtraction from the limit so that no sum can overflow. A refused operator
    // returns before its work is added to the total.
    if (n > kMaxRunWork - *c.run_work) return "the run would do too much work";
    *c.run_work += n;
  }
  return kOk;
}

// ---- broadcasting ------------------------------------------------------

std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  // Shapes are lined up at their last axes and the shorter one is read as if it had leading ones.
  // (2,1,4) with (3,1) gives (2,3,4). A pair of different lengths where neither is 1 gives no
  // shape.
  const size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (size_t i = 0; i < r; ++i) {
    const int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    // Taking the other side when one is 1 also settles empty axes: 1 against 0 gives 0, not 1.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Strides of `s` seen in the broadcast shape `out` (0 along stretched axes).
Shape broadcast_strides(const Shape& s, const Shape& out) {
  // For s = (3,1) inside out = (2,3,4) the result is (0,1,0): the added leading axis and the
  // stretched last axis both step by 0, so the same element is read again along them. `s` must
  // already broadcast to `out`.
  Shape own = row_major_strides(s);
  Shape st(out.size(), 0);
  const size_t off = out.size() - s.size();
  for (size_t i = 0; i < s.size(); ++i) st[i + off] = s[i] == 1 ? 0 : own[i];
  return st;
}

// Writes out[i] = f(a, b) over the broadcast shape. Equal shapes and single-element inputs take
// direct loops; the rest is walked row by row with strides. The caller must have obtained
// `out_shape` from `broadcast_shape`, and `f` may run on several threads when a pool is given.
template <typename T, typename F>
void broadcast_apply(const Shape& out_shape, const T* a, const Shape& as, const T* b, const Shape& bs, T* out, F f,
                     ThreadPool* pool = nullptr) {
  const int64_t n = element_count(out_shape);
  if (as == out_shape && bs == out_shape) {
    for_chunks(pool, n, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) out[i] = f(a[i], b[i]);
    });
    return;
  }
  // Shapes such as (), (1) and (1,1) all count as a single value here, provided the other input
  // already has the full output shape.
  if (element_count(bs) == 1 && as == out_shape) {
    const T bv = b[0];
    for_chunks(pool, n, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) out[i] = f(a[i], bv);
    });
    return;
  }
  if (element_count(as) == 1 && bs == out_shape) {
    const T av = a[0];
    for_chunks(pool, n, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) out[i] = f(av, b[i]);
    });
    return;
  }
  // Past this point there is at least one output element, so the divisions by axis lengths and the
  // reads of a[0] and b[0] below have something to work on.
  if (n == 0) return;
  const Shape sa0 = broadcast_strides(as, out_shape), sb0 = broadcast_strides(bs, out_shape);
  // Axes of length one dropped and neighbours both inputs step through
  // alike merged, so that the rows walked are as long as they can be.
  Shape shape, sa, sb;
  // Two axes merge when, for both inputs, one step on the outer axis equals a full pass over the
  // inner one. For out = (2,3,4), a of the same shape and b of shape (4), the strides are (12,4,1)
  // and (0,0,1). The first two axes merge into one of length 6, the last stays apart because b
  // restarts there, and the walk is over (6,4).
  for (size_t d = 0; d < out_shape.size(); ++d) {
    if (out_shape[d] == 1) continue;
    if (!shape.empty() && sa.back() == sa0[d] * out_shape[d] && sb.back() == sb0[d] * out_shape[d]) {
      shape.back() *= out_shape[d];
      sa.back() = sa0[d];
      sb.back() = sb0[d];
      continue;
    }
    shape.push_back(out_shape[d]);
    sa.push_back(sa0[d]);
    sb.push_back(sb0[d]);
  }
  // Nothing was kept, so every output axis has length 1 and there is a single element to compute.
  if (shape.empty()) {
    out[0] = f(a[0], b[0]);
    return;
  }
  const size_t r = shape.size();
  const int64_t inner = shape[r - 1];
  const int64_t ia = sa[r - 1], ib = sb[r - 1];
  // Walks the rows of the last axis over [lo, hi), stepping an index counter.
  for_chunks(pool, n, [&](int64_t lo, int64_t hi) {
    std::vector<int64_t> idx(r, 0);
    int64_t oa = 0, ob = 0, rem = lo;
    // A range can begin in the middle of a row, so its start is turned into an index for each axis
    // and into offsets in both inputs. With shape (6,4), flat index 9 is row 2, column 1; strides
    // (4,1) and (0,1) then give offsets 9 and 1.
    for (size_t d = r; d-- > 0;) {
      idx[d] = rem % shape[d];
      rem /= shape[d];
      oa += idx[d] * sa[d];
      ob += idx[d] * sb[d];
    }
    for (int64_t i = lo; i < hi;) {
      // The first run of a range may start part way into a row and the last may stop early, so the
      // length is limited both by the rest of the row and by the rest of the range.
      const int64_t len = std::min(inner - idx[r - 1], hi - i);
      T* o = out + i;
      const T* pa = a + oa;
      const T* pb = b + ob;
      // The loops are split by step so that the usual cases have a fixed stride of 0 or 1, which a
      // compiler can turn into vector code.
      if (ia == 1 && ib == 0) {
        const T bv = *pb;
        for (int64_t j = 0; j < len; ++j) o[j] = f(pa[j], bv);
      } else if (ia == 0 && ib == 1) {
        const T av = *pa;
        for (int64_t j = 0; j < len; ++j) o[j] = f(av, pb[j]);
      } else if (ia == 1 && ib == 1) {
        for (int64_t j = 0; j < len; ++j) o[j] = f(pa[j], pb[j]);
      } else {
        for (int64_t j = 0; j < len; ++j) o[j] = f(pa[j * ia], pb[j * ib]);
      }
      i += len;
      idx[r - 1] += len;
      oa += len * ia;
      ob += len * ib;
      if (idx[r - 1] < inner) continue;
      // The row is finished: its full length is taken back from both offsets, then the next outer
      // axis is stepped, carrying like an odometer. An axis that wraps gives back its whole
      // travel, so the offsets always match `idx`.
      oa -= inner * ia;
      ob -= inner * ib;
      idx[r - 1] = 0;
      for (size_t d = r - 1; d-- > 0;) {
        ++idx[d];
        oa += sa[d];
        ob += sb[d];
        if (idx[d] < shape[d]) break;
        oa -= sa[d] * idx[d];
        ob -= sb[d] * idx[d];
        idx[d] = 0;
      }
    }
  });
}

// Builds an element-wise operator from a float and an int64 function. Two integer inputs stay
// integer, which keeps shape arithmetic exact; when one side is float, the other is converted and
// the result is float.
template <typename FF, typename FI>
OpFn binary(FF ff, FI fi) {
  return [ff, fi](const OpContext& c, std::vector<Value>& out) -> Err {
    const Value* a = input(c, 0);
    const Value* b = input(c, 1);
    if (!a || !b) return "needs two inputs";
    auto shape = broadcast_shape(a->shape(), b->shape());
    if (!shape) return "shapes do not broadcast";
    if (auto e = check_out(*shape)) return e;
    if (a->integer && b->integer) {
      std::vector<int64_t> r(static_cast<size_t>(element_count(*shape)));
      broadcast_apply<int64_t>(*shape, a->ints.data(), a->shape(), b->ints.data(), b->shape(), r.data(), fi);
      out[0] = Value::of_ints(*shape, std::move(r));
      return kOk;
    }
    // These stay empty unless their side has to be converted, so a float input is read in place
    // without a copy. They must outlive the call below, which takes pointers into them.
    const std::vector<float> af = a->integer ? floats_of(*a) : std::vector<float>{};
    const std::vector<float> bf = b->integer ? floats_of(*b) : std::vector<float>{};
    Tensor r = Tensor::uninitialized(*shape);
    broadcast_apply<float>(*shape, a->integer ? af.data() : a->f.data(), a->shape(),
                           b->integer ? bf.data() : b->f.data(), b->shape(), r.data(), ff, c.pool);
    out[0] = Value::of_floats(std::move(r));
    return kOk;
  };
}

// Wraps a function that changes a buffer in place. It is called on separate stretches of the data,
// perhaps at the same time, so `f` must treat each element by itself and not rely on its position.
// The context is passed along so that it can read the node's attributes.
template <typename F>
OpFn unary(F f) {
  return [f](const OpContext& c, std::vector<Value>& out) -> Err {
    if (auto e = need_float(input(c, 0))) return e;
    // The input is const, so the work is done on a copy of the tensor rather than on the input
    // itself.
    Tensor r = c.in[0]->f;
    for_chunks(c.pool, r.size(), [&](int64_t lo, int64_t hi) { f(c, r.data() + lo, hi - lo); });
    out[0] = Value::of_floats(std::move(r));
    return kOk;
  };
}

// The shorter form for functions of a single float that need no attributes; it supplies the loop
// that `unary` expects.
template <typename F>
OpFn pointwise(F f) {
  return unary([f](const OpContext&, float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) x[i] = f(x[i]);
  });
}

// ---- convolution -------------------------------------------------------

// The element-wise nodes folded into a convolution, on part of the output
// of one channel.
__attribute__((target_clones("avx2", "default"))) void apply_fused(const std::vector<PointwiseStep>& steps, float* x,
                                                                    int64_t n, int64_t channel) {
  using K = PointwiseStep::Kind;
  // Steps run in list order, each over the whole stretch before the next begins, so x leaves one
  // as the input of the following one. `channel` counts over all output channels, not within a
  // group, since it indexes the per-channel tables `scale` and `shift`.
  for (const PointwiseStep& st : steps) {
    const float a = st.a, b = st.b, c = st.c;
    switch (st.kind) {
      case K::Mul: for (int64_t i = 0; i < n; ++i) x[i] = x[i] * a; break;
      case K::Add: for (int64_t i = 0; i < n; ++i) x[i] = x[i] + a; break;
      case K::Sub: for (int64_t i = 0; i < n; ++i) x[i] = x[i] - a; break;
      case K::SubFrom: for (int64_t i = 0; i < n; ++i) x[i] = a - x[i]; break;
      case K::Div: for (int64_t i = 0; i < n; ++i) x[i] = x[i] / a; break;
      case K::DivInto: for (int64_t i = 0; i < n; ++i) x[i] = a / x[i]; break;
      case K::Clip: clip(x, n, a, b); break;
      case K::Relu: relu(x, n); break;
      case K::HardSwish: hard_swish(x, n); break;
      case K::HardSigmoid: hard_sigmoid(x, n, a, b); break;
      case K::Sigmoid: sigmoid(x, n); break;
      // Multiplies x by a clamped, shifted copy of itself. With a = 3, b = 0, c = 6, an x of 1
      // gives 1 * 4 = 4 and an x of 5 gives 5 * 6 = 30. x is needed twice, which is why this is
      // one step and not an add, a clip and a multiply in turn.
      case K::ShiftClipMul:
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] * std::min(std::max(x[i] + a, b), c);
        break;
      case K::ChannelAdd: {
        // For this kind `scale` holds the value to add, not a factor.
        const float v = st.scale[channel];
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] + v;
        break;
      }
      case K::BatchNorm: {
        const float k = st.scale[channel], o = st.shift[channel];
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] * k + o;
        break;
      }
    }
  }
}

// Kernel, stride and dilation as height then width, followed by the pads in ONNX order: top, left,
// bottom, right. `conv_geometry` fills it by position, so the order of the members matters.
struct ConvGeometry {
  int64_t kh, kw, sh, sw, dh, dw, pt, pl, pb, pr;
};

ConvGeometry conv_geometry(const Node& n, int64_t kh, int64_t kw, int64_t ih, int64_t iw, bool transpose) {
  // Starts from stride 1, dilation 1 and no padding. An attribute of an unexpected length is
  // passed over below and leaves these defaults in place.
  ConvGeometry g{kh, kw, 1, 1, 1, 1, 0, 0, 0, 0};
  if (auto s = n.attr_ints("strides"); s && s->size() == 2) g.sh = (*s)[0], g.sw = (*s)[1];
  if (auto d = n.attr_ints("dilations"); d && d->size() == 2) g.dh = (*d)[0], g.dw = (*d)[1];
  if (auto p = n.attr_ints("pads"); p && p->size() == 4) g.pt = (*p)[0], g.pl = (*p)[1], g.pb = (*p)[2], g.pr = (*p)[3];
  const std::string pad = n.attr_s("auto_pad", "NOTSET");
  if (!transpose && (pad == "SAME_UPPER" || pad == "SAME_LOWER")) {
    auto same = [&](int64_t in, int64_t k, int64_t s, int64_t d, int64_t& lo, int64_t& hi) {
      const int64_t out = (in + s - 1) / s;
      const int64_t total = std::max<int64_t>(0, (out - 1) * s + (k - 1) * d + 1 - in);
      // The two SAME modes differ in where an odd pad goes. An input of 6 with kernel 3 and stride
      // 2 has 3 outputs and needs 1 pad in total: SAME_UPPER puts it after the data, SAME_LOWER
      // before it. These values replace whatever `pads` said.
      lo = pad == "SAME_UPPER" ? total / 2 : total - total / 2;
      hi = total - lo;
    };
    same(ih, kh, g.sh, g.dh, g.pt, g.pb);
    same(iw, kw, g.sw, g.dw, g.pl, g.pr);
  } else if (pad == "VALID") {
    g.pt = g.pl = g.pb = g.pr = 0;
  }
  return g;
}

// Every value also at most kMaxTensorElements, so the output sizes below
// cannot overflow.
bool valid(const ConvGeometry& g) {
  const auto in = [](int64_t v, int64_t lo) { return v >= lo && v <= kMaxTensorElements; };
  return in(g.kh, 1) && in(g.kw, 1) && in(g.sh, 1) && in(g.sw, 1) && in(g.dh, 1) && in(g.dw, 1) && in(g.pt, 0) &&
         in(g.pl, 0) && in(g.pb, 0) && in(g.pr, 0);
}

// A bias, when there is one, holds a value for each of `channels`.
Err check_bias(const Value* bias, int64_t channels) {
  // More values than channels are accepted and the surplus is not read. A missing bias passes, so
  // callers still have to test for null.
  if (bias && (bias->integer || bias->count() < channels)) return "the bias does not fit the channels";
  return kOk;
}

// Checks the shapes and bounds the work before it allocates, then takes one of four routes:
// depthwise planes, 1x1 kernels in column blocks, 1x1 kernels as one threaded product, or a
// general kernel by unfolding the input into a matrix. Each route adds the bias and applies the
// node's fused steps itself, so a change to either has to be made in all of them.
Err conv(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  if (auto e = need_float(input(c, 1))) return e;
  const Tensor& x = c.in[0]->f;
  const Tensor& w = c.in[1]->f;
  const Value* bias = input(c, 2);
  if (x.rank() != 4 || w.rank() != 4) return "only 2-D convolutions are supported";
  const int64_t group = c.node.attr_i("group", 1);
  const int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  const int64_t M = w.dim(0), Cg = w.dim(1);
  if (M == 0) return "the weights have no output channels";
  // The weights are laid out as (M, C / group, kh, kw), so the input channels must be the second
  // size times the group count, and the outputs must divide evenly among the groups.
  if (group <= 0 || C != Cg * group || M % group != 0) return "channels do not match the weights";
  const ConvGeometry g = conv_geometry(c.node, w.dim(2), w.dim(3), H, W, false);
  if (!valid(g)) return "kernel, strides, dilations and pads must be positive";
  if (auto e = check_bias(bias, M)) return e;
  const int64_t OH = (H + g.pt + g.pb - g.dh * (g.kh - 1) - 1) / g.sh + 1;
  const int64_t OW = (W + g.pl + g.pr - g.dw * (g.kw - 1) - 1) / g.sw + 1;
  if (OH <= 0 || OW <= 0) return "the output would be empty";
  if (auto e = check_out({N, M, OH, OW})) return e;
  // The sizes of the matrix product for one group: Mg filters of K weights each, times an unfolded
  // input of K rows and P columns, one column for each output pixel.
  const int64_t Mg = M / group, K = Cg * g.kh * g.kw, P = OH * OW;
  // One output row's unfolded input is the smallest band made at once.
  if (!product_within({K, OW}, kMaxTensorElements)) return "the unfolded input would be too large";
  if (auto e = check_work(c, {N, M, P, K}, kMaxProductWork)) return e;
  // Left uninitialized because each route below writes the whole output, either with a product
  // that overwrites or by filling in the bias first.
  Tensor y = Tensor::uninitialized({N, M, OH, OW});
  const float* bp = bias && !bias->integer ? bias->f.data() : nullptr;
  if (Cg == 1 && Mg == 1) {
    // Depthwise: one filter a channel, no product worth a matrix.
    const PlaneConv plane{H, W, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, g.pt, g.pl, OH, OW};
    // Planes are numbered over batch and channel together so that both spread over the threads.
    // `nc % C` recovers the channel, because filters and bias are shared by the images of a batch.
    parallel_for(c.pool, N * C, [&](int64_t b, int64_t e) {
      for (int64_t nc = b; nc < e; ++nc) {
        const int64_t ch = nc % C;
        float* dst = y.data() + nc * P;
        depthwise_conv2d(plane, x.data() + nc * H * W, w.data() + ch * g.kh * g.kw, bp ? bp[ch] : 0.0f, dst);
        apply_fused(c.node.fused, dst, P, ch);
      }
    });
    out[0] = Value::of_floats(std::move(y));
    return kOk;
  }
  // With a 1x1 kernel, stride 1 and no padding the unfolded input would be a copy of the input, so
  // the product reads `src` directly and P equals H * W.
  const bool pointwise_1x1 = g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt == 0 && g.pl == 0 &&
                             g.pb == 0 && g.pr == 0;
  // The unfolded input is made a band of output rows at a time, each band in
  // a buffer kept by the thread that runs it, and multiplied there: a large
  // layer never allocates (and clears) all of it, and bands run side by side.
  const int64_t pool_size = c.pool ? static_cast<int64_t>(c.pool->size()) : 1;
  // A band aims at about 2^18 floats of unfolded input, with at least one row and at most the
  // whole output. For 64 input channels, a 3x3 kernel and output width 80, K is 576, a row takes
  // 46080 floats and a band has 5 rows.
  const int64_t band_rows = std::clamp<int64_t>((int64_t{1} << 18) / std::max<int64_t>(1, K * OW), 1, OH);
  const int64_t bands = (OH + band_rows - 1) / band_rows;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t gi = 0; gi < group; ++gi) {
      // The layout is batch, channel, row, column, so each group's input and output are contiguous
      // runs of channels, and its filters are Mg runs of K weights.
      const float* src = x.data() + (n * C + gi * Cg) * H * W;
      float* dst = y.data() + (n * M + gi * Mg) * P;
      const float* wg = w.data() + gi * Mg * K;
      // Blocks of output columns whose input and output stay in a core's
      // cache, each multiplied, biased and passed through the fused steps.
      const int64_t cols = std::clamp<int64_t>((int64_t{1} << 16) / (Mg + K) / 16 * 16, 64, 4096);
      const int64_t col_blocks = (P + cols - 1) / cols;
      // Splitting by columns needs at least two blocks for each thread to share the work out
      // evenly. A smaller output goes to the threaded product below instead.
      if (pointwise_1x1 && col_blocks >= 2 * pool_size) {
        parallel_for(c.pool, col_blocks, [&](int64_t b0, int64_t b1) {
          for (int64_t blk = b0; blk < b1; ++blk) {
            const int64_t j0 = blk * cols, nj = std::min(cols, P - j0);
            // Both matrices keep their full row stride P, so the block is columns j0 to j0 + nj of
            // every row. Blocks write separate columns, which lets them run side by side. The
            // product overwrites, hence the bias is added after it here.
            sgemm(false, false, Mg, nj, K, 1.0f, wg, K, src + j0, P, 0.0f, dst + j0, P);
            for (int64_t m = 0; m < Mg; ++m) {
              float* row = dst + m * P + j0;
              if (bp) {
                const float bm = bp[gi * Mg + m];
                for (int64_t j = 0; j < nj; ++j) row[j] += bm;
              }
              apply_fused(c.node.fused, row, nj, gi * Mg + m);
            }
          }
        });
        continue;
      }
      if (pointwise_1x1) {
        // In this route the bias goes in first and the product is added on top with a factor of 1.
        // Without a bias the factor is 0, so the uninitialized output does not enter the result.
        if (bp)
          for (int64_t m = 0; m < Mg; ++m) std::fill(dst + m * P, dst + (m + 1) * P, bp[gi * Mg + m]);
        parallel_sgemm(c.pool, false, false, Mg, P, K, 1.0f, wg, K, src, P, bp ? 1.0f : 0.0f, dst, P);
        if (!c.node.fused.empty())
          parallel_for(c.pool, Mg, [&](int64_t m0, int64_t m1) {
            for (int64_t m = m0; m < m1; ++m) apply_fused(c.node.fused, dst + m * P, P, gi * Mg + m);
          });
        continue;
      }
      parallel_for(c.pool, bands, [&](int64_t b0, int64_t b1) {
        // The buffer belongs to the thread and is kept between calls, growing when a larger band
        // needs it and never shrinking. It still holds old values, so the unfolding below has to
        // write every cell it covers, zeros for padding included.
        thread_local std::vector<float> col;
        if (static_cast<int64_t>(col.size()) < K * band_rows * OW) col.resize(static_cast<size_t>(K * band_rows * OW));
        for (int64_t band = b0; band < b1; ++band) {
          // The last band may have fewer rows. Its matrix is then packed with the shorter row
          // length Pc, not with the size of a full band.
          const int64_t oy0 = band * band_rows, rows = std::min(band_rows, OH - oy0), Pc = rows * OW;
          for (int64_t r = 0; r < K; ++r) {
            // Row r of the unfolded matrix belongs to one weight of the filter. For a 3x3 kernel,
            // r = 14 is input channel 1, kernel row 1, kernel column 2, matching the order in
            // which the weights are stored.
            const int64_t ci = r / (g.kh * g.kw), ky = (r / g.kw) % g.kh, kx = r % g.kw;
            float* out_row = col.data() + r * Pc;
            const float* plane = src + ci * H * W;
            // Output columns whose input column lies inside the row.
            int64_t lo = 0, hi = OW;
            while (lo < OW && lo * g.sw - g.pl + kx * g.dw < 0) ++lo;
            while (hi > lo && (hi - 1) * g.sw - g.pl + kx * g.dw >= W) --hi;
            for (int64_t oy = oy0; oy < oy0 + rows; ++oy) {
              // The input row this kernel row reads for output row `oy`. If it falls in the
              // padding above or below the image, the whole output row of the matrix is zero.
              const int64_t iy = oy * g.sh - g.pt + ky * g.dh;
              float* row = out_row + (oy - oy0) * OW;
              if (iy < 0 || iy >= H) {
                std::fill(row, row + OW, 0.0f);
                continue;
              }
              // Columns before `lo` and from `hi` on read from side padding. With W = 5, left pad
              // 1, stride 1 and output width 5, kernel column 0 has lo = 1, and kernel column 2
              // has hi = 4. Between the two no bounds test is needed for each element.
              std::fill(row, row + lo, 0.0f);
              const float* in = plane + iy * W - g.pl + kx * g.dw;
              if (g.sw == 1) std::copy(in + lo, in + hi, row + lo);
              else
                for (int64_t ox = lo; ox < hi; ++ox) row[ox] = in[ox * g.sw];
              std::fill(row + hi, row + OW, 0.0f);
            }
          }
          if (bp)
            for (int64_t m = 0; m < Mg; ++m) std::fill_n(dst + m * P + oy0 * OW, Pc, bp[gi * Mg + m]);
          // The output keeps its full stride P and starts at the band's first row, so bands write
          // separate columns of the same matrix and need no lock. The bias is already in place
          // when there is one, so the product adds to it.
          sgemm(false, false, Mg, Pc, K, 1.0f, wg, K, col.data(), Pc, bp ? 1.0f : 0.0f, dst + oy0 * OW, P);
          if (!c.node.fused.empty())
            for (int64_t m = 0; m < Mg; ++m) apply_fused(c.node.fused, dst + m * P + oy0 * OW, Pc, gi * Mg + m);
        }
      });
    }
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// Runs a convolution backwards: a product with the transposed weights gives, for each input pixel,
// the patch it spreads over the output, and those patches are then summed into the output planes
// where they overlap.
Err conv_transpose(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  if (auto e = need_float(input(c, 1))) return e;
  const Tensor& x = c.in[0]->f;
  const Tensor& w = c.in[1]->f;
  const Value* bias = input(c, 2);
  if (x.rank() != 4 || w.rank() != 4) return "only 2-D transposed convolutions are supported";
  const int64_t group = c.node.attr_i("group", 1);
  const int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  // The first axis of the weights is the input channel count here, and the second is the output
  // channels of one group, the reverse of `conv`.
  if (group <= 0 || w.dim(0) != C || C % group != 0) return "channels do not match the weights";
  const int64_t Cg = C / group, Mg = w.dim(1), M = Mg * group;
  if (Mg == 0) return "the weights have no output channels";
  if (c.node.attr_s("auto_pad", "NOTSET") != "NOTSET" || c.node.attrs.contains("output_shape"))
    return "only explicit padding is supported";
  const ConvGeometry g = conv_geometry(c.node, w.dim(2), w.dim(3), H, W, true);
  if (!valid(g)) return "kernel, strides, dilations and pads must be positive";
  if (auto e = check_bias(bias, M)) return e;
  int64_t oph = 0, opw = 0;
  if (auto op = c.node.attr_ints("output_padding"); op && op->size() == 2) oph = (*op)[0], opw = (*op)[1];
  if (oph < 0 || opw < 0 || oph > kMaxTensorElements || opw > kMaxTensorElements) return "bad output_padding";
  if (H == 0 || W == 0) return "the input is empty";
  // The inverse of the size formula in `conv`. An input of 2 with stride 2, kernel 3 and pads of 1
  // gives 2 - 2 + 2 + 1 = 3, and an output padding of 1 makes it 4. The output padding adds rows
  // or columns at the end without shifting anything.
  const int64_t OH = (H - 1) * g.sh - g.pt - g.pb + g.dh * (g.kh - 1) + 1 + oph;
  const int64_t OW = (W - 1) * g.sw - g.pl - g.pr + g.dw * (g.kw - 1) + 1 + opw;
  if (OH <= 0 || OW <= 0) return "the output would be empty";
  if (auto e = check_out({N, M, OH, OW})) return e;
  const int64_t K = Mg * g.kh * g.kw, P = H * W;
  if (!product_within({K, P}, kMaxTensorElements)) return "the unfolded output would be too large";
  if (auto e = check_work(c, {N, group, K, P, Cg}, kMaxProductWork)) return e;
  Tensor y = Tensor::uninitialized({N, M, OH, OW});  // each plane cleared by the thread that sums into it
  thread_local std::vector<float> own;
  // A lambda that named the thread_local itself would reach the vector of whichever worker runs
  // it. The reference fixes it to the buffer that the product below fills.
  std::vector<float>& col = own;  // the caller's, also inside the pool's ranges
  if (static_cast<int64_t>(col.size()) < K * P) col.resize(static_cast<size_t>(K * P));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t gi = 0; gi < group; ++gi) {
      // col (K x P) = W_g^T (K x Cg) * X_g (Cg x P)
      parallel_sgemm(c.pool, true, false, K, P, Cg, 1.0f, w.data() + gi * Cg * K, K, x.data() + (n * C + gi * Cg) * P,
                     P, 0.0f, col.data(), P);
      // Patches of neighbouring input pixels overlap, so the sums are split by output channel:
      // each plane is cleared, summed, biased and passed through the fused steps by one thread.
      parallel_for(c.pool, Mg, [&](int64_t b, int64_t e) {
        for (int64_t m = b; m < e; ++m) {
          const int64_t channel = gi * Mg + m;
          float* plane = y.data() + (n * M + channel) * OH * OW;
          std::fill_n(plane, OH * OW, 0.0f);
          for (int64_t ky = 0; ky < g.kh; ++ky)
            for (int64_t kx = 0; kx < g.kw; ++kx) {
              const float* src = col.data() + ((m * g.kh + ky) * g.kw + kx) * P;
              // The input columns that land inside an output row.
              const int64_t off = kx * g.dw - g.pl;
              // Input column ix lands on output column ix * stride + off. With W = 2, stride 2,
              // left pad 1 and output width 3, kernel column 0 has off = -1 and skips ix = 0,
              // while kernel column 2 has off = 1 and skips ix = 1.
              int64_t lo = 0, hi = W;
              while (lo < W && lo * g.sw + off < 0) ++lo;
              while (hi > lo && (hi - 1) * g.sw + off >= OW) --hi;
              for (int64_t iy = 0; iy < H; ++iy) {
                const int64_t oy = iy * g.sh - g.pt + ky * g.dh;
                // Rows that fall outside are the part cut away by the top and bottom pads.
                if (oy < 0 || oy >= OH) continue;
                float* row = plane + oy * OW;
                const float* in = src + iy * W;
                for (int64_t ix = lo; ix < hi; ++ix) row[ix * g.sw + off] += in[ix];
              }
            }
          if (bias && !bias->integer) {
            const float bv = bias->f.data()[channel];
            for (int64_t i = 0; i < OH * OW; ++i) plane[i] += bv;
          }
          apply_fused(c.node.fused, plane, OH * OW, channel);
        }
      });
    }
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

Err batch_norm(const OpContext& c, std::vector<Value>& out) {
  for (size_t i = 0; i < 5; ++i)
    if (auto e = need_float(input(c, i))) return e;
  const Tensor& x = c.in[0]->f;
  if (x.rank() < 2) return "needs a channel axis";
  const float eps = c.node.attr_f("epsilon", 1e-5f);
  // `inner` is the number of values of one channel in one image, whatever the number of axes after
  // the channel. It is 0 when the batch or channel count is 0, which avoids a division by zero.
  const int64_t N = x.dim(0), C = x.dim(1), inner = N * C > 0 ? x.size() / (N * C) : 0;
  for (size_t i = 1; i < 5; ++i)
    if (c.in[i]->count() < C) return "the statistics do not fit the channels";
  const float *s = c.in[1]->f.data(), *b = c.in[2]->f.data(), *mean = c.in[3]->f.data(), *var = c.in[4]->f.data();
  Tensor y = x;
  // The pool is used from 4096 values a channel on; below that the null pool keeps the work on the
  // calling thread.
  parallel_for(inner >= 4096 ? c.pool : nullptr, N * C, [&](int64_t b0, int64_t b1) {
    for (int64_t nc = b0; nc < b1; ++nc) {
      const int64_t ch = nc % C;
      // Normalising and then scaling is folded into one multiply and one add. With scale 4,
      // variance 4, mean 3 and bias 1, ignoring epsilon, k is 2 and o is 1 - 6 = -5, so an x equal
      // to the mean gives 2 * 3 - 5 = 1, the bias. `eps` keeps the root away from zero.
      const float k = s[ch] / std::sqrt(var[ch] + eps);
      const float o = b[ch] - mean[ch] * k;
      float* p = y.data() + nc * inner;
      for (int64_t i = 0; i < inner; ++i) p[i] = p[i] * k + o;
    }
  });
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// ---- matrix products ---------------------------------------------------

Err matmul(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  if (auto e = need_float(input(c, 1))) return e;
  Shape as = c.in[0]->f.shape(), bs = c.in[1]->f.shape();
  if (as.empty() || bs.empty()) return "scalars do not multiply as matrices";
  const bool a_vec = as.size() == 1, b_vec = bs.size() == 1;
  // A vector on the left is treated as one row and on the right as one column. The added axis is
  // taken out of the result again at the end.
  if (a_vec) as.insert(as.begin(), 1);
  if (b_vec) bs.push_back(1);
  const int64_t M = as[as.size() - 2], K = as.back(), N = bs.back();
  if (bs[bs.size() - 2] != K) return "inner dimensions differ";
  const Shape abatch(as.begin(), as.end() - 2), bbatch(bs.begin(), bs.end() - 2);
  auto batch = broadcast_shape(abatch, bbatch);
  if (!batch) return "batch dimensions do not broadcast";
  Shape os = *batch;
  os.push_back(M);
  os.push_back(N);
  if (auto e = check_out(os)) return e;
  if (auto e = check_work(c, {element_count(*batch), M, N, K}, kMaxProductWork)) return e;
  Tensor y = Tensor::uninitialized(os);
  const float* a = c.in[0]->f.data();
  const float* b = c.in[1]->f.data();
  const int64_t nb = element_count(*batch);
  // With a single matrix on the right, the stacked left matrices are one tall matrix. (8,10,64)
  // times (64,32) runs as a single 80 x 64 by 64 x 32 product, which threads better than 8 small
  // ones.
  if (element_count(bbatch) == 1 && element_count(abatch) == nb) {
    parallel_sgemm(c.pool, false, false, nb * M, N, K, 1.0f, a, K, b, N, 0.0f, y.data(), N);
  } else {
    const Shape sa = broadcast_strides(abatch, *batch), sb = broadcast_strides(bbatch, *batch);
    const Shape ostr = row_major_strides(*batch);
    for (int64_t i = 0; i < nb; ++i) {
      // The batch number is split into an index for each batch axis, and the broadcast strides
      // turn those into a matrix number in each input. A stretched axis has stride 0, so its
      // matrix is used again.
      int64_t oa = 0, ob = 0, rem = i;
      for (size_t d = 0; d < batch->size(); ++d) {
        const int64_t k = rem / ostr[d];
        rem %= ostr[d];
        oa += k * sa[d];
        ob += k * sb[d];
      }
      parallel_sgemm(c.pool, false, false, M, N, K, 1.0f, a + oa * M * K, K, b + ob * K * N, N, 0.0f,
                     y.data() + i * M * N, N);
    }
  }
  // The row axis must go first, while it is still second from the end. With two vectors both axes
  // go and the result is a scalar.
  if (a_vec) os.erase(os.end() - 2);
  if (b_vec) os.pop_back();
  y.reshape(os);
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

Err gemm(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  if (auto e = need_float(input(c, 1))) return e;
  const Tensor& a = c.in[0]->f;
  const Tensor& b = c.in[1]->f;
  if (a.rank() != 2 || b.rank() != 2) return "needs two matrices";
  const bool ta = c.node.attr_i("transA", 0) != 0, tb = c.node.attr_i("transB", 0) != 0;
  const float alpha = c.node.attr_f("alpha", 1.0f), beta = c.node.attr_f("beta", 1.0f);
  // M, N and K are the sizes after transposing. The strides passed to the product stay those of
  // the stored matrices, `dim(1)`, whether or not a side is transposed.
  const int64_t M = ta ? a.dim(1) : a.dim(0), K = ta ? a.dim(0) : a.dim(1);
  const int64_t N = tb ? b.dim(0) : b.dim(1);
  if ((tb ? b.dim(1) : b.dim(0)) != K) return "inner dimensions differ";
  if (auto e = check_out({M, N})) return e;
  if (auto e = check_work(c, {M, N, K}, kMaxProductWork)) return e;
  Tensor y = Tensor::zeros({M, N});
  const Value* bias = input(c, 2);
  if (bias) {
    if (bias->integer) return "expects a float bias";
    auto shape = broadcast_shape(bias->f.shape(), y.shape());
    // The bias may stretch to the output but must not enlarge it: (3) fits a (2,3) output, while
    // (4,2,3) is refused here.
    if (!shape || *shape != y.shape()) return "the bias does not broadcast to the output";
    const Tensor zero = Tensor::zeros(y.shape());
    // Used to stretch the bias over the output and scale it by `beta`. The first operand is
    // ignored by the lambda and is there to satisfy the two-input form. The product afterwards
    // adds to this with a factor of 1.
    broadcast_apply<float>(y.shape(), zero.data(), zero.shape(), bias->f.data(), bias->f.shape(), y.data(),
                           [beta](float, float v) { return beta * v; });
  }
  parallel_sgemm(c.pool, ta, tb, M, N, K, alpha, a.data(), a.dim(1), b.data(), b.dim(1), bias ? 1.0f : 0.0f, y.data(),
                 N);
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// ---- normalisation -----------------------------------------------------

// Applies `rows_fn` to each line along `axis` (copied out when not last).
template <typename F>
void along_axis(Tensor& t, int64_t axis, F rows_fn, ThreadPool* pool) {
  // `axis` must already be in range. When nothing but axes of length 1 follow it, the lines are
  // contiguous and are handed over as many rows at once, over the pool from 65536 values on.
  const Shape& s = t.shape();
  const int64_t len = s[axis];
  int64_t inner = 1;
  for (size_t d = axis + 1; d < s.size(); ++d) inner *= s[d];
  const int64_t outer = t.size() / std::max<int64_t>(1, len * inner);
  if (inner == 1) {
    ThreadPool* rows_pool = outer > 1 && outer * len >= (1 << 16) ? pool : nullptr;
    parallel_for(rows_pool, outer, [&](int64_t b, int64_t e) { rows_fn(t.data() + b * len, e - b, len); });
    return;
  }
  // Otherwise the values of a line lie `inner` apart, so each line is gathered into a buffer,
  // processed as a single row and written back, on the calling thread.
  std::vector<float> line(static_cast<size_t>(len));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      float* base = t.data() + o * len * inner + i;
      for (int64_t k = 0; k < len; ++k) line[k] = base[k * inner];
      rows_fn(line.data(), 1, len);
      for (int64_t k = 0; k < len; ++k) base[k * inner] = line[k];
    }
}

Err softmax(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  Tensor y = c.in[0]->f;
  if (y.rank() == 0) return "needs an axis";
  // The default axis changed with operator set 13, from 1 to the last. The older form treated
  // everything from the axis on as one row, so (2,3,4) at axis 1 normalises 2 rows of 12 values,
  // while the newer form normalises along the one axis.
  const int64_t axis = norm_axis(c.node.attr_i("axis", c.opset >= 13 ? -1 : 1), y.rank());
  if (axis < 0 || axis >= static_cast<int64_t>(y.rank())) return "axis out of range";
  if (c.opset < 13) {
    // Older sets: the input seen as a matrix split at the axis.
    int64_t cols = 1;
    for (size_t d = axis; d < y.rank(); ++d) cols *= y.dim(d);
    fast_softmax_rows(y.data(), y.size() / std::max<int64_t>(1, cols), cols);
  } else {
    along_axis(y, axis, [](float* x, int64_t rows, int64_t cols) { fast_softmax_rows(x, rows, cols); }, c.pool);
  }
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

Err layer_norm(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  Tensor y = c.in[0]->f;
  const int64_t axis = norm_axis(c.node.attr_i("axis", -1), y.rank());
  if (axis < 0 || axis >= static_cast<int64_t>(y.rank())) return "axis out of range";
  // Everything from `axis` to the end is normalised together as one row, so scale and bias must
  // hold exactly that many values. Either may be missing and is then passed as null.
  int64_t cols = 1;
  for (size_t d = axis; d < y.rank(); ++d) cols *= y.dim(d);
  const Value* scale = input(c, 1);
  const Value* bias = input(c, 2);
  if ((scale && (scale->integer || scale->count() != cols)) || (bias && (bias->integer || bias->count() != cols)))
    return "scale or bias does not fit the normalised axes";
  layer_norm_rows(y.data(), y.size() / std::max<int64_t>(1, cols), cols, scale ? scale->f.data() : nullptr,
                  bias ? bias->f.data() : nullptr, c.node.attr_f("epsilon", 1e-5f));
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// ---- pooling -----------------------------------------------------------

Err global_average_pool(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  const Tensor& x = c.in[0]->f;
  if (x.rank() < 3) return "needs spatial axes";
  const int64_t NC = x.dim(0) * x.dim(1), inner = x.size() / std::max<int64_t>(1, NC);
  // The spatial axes are kept with length 1, so an input of (N,C,H,W) gives (N,C,1,1).
  Shape os(x.rank(), 1);
  os[0] = x.dim(0);
  os[1] = x.dim(1);
  Tensor y = Tensor::zeros(os);
  parallel_for(inner >= 4096 ? c.pool : nullptr, NC, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      // Summed in double, as adding many floats one by one in single precision would lose low
      // digits on large planes.
      double s = 0.0;
      for (int64_t k = 0; k < inner; ++k) s += x.data()[i * inner + k];
      y.data()[i] = static_cast<float>(s / static_cast<double>(inner));
    }
  });
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// Serves both MaxPool and AveragePool: one window loop, with `is_max` choosing the start value,
// the way values combine and the final step.
Err pool(const OpContext& c, std::vector<Value>& out, bool is_max) {
  if (auto e = need_float(input(c, 0))) return e;
  const Tensor& x = c.in[0]->f;
  if (x.rank() != 4) return "only 2-D pooling is supported";
  const auto* ks = c.node.attr_ints("kernel_shape");
  if (!ks || ks->size() != 2) return "needs a 2-D kernel_shape";
  const int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  const ConvGeometry g = conv_geometry(c.node, (*ks)[0], (*ks)[1], H, W, false);
  if (!valid(g)) return "kernel, strides, dilations and pads must be positive";
  const bool ceil_mode = c.node.attr_i("ceil_mode", 0) != 0;
  const bool include_pad = c.node.attr_i("count_include_pad", 0) != 0;
  auto out_len = [&](int64_t in, int64_t pad, int64_t k, int64_t s, int64_t d) {
    const int64_t span = in + pad - d * (k - 1) - 1;
    // `ceil_mode` rounds the number of steps up so that a partly filled last window counts. An
    // input of 6 with kernel 3, stride 2 and no pads gives 2 outputs rounded down and 3 rounded
    // up.
    int64_t o = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    // A last window starting inside the right padding is dropped.
    if (ceil_mode && (o - 1) * s >= in + pad / 2 + (pad % 2)) --o;
    return o;
  };
  const int64_t OH = out_len(H, g.pt + g.pb, g.kh, g.sh, g.dh);
  const int64_t OW = out_len(W, g.pl + g.pr, g.kw, g.sw, g.dw);
  if (OH <= 0 || OW <= 0) return "the output would be empty";
  if (auto e = check_out({N, C, OH, OW})) return e;
  if (auto e = check_work(c, {N, C, OH, OW, g.kh, g.kw}, kMaxLoopWork)) return e;
  Tensor y = Tensor::uninitialized({N, C, OH, OW});
  parallel_for(c.pool, N * C, [&](int64_t b, int64_t e) {
    for (int64_t nc = b; nc < e; ++nc) {
      const float* src = x.data() + nc * H * W;
      float* dst = y.data() + nc * OH * OW;
      for (int64_t oy = 0; oy < OH; ++oy)
        for (int64_t ox = 0; ox < OW; ++ox) {
          // Starting from minus infinity lets any real value win, negative ones too. Padding is
          // never compared, so it cannot raise a maximum as a zero would.
          float acc = is_max ? -std::numeric_limits<float>::infinity() : 0.0f;
          int64_t count = 0;
          for (int64_t ky = 0; ky < g.kh; ++ky) {
            const int64_t iy = oy * g.sh - g.pt + ky * g.dh;
            for (int64_t kx = 0; kx < g.kw; ++kx) {
              const int64_t ix = ox * g.sw - g.pl + kx * g.dw;
              const bool inside = iy >= 0 && iy < H && ix >= 0 && ix < W;
              if (inside) {
                const float v = src[iy * W + ix];
                acc = is_max ? std::max(acc, v) : acc + v;
                ++count;
              } else if (include_pad && iy < H + g.pb && ix < W + g.pr) {
                // Padding adds to the divisor but not to the sum. The tests before this leave out
                // positions beyond the declared padding, which a window can reach in `ceil_mode`.
                ++count;
              }
            }
          }
          // The average divides by the positions counted, so windows at the border divide by fewer
          // when padding is not included. A window that counted none gives 0 instead of dividing
          // by zero.
          dst[oy * OW + ox] = is_max ? acc : (count ? acc / static_cast<float>(count) : 0.0f);
        }
    }
  });
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// ---- reductions ----------------------------------------------------------

enum class Reduce { Mean, Sum, Max, Min };

Err reduce(const OpContext& c, std::vector<Value>& out, Reduce kind) {
  if (auto e = need_float(input(c, 0))) return e;
  const Tensor& x = c.in[0]->f;
  std::vector<int64_t> axes;
  // Newer operator sets pass the axes as an input and older ones as an attribute; the input wins
  // when both are there.
  if (const Value* a = input(c, 1)) axes = ints_of(*a);
  else if (const auto* at = c.node.attr_ints("axes")) axes = *at;
  const bool keep = c.node.attr_i("keepdims", 1) != 0;
  // With no axes given, every axis is reduced, unless `noop_with_empty_axes` asks for none.
  std::vector<bool> reduced(x.rank(), axes.empty() && c.node.attr_i("noop_with_empty_axes", 0) == 0);
  for (int64_t a : axes) {
    const int64_t n = norm_axis(a, x.rank());
    if (n < 0 || n >= static_cast<int64_t>(x.rank())) return "axis out of range";
    reduced[n] = true;
  }
  Shape kept_shape(x.rank());
  for (size_t d = 0; d < x.rank(); ++d) kept_shape[d] = reduced[d] ? 1 : x.dim(d);
  const float init = kind == Reduce::Max   ? -std::numeric_limits<float>::infinity()
                     : kind == Reduce::Min ? std::numeric_limits<float>::infinity()
                                           : 0.0f;
  Tensor y = Tensor::filled(kept_shape, init);
  // Reduced axes have stride 0 here, so the elements along them land on the same output. For x =
  // (2,3) reduced on axis 1 the output strides are (1,0), and flat element 4, which is row 1,
  // column 1, adds to output 1.
  const Shape ys = broadcast_strides(kept_shape, x.shape());
  const Shape xs = row_major_strides(x.shape());
  for (int64_t i = 0; i < x.size(); ++i) {
    int64_t o = 0, rem = i;
    for (size_t d = 0; d < x.rank(); ++d) {
      o += rem / xs[d] * ys[d];
      rem %= xs[d];
    }
    const float v = x.data()[i];
    float& acc = y.data()[o];
    acc = kind == Reduce::Max ? std::max(acc, v) : kind == Reduce::Min ? std::min(acc, v) : acc + v;
  }
  if (kind == Reduce::Mean) {
    // The number of inputs merged into each output: 6 elements into 2 outputs divide by 3.
    const int64_t n = x.size() / std::max<int64_t>(1, y.size());
    for (float& v : y.values()) v /= static_cast<float>(n);
  }
  // The reduction ran with the reduced axes held at length 1; dropping them changes the shape and
  // not the data.
  if (!keep) {
    Shape s;
    for (size_t d = 0; d < x.rank(); ++d)
      if (!reduced[d]) s.push_back(x.dim(d));
    y.reshape(s);
  }
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// ---- data movement -----------------------------------------------------

Value with_shape(const Value& v, Shape s) {
  // Copies the value and gives it a new shape, without comparing element counts, so callers must
  // have worked out a shape that holds the same number.
  Value r = v;
  if (r.integer) r.ishape = std::move(s);
  else r.f.reshape(std::move(s));
  return r;
}

Err reshape(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  const Value* s = input(c, 1);
  if (!x || !s) return "needs data and a shape";
  std::vector<int64_t> want = ints_of(*s);
  const bool allow_zero = c.node.attr_i("allowzero", 0) != 0;
  // `known` is the product of the sizes settled so far and `infer` the place of the -1. For data
  // (2,3,4) and a wanted shape of (0,-1), the 0 copies the 2, `known` is 2, and the -1 becomes 24
  // / 2 = 12.
  int64_t known = 1, infer = -1;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == 0 && !allow_zero) {
      if (i >= x->shape().size()) return "a 0 dimension has no input dimension to copy";
      want[i] = x->shape()[i];
    }
    if (want[i] == -1) {
      if (infer >= 0) return "more than one -1 dimension";
      infer = static_cast<int64_t>(i);
    } else if (want[i] < 0 || __builtin_mul_overflow(known, want[i], &known)) {
      return "bad shape " + shape_text(want);
    }
  }
  if (infer >= 0) {
    // A zero among the known sizes leaves the -1 open to any value, and it would also divide by
    // zero, so it is refused.
    if (known == 0 || x->count() % known != 0) return "the -1 dimension cannot be inferred";
    want[infer] = x->count() / known;
  }
  if (element_count(want) != x->count()) return "the element count changes";
  if (auto e = check_out(want)) return e;
  out[0] = with_shape(*x, want);
  return kOk;
}

Err flatten(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const int64_t axis = norm_axis(c.node.attr_i("axis", 1), x->shape().size());
  // The axis may equal the rank, unlike in most operators here: everything is then in the first
  // dimension and the second is 1.
  if (axis < 0 || axis > static_cast<int64_t>(x->shape().size())) return "axis out of range";
  int64_t a = 1;
  for (int64_t d = 0; d < axis; ++d) a *= x->shape()[d];
  out[0] = with_shape(*x, {a, x->count() / std::max<int64_t>(1, a)});
  return kOk;
}

std::vector<int64_t> axes_of(const OpContext& c) {
  // Shared by `squeeze` and `unsqueeze`. An empty result means that no axes were given, which
  // `squeeze` takes as every axis of length 1 and `unsqueeze` as nothing to add.
  if (const Value* a = input(c, 1)) return ints_of(*a);
  if (const auto* at = c.node.attr_ints("axes")) return *at;
  return {};
}

Err squeeze(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const Shape& s = x->shape();
  std::vector<bool> drop(s.size(), false);
  const std::vector<int64_t> axes = axes_of(c);
  if (axes.empty())
    for (size_t d = 0; d < s.size(); ++d) drop[d] = s[d] == 1;
  // An axis named outright must have length 1, or elements would be lost. Naming it twice does no
  // harm, since it is just marked again.
  for (int64_t a : axes) {
    const int64_t n = norm_axis(a, s.size());
    if (n < 0 || n >= static_cast<int64_t>(s.size()) || s[n] != 1) return "the axis is not of size 1";
    drop[n] = true;
  }
  Shape r;
  for (size_t d = 0; d < s.size(); ++d)
    if (!drop[d]) r.push_back(s[d]);
  out[0] = with_shape(*x, r);
  return kOk;
}

Err unsqueeze(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const std::vector<int64_t> axes = axes_of(c);
  // The axes refer to the result, not to the input, so negative ones count from the enlarged rank.
  // (3,4) with axes 0 and -1 has rank 4 and becomes (1,3,4,1).
  const size_t rank = x->shape().size() + axes.size();
  std::vector<bool> added(rank, false);
  for (int64_t a : axes) {
    const int64_t n = norm_axis(a, rank);
    // Duplicates are refused because the loop below takes an input axis for each place that is not
    // marked. With fewer marks than axes it would read past the end of the input shape.
    if (n < 0 || n >= static_cast<int64_t>(rank) || added[n]) return "bad axes";
    added[n] = true;
  }
  if (rank > kMaxTensorRank) return "too many axes";
  Shape r;
  size_t k = 0;
  for (size_t d = 0; d < rank; ++d) r.push_back(added[d] ? 1 : x->shape()[k++]);
  if (k != x->shape().size()) return "bad axes";
  out[0] = with_shape(*x, r);
  return kOk;
}

// Copies the element at each output index from the input index `map` gives.
// With an `inner_step`, the input index moves by that much along each output
// row, so `map` runs once a row instead of once an element.
constexpr int64_t kNoStep = std::numeric_limits<int64_t>::min();

// `map` takes an index into the output and returns a flat offset into `in`; it must stay within
// the input for each index of `out_shape`. A step may be negative, as for a reversed slice, which
// is why `kNoStep` is a value far from any ordinary step.
template <typename T, typename M>
void gather_elements(const Shape& out_shape, T* out, const T* in, M map, int64_t inner_step) {
  const int64_t n = element_count(out_shape);
  // After this return no axis has length 0, so `width` is at least 1 and the loop below moves
  // forward.
  if (n <= 0) return;
  std::vector<int64_t> idx(out_shape.size(), 0);
  if (out_shape.empty()) {
    out[0] = in[map(idx)];
    return;
  }
  const size_t last = out_shape.size() - 1;
  const int64_t width = out_shape[last];
  for (int64_t base = 0; base < n; base += width) {
    if (inner_step != kNoStep) {
      // `idx[last]` is 0 here, so the map gives the offset of the row's first element and the rest
      // follow by the step.
      const int64_t o = map(idx);
      for (int64_t j = 0; j < width; ++j) out[base + j] = in[o + j * inner_step];
    } else {
      for (int64_t j = 0; j < width; ++j) {
        idx[last] = j;
        out[base + j] = in[map(idx)];
      }
      idx[last] = 0;
    }
    for (size_t d = last; d-- > 0;) {
      if (++idx[d] < out_shape[d]) break;
      idx[d] = 0;
    }
  }
}

// Applies the same index map to either element type, so the operators that move data need not know
// which one they hold. The result keeps the type of the input.
template <typename M>
Value remap(const Value& x, const Shape& out_shape, M map, int64_t inner_step) {
  if (x.integer) {
    std::vector<int64_t> r(static_cast<size_t>(element_count(out_shape)));
    gather_elements(out_shape, r.data(), x.ints.data(), map, inner_step);
    return Value::of_ints(out_shape, std::move(r));
  }
  Tensor y = Tensor::uninitialized(out_shape);
  gather_elements(out_shape, y.data(), x.f.data(), map, inner_step);
  return Value::of_floats(std::move(y));
}

Err transpose(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const Shape& s = x->shape();
  std::vector<int64_t> perm(s.size());
  // Without a permutation the axes are reversed, so a matrix is transposed in the plain sense.
  if (const auto* p = c.node.attr_ints("perm"); p && !p->empty()) perm = *p;
  else
    for (size_t d = 0; d < s.size(); ++d) perm[d] = static_cast<int64_t>(s.size() - 1 - d);
  if (perm.size() != s.size()) return "perm does not fit the rank";
  Shape os(s.size());
  std::vector<bool> seen(s.size(), false);
  for (size_t d = 0; d < s.size(); ++d) {
    // Each axis must appear exactly once; a repeated one would leave another out and give a shape
    // with the wrong element count.
    if (perm[d] < 0 || perm[d] >= static_cast<int64_t>(s.size()) || seen[perm[d]]) return "perm is not a permutation";
    seen[perm[d]] = true;
    os[d] = s[perm[d]];
  }
  const Shape is = row_major_strides(s);
  if (!x->integer && s.size() >= 2) {
    // The common case stays tight: the walk of the output in order.
    Tensor y = Tensor::uninitialized(os);
    const size_t r = os.size();
    Shape st(r);
    // Input strides in output order. For s = (2,3,4) and perm = (0,2,1) the input strides are
    // (12,4,1), the output is (2,4,3) and `st` is (12,1,4), so each output row reads every fourth
    // element.
    for (size_t d = 0; d < r; ++d) st[d] = is[perm[d]];
    const int64_t inner = os[r - 1], istep = st[r - 1];
    std::vector<int64_t> idx(r, 0);
    int64_t off = 0;
    const float* src = x->f.data();
    float* dst = y.data();
    for (int64_t base = 0; base < y.size(); base += inner) {
      for (int64_t j = 0; j < inner; ++j) dst[base + j] = src[off + j * istep];
      // Steps to the next output row, keeping `off` in line with `idx`. An axis that wraps returns
      // what it added before the carry moves on.
      for (size_t d = r - 1; d-- > 0;) {
        ++idx[d];
        off += st[d];
        if (idx[d] < os[d]) break;
        off -= st[d] * idx[d];
        idx[d] = 0;
      }
    }
    out[0] = Value::of_floats(std::move(y));
    return kOk;
  }
  const int64_t step = s.empty() ? kNoStep : is[static_cast<size_t>(perm.back())];
  out[0] = remap(*x, os, [&](const std::vector<int64_t>& idx) {
    int64_t o = 0;
    for (size_t d = 0; d < idx.size(); ++d) o += idx[d] * is[perm[d]];
    return o;
  }, step);
  return kOk;
}

Err concat(const OpContext& c, std::vector<Value>& out) {
  if (c.in.empty() || !c.in[0]) return "missing input";
  const Shape& s0 = c.in[0]->shape();
  const int64_t axis = norm_axis(c.node.attr_i("axis", 0), s0.size());
  if (axis < 0 || axis >= static_cast<int64_t>(s0.size())) return "axis out of range";
  // The result is integer when all inputs are. One float input makes the others convert, and the
  // output is float.
  bool integer = true;
  Shape os = s0;
  os[axis] = 0;
  for (const Value* v : c.in) {
    if (!v || v->shape().size() != s0.size()) return "inputs differ in rank";
    for (size_t d = 0; d < s0.size(); ++d)
      if (static_cast<int64_t>(d) != axis && v->shape()[d] != s0[d]) return "inputs differ in shape";
    os[axis] += v->shape()[axis];
    // Tested inside the loop so that the sum along the axis stays small however many inputs there
    // are.
    if (os[axis] > kMaxTensorElements) return "the output is too large";
    integer = integer && v->integer;
  }
  if (auto e = check_out(os)) return e;
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= s0[d];
  for (size_t d = axis + 1; d < s0.size(); ++d) inner *= s0[d];
  if (integer) {
    std::vector<int64_t> r;
    for (int64_t o = 0; o < outer; ++o)
      for (const Value* v : c.in) {
        const int64_t len = v->shape()[axis] * inner;
        r.insert(r.end(), v->ints.begin() + o * len, v->ints.begin() + (o + 1) * len);
      }
    out[0] = Value::of_ints(os, std::move(r));
    return kOk;
  }
  Tensor r = Tensor::uninitialized(os);
  std::vector<std::vector<float>> as_float(c.in.size());
  // For (2,3) and (2,5) joined on axis 1 the starts are 0, 3 and 8. The last entry is the length
  // of a whole output row, so input k writes at o * 8 + at[k].
  std::vector<int64_t> at(c.in.size() + 1, 0);  // where each input's block starts in an outer row
  for (size_t k = 0; k < c.in.size(); ++k) {
    if (c.in[k]->integer) as_float[k] = floats_of(*c.in[k]);
    at[k + 1] = at[k] + c.in[k]->shape()[axis] * inner;
  }
  const int64_t row = at.back();
  // Block by block, each straight into its place; large blocks over the pool.
  for (int64_t o = 0; o < outer; ++o)
    for (size_t k = 0; k < c.in.size(); ++k) {
      const float* p = c.in[k]->integer ? as_float[k].data() : c.in[k]->f.data();
      const int64_t len = at[k + 1] - at[k];
      float* dst = r.data() + o * row + at[k];
      const float* src = p + o * len;
      for_chunks(c.pool, len, [&](int64_t b, int64_t e) { std::copy(src + b, src + e, dst + b); });
    }
  out[0] = Value::of_floats(std::move(r));
  return kOk;
}

Err slice(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const Shape& s = x->shape();
  std::vector<int64_t> starts, ends, axes, steps;
  // Before operator set 10 the bounds were attributes and there was no step; since then they are
  // inputs, with axes and steps optional.
  if (c.opset < 10) {
    if (const auto* a = c.node.attr_ints("starts")) starts = *a;
    if (const auto* a = c.node.attr_ints("ends")) ends = *a;
    if (const auto* a = c.node.attr_ints("axes")) axes = *a;
  } else {
    if (!input(c, 1) || !input(c, 2)) return "needs starts and ends";
    starts = ints_of(*input(c, 1));
    ends = ints_of(*input(c, 2));
    if (const Value* a = input(c, 3)) axes = ints_of(*a);
    if (const Value* a = input(c, 4)) steps = ints_of(*a);
  }
  // Missing axes mean the first ones in order, and missing steps mean 1. Both are filled in before
  // the lengths are compared.
  if (axes.empty())
    for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return "starts, ends, axes and steps differ in length";
  std::vector<int64_t> begin(s.size(), 0), step(s.size(), 1);
  Shape os = s;
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t a = norm_axis(axes[i], s.size());
    if (a < 0 || a >= static_cast<int64_t>(s.size()) || steps[i] == 0) return "bad axis or step";
    const int64_t dim = s[a];
    int64_t b = starts[i], e = ends[i];
    const int64_t st = steps[i];
    if (b < 0) b += dim;
    if (e < 0 && e > std::numeric_limits<int64_t>::min() / 2) e += dim;
    // Counted as (span - 1) / |step| + 1: no sum near the int64 ends.
    if (st > 0) {
      // Bounds beyond the axis are allowed and cut to it, so a huge end means "to the end". With b
      // = 1, e = 6 and step 2 the count is 4 / 2 + 1 = 3, for elements 1, 3 and 5.
      b = std::clamp<int64_t>(b, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
      os[a] = e > b ? (e - b - 1) / st + 1 : 0;
    } else {
      if (dim == 0) {
        os[a] = 0;
        continue;
      }
      b = std::clamp<int64_t>(b, 0, dim - 1);
      // For a backward step the end may be -1, meaning just before element 0; otherwise element 0
      // could not be reached. An end of -1 in the node has already become dim - 1 above, so the
      // two do not mix.
      e = std::clamp<int64_t>(e, -1, dim - 1);
      // The size of the step without negating it directly, since the smallest int64 has no
      // positive counterpart. A step of -2 gives 1 + 1 = 2, and an axis of 5 walked from 4 down
      // past 0 then has 4 / 2 + 1 = 3 elements: 4, 2 and 0.
      const uint64_t mag = static_cast<uint64_t>(-(st + 1)) + 1;
      os[a] = b > e ? static_cast<int64_t>(static_cast<uint64_t>(b - e - 1) / mag) + 1 : 0;
    }
    begin[a] = b;
    step[a] = st;
  }
  const Shape is = row_major_strides(s);
  const int64_t inner = s.empty() ? kNoStep : step.back() * is.back();
  out[0] = remap(*x, os, [&](const std::vector<int64_t>& idx) {
    int64_t o = 0;
    for (size_t d = 0; d < idx.size(); ++d) o += (begin[d] + idx[d] * step[d]) * is[d];
    return o;
  }, inner);
  return kOk;
}

Err gather(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  const Value* ix = input(c, 1);
  if (!x || !ix) return "needs data and indices";
  const Shape& s = x->shape();
  const int64_t axis = norm_axis(c.node.attr_i("axis", 0), s.size());
  if (axis < 0 || axis >= static_cast<int64_t>(s.size())) return "axis out of range";
  std::vector<int64_t> indices = ints_of(*ix);
  // Negative indices count from the end. They are all resolved and checked before any data is
  // read, because the map below uses them without a test.
  for (int64_t& i : indices) {
    if (i < 0) i += s[axis];
    if (i < 0 || i >= s[axis]) return "index out of range";
  }
  // The gathered axis is replaced by the whole shape of the indices. Data (5,7) gathered on axis 0
  // with indices of shape (2,3) gives (2,3,7), and a scalar index removes the axis.
  Shape os(s.begin(), s.begin() + axis);
  os.insert(os.end(), ix->shape().begin(), ix->shape().end());
  os.insert(os.end(), s.begin() + axis + 1, s.end());
  if (auto e = check_out(os)) return e;
  const Shape is = row_major_strides(s);
  const size_t qr = ix->shape().size();
  const Shape qs = row_major_strides(ix->shape());
  // An output index has three parts: the axes before the gathered one, `qr` axes that pick an
  // entry of `indices`, and the axes after it, which sit qr - 1 places further on than in the
  // input. When such later axes exist the last one is contiguous, so the step is 1; otherwise the
  // map runs for each element.
  out[0] = remap(*x, os, [&](const std::vector<int64_t>& idx) {
    int64_t o = 0;
    for (int64_t d = 0; d < axis; ++d) o += idx[d] * is[d];
    int64_t q = 0;
    for (size_t d = 0; d < qr; ++d) q += idx[axis + d] * qs[d];
    o += indices[q] * is[axis];
    for (size_t d = axis + 1; d < s.size(); ++d) o += idx[d - 1 + qr] * is[d];
    return o;
  }, axis + 1 < static_cast<int64_t>(s.size()) ? 1 : kNoStep);
  return kOk;
}

Err shape_op(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const Shape& s = x->shape();
  const int64_t r = static_cast<int64_t>(s.size());
  // `start` and `end` choose a part of the shape and are cut to its range. Shape (2,3,4,5) with
  // start 1 and end -1 gives (3,4). An end before the start gives an empty list rather than an
  // error.
  int64_t b = std::clamp<int64_t>(norm_axis(c.node.attr_i("start", 0), s.size()), 0, r);
  int64_t e = c.node.attrs.contains("end") ? std::clamp<int64_t>(norm_axis(c.node.attr_i("end", r), s.size()), 0, r) : r;
  std::vector<int64_t> v(s.begin() + b, s.begin() + std::max(b, e));
  const int64_t n = static_cast<int64_t>(v.size());
  out[0] = Value::of_ints({n}, std::move(v));
  return kOk;
}

Err constant(const OpContext& c, std::vector<Value>& out) {
  const auto& a = c.node.attrs;
  // The forms are tried in this order and the first one present is used. The scalar forms give
  // rank 0 and the list forms rank 1.
  if (auto it = a.find("value"); it != a.end() && it->second.t) out[0] = *it->second.t;
  else if (auto f = a.find("value_float"); f != a.end() && f->second.f)
    out[0] = Value::of_floats(Tensor::from({}, {*f->second.f}));
  else if (auto fs = a.find("value_floats"); fs != a.end())
    out[0] = Value::of_floats(Tensor::from({static_cast<int64_t>(fs->second.floats.size())}, fs->second.floats));
  else if (auto i = a.find("value_int"); i != a.end() && i->second.i)
    out[0] = Value::of_ints({}, {*i->second.i});
  else if (auto is = a.find("value_ints"); is != a.end())
    out[0] = Value::of_ints({static_cast<int64_t>(is->second.ints.size())}, is->second.ints);
  else
    return "no value";
  return kOk;
}

Err constant_of_shape(const OpContext& c, std::vector<Value>& out) {
  const Value* s = input(c, 0);
  if (!s) return "missing input";
  const Shape shape = ints_of(*s);
  auto it = c.node.attrs.find("value");
  if (auto e = check_out(shape)) return e;
  // The type of `value` decides the type of the result. Without a usable value the result is float
  // zeros.
  if (it != c.node.attrs.end() && it->second.t && it->second.t->integer && !it->second.t->ints.empty()) {
    out[0] = Value::of_ints(shape, std::vector<int64_t>(element_count(shape), it->second.t->ints.at(0)));
    return kOk;
  }
  // An integer value with elements has returned above, so a value with a count above 0 holds
  // floats here and `f` can be read.
  const bool given = it != c.node.attrs.end() && it->second.t && it->second.t->count() > 0;
  const float v = given ? it->second.t->f.data()[0] : 0.0f;
  out[0] = Value::of_floats(Tensor::filled(shape, v));
  return kOk;
}

Err cast(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const int64_t to = c.node.attr_i("to", 1);
  // Values here are float or int64, so the floating types share one form and any other target
  // except bool is stored as int64. A float source is truncated and pinned by `to_int`.
  const bool to_float = to == 1 || to == 10 || to == 11;  // float, float16, double
  if (to_float) {
    out[0] = x->integer ? Value::of_floats(Tensor::from(x->shape(), floats_of(*x))) : *x;
    return kOk;
  }
  if (to == 9) {  // bool
    std::vector<int64_t> v;
    // Anything but zero becomes 1. That includes NaN, which compares unequal to 0.
    for (float f : floats_of(*x)) v.push_back(f != 0.0f ? 1 : 0);
    out[0] = Value::of_ints(x->shape(), std::move(v));
    return kOk;
  }
  out[0] = Value::of_ints(x->shape(), ints_of(*x));
  return kOk;
}

Err clip_op(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  float lo = -std::numeric_limits<float>::infinity(), hi = std::numeric_limits<float>::infinity();
  // The bounds moved from attributes to inputs with operator set 11. A bound that is missing stays
  // infinite and does not limit that side.
  if (c.opset < 11) {
    lo = c.node.attr_f("min", lo);
    hi = c.node.attr_f("max", hi);
  } else {
    const Value* lv = input(c, 1);
    const Value* hv = input(c, 2);
    if ((lv && lv->count() < 1) || (hv && hv->count() < 1)) return "an empty bound";
    if (lv) lo = floats_of(*lv)[0];
    if (hv) hi = floats_of(*hv)[0];
  }
  Tensor y = c.in[0]->f;
  for_chunks(c.pool, y.size(), [&](int64_t b, int64_t e) { clip(y.data() + b, e - b, lo, hi); });
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

Err split(const OpContext& c, std::vector<Value>& out) {
  const Value* x = input(c, 0);
  if (!x) return "missing input";
  const Shape& s = x->shape();
  const int64_t axis = norm_axis(c.node.attr_i("axis", 0), s.size());
  if (axis < 0 || axis >= static_cast<int64_t>(s.size())) return "axis out of range";
  std::vector<int64_t> parts;
  if (const Value* p = input(c, 1)) parts = ints_of(*p);
  else if (const auto* a = c.node.attr_ints("split"); a && !a->empty()) parts = *a;
  // `out` arrives already sized to the node's outputs, and that size is the number of parts.
  const int64_t n = static_cast<int64_t>(out.size());
  if (parts.empty()) {
    // Equal parts are rounded up and the last one takes what is left: an axis of 7 in 3 parts
    // gives 3, 3 and 1.
    const int64_t each = (s[axis] + n - 1) / n;
    for (int64_t i = 0; i < n; ++i) parts.push_back(std::min(each, s[axis] - each * i));
  }
  if (static_cast<int64_t>(parts.size()) != n) return "the split does not fit the outputs";
  int64_t covered = 0;
  for (int64_t p : parts) {
    // Compared with what remains of the axis, so the running sum cannot overflow however large a
    // size the node gives.
    if (p < 0 || p > s[axis] - covered) return "the split does not fit the axis";
    covered += p;
  }
  if (covered != s[axis]) return "the split does not cover the axis";
  const Shape is = row_major_strides(s);
  int64_t at = 0;
  for (int64_t k = 0; k < n; ++k) {
    Shape os = s;
    os[axis] = parts[k];
    const int64_t first = at;
    // The output index is shifted by the start of the part along the split axis alone. Neighbours
    // on the last axis stay neighbours in the input, so the step is 1 even when that is the axis
    // being split.
    out[k] = remap(*x, os, [&](const std::vector<int64_t>& idx) {
      int64_t o = 0;
      for (size_t d = 0; d < idx.size(); ++d) o += (static_cast<int64_t>(d) == axis ? idx[d] + first : idx[d]) * is[d];
      return o;
    }, 1);
    at += parts[k];
  }
  if (at != s[axis]) return "the split does not cover the axis";
  return kOk;
}

Err pad(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  const Tensor& x = c.in[0]->f;
  std::vector<int64_t> pads;
  float value = 0.0f;
  if (c.opset < 11) {
    if (const auto* p = c.node.attr_ints("pads")) pads = *p;
    value = c.node.attr_f("value", 0.0f);
  } else {
    if (!input(c, 1)) return "needs pads";
    pads = ints_of(*input(c, 1));
    if (const Value* v = input(c, 2); v && v->count() > 0) value = floats_of(*v)[0];
  }
  const size_t r = x.rank();
  // The list holds all the amounts before each axis, then all the amounts after, so axis d uses
  // entries d and d + r.
  if (pads.size() != 2 * r) return "pads do not fit the rank";
  const std::string mode = c.node.attr_s("mode", "constant");
  if (mode != "constant" && mode != "edge" && mode != "reflect") return "unknown mode " + mode;
  // Negative pads remove elements; no axis may end up shorter than empty.
  Shape os(r);
  for (size_t d = 0; d < r; ++d) {
    const int64_t lo = pads[d], hi = pads[d + r];
    if (lo < -kMaxTensorElements || lo > kMaxTensorElements || hi < -kMaxTensorElements || hi > kMaxTensorElements)
      return "pads outside the limits";
    // The limits on both amounts keep this sum from overflowing. An axis of 5 with pads -1 and -1
    // becomes 3 and reads elements 1 to 3.
    os[d] = x.dim(d) + lo + hi;
    if (os[d] < 0) return "pads remove more than the axis holds";
    if (mode != "constant" && x.dim(d) == 0 && os[d] > 0) return "nothing to pad an empty axis from";
  }
  if (auto e = check_out(os)) return e;
  // A scalar has nothing to pad, and `r - 1` below would wrap around for rank 0.
  if (r == 0) {
    out[0] = *c.in[0];
    return kOk;
  }
  // Filled with the constant in advance; the copy below leaves the padded positions alone, so they
  // keep this value.
  Tensor y = Tensor::filled(os, value);
  // Where output index o of an axis of length n reads from, or -1 for the
  // constant: one step for each mode, however far past the edge.
  const bool constant = mode == "constant", edge = mode == "edge";
  auto source = [constant, edge](int64_t o, int64_t pad_before, int64_t n) -> int64_t {
    int64_t k = o - pad_before;
    if (k >= 0 && k < n) return k;
    if (constant || n == 0) return -1;
    if (edge) return std::clamp<int64_t>(k, 0, n - 1);
    if (n == 1) return 0;
    // Reflection repeats every 2 (n - 1) steps.
    const int64_t period = 2 * (n - 1);
    // For n = 4 the period is 6 and the edge value is not repeated: position -1 becomes 5 and then
    // 1, position -2 becomes 4 and then 2. The remainder of a negative number can be negative in
    // C++, hence the correction after it.
    k %= period;
    if (k < 0) k += period;
    return k >= n ? period - k : k;
  };
  // The last axis is mapped once; each output row then finds its input row.
  const size_t last = r - 1;
  const int64_t width = os[last];
  std::vector<int64_t> col(static_cast<size_t>(width));
  for (int64_t j = 0; j < width; ++j) col[static_cast<size_t>(j)] = source(j, pads[last], x.dim(last));
  const Shape is = row_major_strides(x.shape());
  const int64_t rows = width > 0 ? y.size() / width : 0;
  std::vector<int64_t> idx(last, 0);
  for (int64_t row = 0; row < rows; ++row) {
    int64_t off = 0;
    bool inside = true;
    // Stops at the first outer axis whose index lies in constant padding. The whole output row
    // then keeps its fill value and no input row is read.
    for (size_t d = 0; d < last && inside; ++d) {
      const int64_t k = source(idx[d], pads[d], x.dim(d));
      if (k < 0) inside = false;
      else off += k * is[d];
    }
    if (inside) {
      float* dst = y.data() + row * width;
      const float* src = x.data() + off;
      for (int64_t j = 0; j < width; ++j)
        if (col[static_cast<size_t>(j)] >= 0) dst[j] = src[col[static_cast<size_t>(j)]];
    }
    for (size_t d = last; d-- > 0;) {
      if (++idx[d] < os[d]) break;
      idx[d] = 0;
    }
  }
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// ---- resize ------------------------------------------------------------

Err resize(const OpContext& c, std::vector<Value>& out) {
  if (auto e = need_float(input(c, 0))) return e;
  const Tensor& x = c.in[0]->f;
  if (x.rank() != 4) return "only 4-D inputs are supported";
  std::vector<float> scales;
  std::vector<int64_t> sizes;
  if (c.opset < 11) {
    if (const Value* s = input(c, 1)) scales = floats_of(*s);
  } else {
    if (const Value* s = input(c, 2); s && s->count() > 0) scales = floats_of(*s);
    if (const Value* s = input(c, 3); s && s->count() > 0) sizes = ints_of(*s);
  }
  Shape os = x.shape();
  // When both are given, sizes win over scales. The scales are then worked out again from the
  // sizes, because the coordinate formulas below divide by them.
  if (!sizes.empty()) {
    if (sizes.size() != 4) return "sizes do not fit the rank";
    for (int d = 0; d < 4; ++d) os[d] = sizes[d];
    scales.clear();
    for (int d = 0; d < 4; ++d) scales.push_back(static_cast<float>(os[d]) / static_cast<float>(x.dim(d)));
  } else {
    if (scales.size() != 4) return "needs scales or sizes";
    // The size is rounded down, so an axis of 5 scaled by 1.5 becomes 7, while the formulas keep
    // using the 1.5 itself and not 7 / 5.
    for (int d = 0; d < 4; ++d) os[d] = to_int(std::floor(static_cast<float>(x.dim(d)) * scales[d]));
  }
  if (os[0] != x.dim(0) || os[1] != x.dim(1)) return "only spatial axes may be resized";
  if (auto e = check_out(os)) return e;
  // Each output reads at least one input pixel, and the clamps below need an upper bound that is
  // not negative.
  if ((x.dim(2) == 0 && os[2] > 0) || (x.dim(3) == 0 && os[3] > 0)) return "nothing to resize an empty axis from";
  const std::string mode = c.node.attr_s("mode", "nearest");
  const std::string ctm = c.node.attr_s("coordinate_transformation_mode", c.opset < 11 ? "asymmetric" : "half_pixel");
  const std::string nearest = c.node.attr_s("nearest_mode", c.opset < 11 ? "floor" : "round_prefer_floor");
  if (mode != "nearest" && mode != "linear" && mode != "bilinear") return "unsupported mode " + mode;
  if (ctm != "half_pixel" && ctm != "asymmetric" && ctm != "align_corners" && ctm != "pytorch_half_pixel")
    return "unsupported coordinate mode " + ctm;
  // Maps an output position back to a fractional input position. Going from 4 to 8, position 3
  // reads from 1.25 with half_pixel, 1.5 with asymmetric and about 1.29 with align_corners. The
  // result may lie outside the input, and the callers clamp it.
  auto source = [&](int64_t o, int d) {
    const float in = static_cast<float>(x.dim(d)), outl = static_cast<float>(os[d]);
    const float scale = scales[d];
    const float of = static_cast<float>(o);
    if (ctm == "asymmetric") return of / scale;
    if (ctm == "align_corners") return outl == 1.0f ? 0.0f : of * (in - 1.0f) / (outl - 1.0f);
    if (ctm == "pytorch_half_pixel") return outl > 1.0f ? (of + 0.5f) / scale - 0.5f : 0.0f;
    return (of + 0.5f) / scale - 0.5f;
  };
  auto round_nearest = [&](float v) -> int64_t {
    if (nearest == "floor") return to_int(std::floor(v));
    if (nearest == "ceil") return to_int(std::ceil(v));
    const float f = std::floor(v);
    // Exact halves are settled by the mode: 2.5 goes to 3 with round_prefer_ceil and to 2
    // otherwise. `std::round` alone would take halves away from zero, so it handles just the other
    // values.
    if (v - f == 0.5f) return to_int(nearest == "round_prefer_ceil" ? f + 1.0f : f);
    return to_int(std::round(v));
  };
  const int64_t H = x.dim(2), W = x.dim(3), OH = os[2], OW = os[3];
  Tensor y = Tensor::uninitialized(os);
  const bool linear = mode != "nearest";
  // The positions depend on the row or the column alone, so they are worked out once and then read
  // by all threads. Nearest mode uses `y0` and `x0`; linear mode also needs the second neighbour
  // and the weight between the two.
  std::vector<int64_t> y0(OH), y1(OH), x0(OW), x1(OW);
  std::vector<float> fy(OH), fx(OW);
  for (int64_t o = 0; o < OH; ++o) {
    const float s = source(o, 2);
    if (linear) {
      const float cl = std::clamp(s, 0.0f, static_cast<float>(H - 1));
      y0[o] = to_int(std::floor(cl));
      // At the far edge both neighbours are the last pixel, so the blend returns that pixel and
      // reads nothing beyond it.
      y1[o] = std::min(y0[o] + 1, H - 1);
      fy[o] = cl - static_cast<float>(y0[o]);
    } else {
      y0[o] = std::clamp<int64_t>(round_nearest(s), 0, H - 1);
    }
  }
  for (int64_t o = 0; o < OW; ++o) {
    const float s = source(o, 3);
    if (linear) {
      const float cl = std::clamp(s, 0.0f, static_cast<float>(W - 1));
      x0[o] = to_int(std::floor(cl));
      x1[o] = std::min(x0[o] + 1, W - 1);
      fx[o] = cl - static_cast<float>(x0[o]);
    } else {
      x0[o] = std::clamp<int64_t>(round_nearest(s), 0, W - 1);
    }
  }
  parallel_for(c.pool, x.dim(0) * x.dim(1), [&](int64_t b, int64_t e) {
    for (int64_t nc = b; nc < e; ++nc) {
      const float* src = x.data() + nc * H * W;
      float* dst = y.data() + nc * OH * OW;
      if (!linear) {
        for (int64_t oy = 0; oy < OH; ++oy) {
          const float* in = src + y0[oy] * W;
          float* row = dst + oy * OW;
          // When enlarging, several output rows often come from one input row. The row above is
          // then already the answer and is copied instead of being looked up again.
          if (oy > 0 && y0[oy] == y0[oy - 1]) {
            std::copy(row - OW, row, row);
            continue;
          }
          for (int64_t ox = 0; ox < OW; ++ox) row[ox] = in[x0[ox]];
        }
        continue;
      }
      for (int64_t oy = 0; oy < OH; ++oy)
        for (int64_t ox = 0; ox < OW; ++ox) {
          const float a = src[y0[oy] * W + x0[ox]], bb = src[y0[oy] * W + x1[ox]];
          const float cc = src[y1[oy] * W + x0[ox]], d = src[y1[oy] * W + x1[ox]];
          // Blends along the row twice, then between the two rows. With values 0 and 10 above, 20
          // and 30 below, and weights of 0.5, top is 5, bottom is 25 and the result is 15.
          const float top = a + (bb - a) * fx[ox], bottom = cc + (d - cc) * fx[ox];
          dst[oy * OW + ox] = top + (bottom - top) * fy[oy];
        }
    }
  });
  out[0] = Value::of_floats(std::move(y));
  return kOk;
}

// Integer arithmetic on values from the file wraps (two's complement) rather
// than overflowing, and the quotients and powers that cannot be represented
// are pinned, as the shape arithmetic of a sound model never meets them.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }
// Dividing by 0 gives 0 instead of trapping. Dividing by -1 is done as a wrapping negation, since
// the smallest int64 has no positive counterpart and the plain division would overflow.
int64_t int_div(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return wrap(0 - static_cast<uint64_t>(a));
  return a / b;
}
int64_t int_pow(int64_t a, int64_t b) {
  const double p = std::pow(static_cast<double>(a), static_cast<double>(b));
  // The test is negated so that anything not strictly inside the range is pinned, infinities
  // included. For example, 0 to a negative power is infinite and gives the largest int64. The
  // bounds lie just inside the int64 range, so the cast below is defined.
  if (!(p > -9.2e18 && p < 9.2e18))
    return p > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(p);
}

}  // namespace

// Maps the ONNX operator name to its function. The transparent comparator allows a lookup by
// `string_view` without building a string. A new operator needs an entry here, and its function
// must check its inputs, shapes and work before it allocates, as the others do.
const std::map<std::string, OpFn, std::less<>>& operator_table() {
  // Never destroyed: a model may still load on a worker while the process exits.
  static const auto& table = *new const std::map<std::string, OpFn, std::less<>>{
      {"Add", binary([](float a, float b) { return a + b; },
                     [](int64_t a, int64_t b) { return wrap(uint64_t(a) + uint64_t(b)); })},
      {"Sub", binary([](float a, float b) { return a - b; },
                     [](int64_t a, int64_t b) { return wrap(uint64_t(a) - uint64_t(b)); })},
      {"Mul", binary([](float a, float b) { return a * b; },
                     [](int64_t a, int64_t b) { return wrap(uint64_t(a) * uint64_t(b)); })},
      {"Div", binary([](float a, float b) { return a / b; },
                     int_div)},
      {"Pow", binary([](float a, float b) { return b == 2.0f ? a * a : std::pow(a, b); },
                     int_pow)},
      {"Relu", unary([](const OpContext&, float* x, int64_t n) { relu(x, n); })},
      {"Sigmoid", unary([](const OpContext&, float* x, int64_t n) { sigmoid(x, n); })},
      {"Tanh", unary([](const OpContext&, float* x, int64_t n) { tanh_inplace(x, n); })},
      {"HardSigmoid", unary([](const OpContext& c, float* x, int64_t n) {
         // The attributes are read on each call, so on a large tensor once for each stretch of
         // work. The fallback values are the ONNX defaults.
         hard_sigmoid(x, n, c.node.attr_f("alpha", 0.2f), c.node.attr_f("beta", 0.5f));
       })},
      {"HardSwish", unary([](const OpContext&, float* x, int64_t n) { hard_swish(x, n); })},
      {"LeakyRelu", unary([](const OpContext& c, float* x, int64_t n) {
         const float a = c.node.attr_f("alpha", 0.01f);
         for (int64_t i = 0; i < n; ++i) x[i] = x[i] < 0.0f ? a * x[i] : x[i];
       })},
      {"Sqrt", pointwise([](float v) { return std::sqrt(v); })},
      {"Exp", pointwise([](float v) { return std::exp(v); })},
      {"Erf", pointwise([](float v) { return std::erf(v); })},
      {"Neg", pointwise([](float v) { return -v; })},
      {"Abs", pointwise([](float v) { return std::fabs(v); })},
      {"Reciprocal", pointwise([](float v) { return 1.0f / v; })},
      {"Floor", pointwise([](float v) { return std::floor(v); })},
      {"Identity", [](const OpContext& c, std::vector<Value>& out) -> Err {
         if (!input(c, 0)) return "missing input";
         out[0] = *c.in[0];
         return kOk;
       }},
      {"Clip", clip_op},
      {"Conv", conv},
      {"ConvTranspose", conv_transpose},
      {"BatchNormalization", batch_norm},
      {"MatMul", matmul},
      {"Gemm", gemm},
      {"Softmax", softmax},
      {"LayerNormalization", layer_norm},
      {"GlobalAveragePool", global_average_pool},
      {"AveragePool", [](const OpContext& c, std::vector<Value>& out) { return pool(c, out, false); }},
      {"MaxPool", [](const OpContext& c, std::vector<Value>& out) { return pool(c, out, true); }},
      {"ReduceMean", [](const OpContext& c, std::vector<Value>& out) { return reduce(c, out, Reduce::Mean); }},
      {"ReduceSum", [](const OpContext& c, std::vector<Value>& out) { return reduce(c, out, Reduce::Sum); }},
      {"ReduceMax", [](const OpContext& c, std::vector<Value>& out) { return reduce(c, out, Reduce::Max); }},
      {"Reshape", reshape},
      {"Flatten", flatten},
      {"Squeeze", squeeze},
      {"Unsqueeze", unsqueeze},
      {"Transpose", transpose},
      {"Concat", concat},
      {"Slice", slice},
      {"Gather", gather},
      {"Shape", shape_op},
      {"Constant", constant},
      {"ConstantOfShape", constant_of_shape},
      {"Cast", cast},
      {"Split", split},
      {"Pad", pad},
      {"Resize", resize},
  };
  // Later calls return the same map. The language runs the initialisation once, even when several
  // threads make the first call together.
  return table;
}

}  // namespace zuvo::ml::onnx
