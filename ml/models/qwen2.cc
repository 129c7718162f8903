/*
 * Loads decoder weights from GGUF, refusing tensors whose shapes disagree with the metadata, then
 * runs tokens through them. forward checks the tokens and position, sizes the key and value caches
 * and calls run, which writes the new cache rows, attends over all rows up to them and adds each
 * sublayer's output back into x. A single token goes through matvecs and gated, which share the
 * scratch input_; several go through matmul's tiles. Because of that scratch and the caches, a
 * model can serve one forward call at a time.
 */
#include "ml/models/qwen2.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "ml/kernels.h"
#include "ml/models/attention.h"
#include "ml/sgemm.h"

namespace zuvo::ml::qwen2 {

using gguf::File;
using gguf::TensorInfo;
using quant::PreparedInput;
using quant::QuantTensor;
using quant::QuantType;

namespace {

Result<std::vector<float>> f32_vector(const File& f, const std::string& name, int64_t n) {
  const QuantTensor t = ML_TRY(gguf::read_quant_tensor(f, name));
  // Both tests are needed: a tensor of n rows of one value also has n values, but dequantize(0)
  // would fill just the first.
  if (t.rows * t.cols != n || t.rows != 1) return fail(ErrorKind::Malformed, "tensor " + name + " has the wrong shape");
  std::vector<float> v(static_cast<size_t>(n));
  t.dequantize(0, v.data());
  return v;
}

// cols is the stored row length, which is the input width of the product; rows is its output
// width.
Result<QuantTensor> matrix(const File& f, const std::string& name, int64_t cols, int64_t rows) {
  auto t = gguf::read_quant_tensor(f, name);
  if (!t) return t;
  if (t->cols != cols || t->rows != rows) return fail(ErrorKind::Malformed, "tensor " + name + " has the wrong shape");
  return t;
}

// A missing tensor or one without two dimensions gives -1, which the caller's <= 0 test catches.
// GGUF lists the row length first, so dims[1] is the row count.
int64_t rows_of(const File& f, const std::string& name) {
  const TensorInfo* t = f.tensor(name);
  if (!t || t->dims.size() != 2) return -1;
  return static_cast<int64_t>(t->dims[1]);
}

float silu(float x) { return x / (1.0f + std::exp(-x)); }

}  // namespace

Result<Qwen2Model> Qwen2Model::from_gguf(const gguf::File& f, ThreadPool* pool) {
  const auto arch = f.string("general.architecture");
  if (arch != "qwen2") return fail(ErrorKind::Unsupported, "architecture is " + arch.value_or("missing") + ", not qwen2");
  Qwen2Model m;
  m.pool_ = pool;
  Qwen2Config& c = m.cfg_;
  // Sizes must lie in 1 to 2^20: zero would break the divisions below, and the cap keeps a product
  // of two sizes within 2^40.
  auto need = [&](const char* key, int64_t& out) -> bool {
    auto v = f.u32(key);
    if (!v || *v == 0 || *v > (1u << 20)) return false;
    out = *v;
    return true;
  };
  if (!need("qwen2.embedding_length", c.n_embd)) return fail(ErrorKind::Malformed, "missing qwen2.embedding_length");
  if (!need("qwen2.attention.head_count", c.n_head)) return fail(ErrorKind::Malformed, "missing qwen2.attention.head_count");
  if (!need("qwen2.attention.head_count_kv", c.n_head_kv)) return fail(ErrorKind::Malformed, "missing qwen2.attention.head_count_kv");
  if (!need("qwen2.block_count", c.n_layer)) return fail(ErrorKind::Malformed, "missing qwen2.block_count");
  if (!need("qwen2.context_length", c.context_length)) return fail(ErrorKind::Malformed, "missing qwen2.context_length");
  const auto eps = f.f32("qwen2.attention.layer_norm_rms_epsilon");
  const auto base = f.f32("qwen2.rope.freq_base");
  if (!eps || !(*eps > 0)) return fail(ErrorKind::Malformed, "missing qwen2.attention.layer_norm_rms_epsilon");
  if (!base || !(*base > 0)) return fail(ErrorKind::Malformed, "missing qwen2.rope.freq_base");
  c.rms_eps = *eps;
  c.rope_base = *base;
  // head_dim must be even because the rotary step pairs value i with value i + head_dim / 2. A
  // width of 896 with 14 heads gives 64.
  if (c.n_embd % c.n_head != 0 || c.n_head % c.n_head_kv != 0 || (c.n_embd / c.n_head) % 2 != 0)
    return fail(ErrorKind::Malformed, "head counts do not divide the width");
  c.head_dim = c.n_embd / c.n_head;
  // The vocabulary and feed-forward sizes come from tensor shapes, not from metadata keys; the
  // matrices loaded below are then held to them.
  c.n_vocab = rows_of(f, "token_embd.weight");
  c.n_ff = rows_of(f, "blk.0.ffn_up.weight");
  if (c.n_vocab <= 0) return fail(ErrorKind::Malformed, "missing tensor token_embd.weight");
  if (c.n_ff <= 0) return fail(ErrorKind::Malformed, "missing tensor blk.0.ffn_up.weight");
  const int64_t kv = c.n_head_kv * c.head_dim;

  m.embd_ = ML_TRY(matrix(f, "token_embd.weight", c.n_embd, c.n_vocab));
  if (f.tensor("output.weight")) m.output_ = ML_TRY(matrix(f, "output.weight", c.n_embd, c.n_vocab));
  else m.tied_ = true;
  m.output_norm_ = ML_TRY(f32_vector(f, "output_norm.weight", c.n_embd));

  for (int64_t i = 0; i < c.n_layer; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    Layer L;
    // Both tables point into L, so L may be moved into layers_ only after both loops have filled
    // it.
    struct Vec {
      const char* name;
      std::vector<float>* out;
      int64_t n;
    } vecs[] = {{"attn_norm.weight", &L.attn_norm, c.n_embd}, {"ffn_norm.weight", &L.ffn_norm, c.n_embd},
                {"attn_q.bias", &L.bq, c.n_embd}, {"attn_k.bias", &L.bk, kv}, {"attn_v.bias", &L.bv, kv}};
    for (const Vec& v : vecs) *v.out = ML_TRY(f32_vector(f, p + v.name, v.n));
    struct Mat {
      const char* name;
      QuantTensor* out;
      int64_t cols, rows;
    } mats[] = {{"attn_q.weight", &L.wq, c.n_embd, c.n_embd}, {"attn_k.weight", &L.wk, c.n_embd, kv},
                {"attn_v.weight", &L.wv, c.n_embd, kv},       {"attn_output.weight", &L.wo, c.n_embd, c.n_embd},
                {"ffn_gate.weight", &L.gate, c.n_embd, c.n_ff}, {"ffn_up.weight", &L.up, c.n_embd, c.n_ff},
                {"ffn_down.weight", &L.down, c.n_ff, c.n_embd}};
    for (const Mat& w : mats) *w.out = ML_TRY(matrix(f, p + w.name, w.cols, w.rows));
    m.layers_.push_back(std::move(L));
  }
  return m;
}

void Qwen2Model::matvec(const QuantTensor& w, const float* x, float* y) const {
  const Product one[] = {{&w, y}};
  matvecs(one, x);
}

// Lays the rows of all products end to end as one range, so a chunk may straddle two matrices. The
// list must not be empty, since its first entry gives the width.
void Qwen2Model::matvecs(std::span<const Product> products, const float* x) const {
  // x is made ready once (sums for the K-quant minima, the order the
  // shift-widening kernels read): the products share it (so one width) and
  // one split over the pool, so a token's step wakes the workers once for them all.
  const int64_t cols = products[0].w->cols;
  int64_t total = 0;
  for (const Product& p : products) total += p.w->rows;
  PreparedInput& in = input_;
  prepare_input(x, cols, in);
  auto body = [&](int64_t begin, int64_t end) {
    int64_t base = 0;
    for (const Product& p : products) {
      const QuantTensor& w = *p.w;
      // Take products of 896, 128 and 128 rows and the chunk [880, 1040): it covers rows 880 to
      // 895 of the first, all of the second and rows 0 to 15 of the third. A product outside the
      // chunk gets r1 <= r0 and is skipped.
      const int64_t r0 = std::max<int64_t>(begin - base, 0), r1 = std::min(end - base, w.rows);
      for (int64_t r = r0; r < r1; ++r) p.y[r] = dot_row_prepared(w.type, w.row(r), in);
      base += w.rows;
    }
  };
  // About eight runs a thread, each of whole rows read front to back.
  const int64_t threads = pool_ ? static_cast<int64_t>(pool_->size()) : 1;
  // Below 65536 multiplications the work stays on the calling thread, where waking the workers
  // could cost more than it saves.
  ThreadPool* pool = total * cols >= (1 << 16) ? pool_ : nullptr;
  parallel_chunks(pool, total, std::max<int64_t>(16, total / (8 * threads)), body);
}

void Qwen2Model::gated(const Layer& L, const float* x, float* y) const {
  // Each thread takes both rows of an output, so the gate's activation
  // runs beside the products instead of after them on one thread.
  const int64_t cols = L.gate.cols;
  PreparedInput& in = input_;
  prepare_input(x, cols, in);
  const int64_t rows = L.gate.rows;
  const int64_t threads = pool_ ? static_cast<int64_t>(pool_->size()) : 1;
  ThreadPool* pool = rows * cols >= (1 << 16) ? pool_ : nullptr;
  parallel_chunks(pool, rows, std::max<int64_t>(16, rows / (8 * threads)), [&](int64_t r0, int64_t r1) {
    // One row index and one prepared x serve both matrices because from_gguf held gate and up to
    // the same shape.
    for (int64_t r = r0; r < r1; ++r)
      y[r] = silu(dot_row_prepared(L.gate.type, L.gate.row(r), in)) * dot_row_prepared(L.up.type, L.up.row(r), in);
  });
}

// y receives n rows of w.rows values. A single token takes the other path, which works on the
// stored rows without expanding them to floats.
void Qwen2Model::matmul(const QuantTensor& w, const float* x, int64_t n, float* y) {
  if (n == 1) {
    matvec(w, x, y);
    return;
  }
  // Several tokens: a tile of rows small enough to stay in a core's cache is
  // expanded and multiplied by every token in one product, so each stored
  // row is read and unpacked once a prompt and no whole weight is expanded.
  const int64_t tile = std::max<int64_t>(16, (int64_t{1} << 16) / w.cols / 16 * 16);
  // For 896 columns a tile is 64 rows: 65536 / 896 is 73, rounded down to a multiple of 16. Very
  // wide rows fall back to the floor of 16. The count rounds up because the last tile may be
  // short: 100 rows make 2 tiles.
  const int64_t tiles = (w.rows + tile - 1) / tile;
  auto body = [&](int64_t t0, int64_t t1) {
    // Each thread keeps its buffer between calls; the resize is needed because weights differ in
    // width and so in tile size.
    thread_local std::vector<float> rows;
    rows.resize(static_cast<size_t>(tile * w.cols));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t r0 = t * tile, r1 = std::min(w.rows, r0 + tile);
      for (int64_t r = r0; r < r1; ++r) dequantize_row_fast(w.type, w.row(r), rows.data() + (r - r0) * w.cols, w.cols);
      // Rows of the tile are columns of y, so each tile fills columns r0 to r1 of all n rows and
      // no two tiles write the same element.
      sgemm(false, true, n, r1 - r0, w.cols, 1.0f, x, w.cols, rows.data(), w.cols, 0.0f, y + r0, w.rows);
    }
  };
  parallel_chunks(pool_, tiles, 1, body);
}

// Relies on forward for its preconditions: at least one token, ids inside the vocabulary, and
// caches already sized to pos + n rows. A null logits_out stops after the caches are filled.
void Qwen2Model::run(std::span<const uint32_t> tokens, int64_t pos, float* logits_out) {
  const Qwen2Config& c = cfg_;
  const int64_t n = static_cast<int64_t>(tokens.size());
  const int64_t d = c.n_embd, hd = c.head_dim, kv = c.n_head_kv * hd;
  const size_t nd = static_cast<size_t>(n * d), nf = static_cast<size_t>(n * c.n_ff);
  // x carries the running sum through the layers. h is the copy each sublayer normalises, because
  // the norm works in place and would otherwise destroy that sum.
  std::vector<float> x(nd), h(nd), q(nd), att(nd), o(nd), g(nf), u(nf);
  for (int64_t i = 0; i < n; ++i) embd_.dequantize(tokens[static_cast<size_t>(i)], x.data() + i * d);

  // Rotation angles of each position, one per pair.
  const size_t half = static_cast<size_t>(hd / 2);
  std::vector<float> cosv(static_cast<size_t>(n) * half), sinv(static_cast<size_t>(n) * half);
  for (int64_t t = 0; t < n; ++t)
    for (int64_t i = 0; i < hd / 2; ++i) {
      // Pair i turns by position * base^(-2i / hd). With hd 64 and base 10000, pair 0 turns 1
      // radian a position and pair 16 turns 0.01. The position is absolute, so new rows agree with
      // those cached by earlier calls.
      const double theta = static_cast<double>(pos + t) *
                           std::pow(static_cast<double>(c.rope_base), -2.0 * static_cast<double>(i) / static_cast<double>(hd));
      cosv[static_cast<size_t>(t) * half + static_cast<size_t>(i)] = static_cast<float>(std::cos(theta));
      sinv[static_cast<size_t>(t) * half + static_cast<size_t>(i)] = static_cast<float>(std::sin(theta));
    }
  auto rope = [&](float* v, int64_t t) {
    const float* cs = cosv.data() + static_cast<size_t>(t) * half;
    const float* sn = sinv.data() + static_cast<size_t>(t) * half;
    for (int64_t i = 0; i < hd / 2; ++i) {
      // Both old values are saved first, since each new value needs both.
      const float a = v[i], b = v[i + hd / 2];
      v[i] = a * cs[i] - b * sn[i];
      v[i + hd / 2] = a * sn[i] + b * cs[i];
    }
  };

  for (size_t l = 0; l < layers_.size(); ++l) {
    const Layer& L = layers_[l];
    h = x;
    rms_norm_rows(h.data(), n, d, L.attn_norm.data(), c.rms_eps);
    // New keys and values are written straight into the cache from row pos on; rows before it stay
    // as earlier calls left them.
    float* kc = k_cache_[l].data() + pos * kv;
    float* vc = v_cache_[l].data() + pos * kv;
    if (n == 1) {
      const Product qkv[] = {{&L.wq, q.data()}, {&L.wk, kc}, {&L.wv, vc}};
      matvecs(qkv, h.data());
    } else {
      matmul(L.wq, h.data(), n, q.data());
      matmul(L.wk, h.data(), n, kc);
      matmul(L.wv, h.data(), n, vc);
    }
    for (int64_t t = 0; t < n; ++t) {
      // Biases and rotation go onto the cache rows once, before attention reads them, so older
      // rows must not be touched again. Only queries and keys are rotated; values carry no
      // position.
      add_into(q.data() + t * d, L.bq.data(), d);
      add_into(kc + t * kv, L.bk.data(), kv);
      add_into(vc + t * kv, L.bv.data(), kv);
      for (int64_t hh = 0; hh < c.n_head; ++hh) rope(q.data() + t * d + hh * hd, t);
      for (int64_t hh = 0; hh < c.n_head_kv; ++hh) rope(kc + t * kv + hh * hd, t);
    }

    // Heads are independent: each range of heads runs every token.
    const AttentionShape shape{.queries = n, .keys = pos + n, .heads = c.n_head, .kv_heads = c.n_head_kv,
                               .head_dim = hd, .q_stride = d, .kv_stride = kv, .causal = true, .first = pos};
    // For one token with 14 heads of 64, the pool comes in from 74 keys on (74 * 896 = 66304).
    ThreadPool* heads_pool = n * (pos + n) * c.n_head * hd >= (1 << 16) ? pool_ : nullptr;
    // The caches are passed from row 0, not from kc and vc, because the new queries also look back
    // at the earlier positions.
    attention(shape, AttentionProducts::KeyByKey, q.data(), k_cache_[l].data(), v_cache_[l].data(), att.data(),
              heads_pool);
    matmul(L.wo, att.data(), n, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(nd));

    h = x;
    rms_norm_rows(h.data(), n, d, L.ffn_norm.data(), c.rms_eps);
    if (n == 1) {
      gated(L, h.data(), g.data());
    } else {
      matmul(L.gate, h.data(), n, g.data());
      matmul(L.up, h.data(), n, u.data());
      parallel_chunks(pool_, static_cast<int64_t>(nf), 4096, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) g[static_cast<size_t>(i)] = silu(g[static_cast<size_t>(i)]) * u[static_cast<size_t>(i)];
      });
    }
    matmul(L.down, g.data(), n, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(nd));
  }
  if (!logits_out) return;
  // Just the last token's logits are wanted, so one row is normalised, in place, as x is not
  // needed afterwards.
  float* last = x.data() + (n - 1) * d;
  rms_norm_rows(last, 1, d, output_norm_.data(), c.rms_eps);
  matvec(tied_ ? embd_ : output_, last, logits_out);
}

Result<std::vector<float>> Qwen2Model::forward(std::span<const uint32_t> tokens, int64_t pos) {
  if (tokens.empty()) return fail(ErrorKind::Failed, "no tokens");
  // pos may step back to any cached position but not leave a gap of unfilled rows. These checks
  // come before the caches change, so a refused call leaves them as they were.
  if (pos < 0 || pos > cached_) return fail(ErrorKind::Failed, "position beyond the cache");
  if (static_cast<int64_t>(tokens.size()) > cfg_.context_length - pos)
    return fail(ErrorKind::Failed, "prompt and output exceed the context length");
  for (uint32_t t : tokens)
    if (t >= static_cast<uint64_t>(cfg_.n_vocab)) return fail(ErrorKind::Failed, "token id outside the vocabulary");
  const int64_t end = pos + static_cast<int64_t>(tokens.size());
  const size_t need = static_cast<size_t>(end * cfg_.n_head_kv * cfg_.head_dim);
  k_cache_.resize(layers_.size());
  v_cache_.resize(layers_.size());
  for (size_t l = 0; l < layers_.size(); ++l) {
    // resize keeps the rows below pos and drops those past the new end. After 10 cached positions,
    // one token at pos 4 leaves 5 rows and cached_ at 5.
    k_cache_[l].resize(need);
    v_cache_[l].resize(need);
  }
  std::vector<float> logits(static_cast<size_t>(cfg_.n_vocab));
  run(tokens, pos, logits.data());
  cached_ = end;
  return logits;
}

}  // namespace zuvo::ml::qwen2
