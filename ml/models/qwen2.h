// The Qwen2 decoder over a GGUF file's weights, kept in their stored types:
// token embedding, blocks of RMS norm, grouped-query attention with biases
// and rotary positions (halves rotated), a SwiGLU feed-forward, the final
// norm and the output projection ("output.weight", or the embedding again
// when the file has none). The attention cache holds up to context_length
// positions.
//
//   auto model = ml::qwen2::Qwen2Model::from_gguf(file, &pool);
//   auto logits = model->forward(prompt_ids, 0);   // restarts the cache
//   logits = model->forward({next}, prompt_ids.size());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/quant/quant.h"
#include "ml/result.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::qwen2 {

struct Qwen2Config {
  int64_t n_embd = 0, n_head = 0, n_head_kv = 0, n_layer = 0, n_ff = 0, n_vocab = 0, context_length = 0;
  int64_t head_dim = 0;
  float rms_eps = 1e-6f;
  float rope_base = 10000.0f;
};

class Qwen2Model {
 public:
  // Fails (a text naming what) for another architecture, a missing key or
  // tensor, a shape that does not fit, or a stored type not kept.
  static Result<Qwen2Model> from_gguf(const gguf::File& file, ThreadPool* pool);

  const Qwen2Config& config() const { return cfg_; }
  // Runs `tokens` at positions pos.. and answers the last one's logits. The
  // cache keeps positions below pos (0 starts afresh); past context_length,
  // or pos beyond what is cached, fails.
  Result<std::vector<float>> forward(std::span<const uint32_t> tokens, int64_t pos);

 private:
  struct Layer {
    std::vector<float> attn_norm, ffn_norm, bq, bk, bv;
    quant::QuantTensor wq, wk, wv, wo, gate, up, down;
  };
  struct Product {
    const quant::QuantTensor* w;
    float* y;
  };
  void matvec(const quant::QuantTensor& w, const float* x, float* y) const;
  // y = w x for each product, all over the same x (so the same width).
  void matvecs(std::span<const Product> products, const float* x) const;
  // y = silu(gate x) * (up x) of one token.
  void gated(const Layer& L, const float* x, float* y) const;
  // y[n][rows] = x[n][cols] w^T
  void matmul(const quant::QuantTensor& w, const float* x, int64_t n, float* y);
  void run(std::span<const uint32_t> tokens, int64_t pos, float* logits_out);

  Qwen2Config cfg_;
  quant::QuantTensor embd_, output_;
  bool tied_ = false;
  std::vector<float> output_norm_;
  std::vector<Layer> layers_;
  // Per layer, [pos][kv head * head_dim], grown to the positions reached.
  std::vector<std::vector<float>> k_cache_, v_cache_;
  int64_t cached_ = 0;
  ThreadPool* pool_ = nullptr;
  mutable quant::PreparedInput input_;  // matvecs' x, kept to reuse its buffers
};

}  // namespace zuvo::ml::qwen2
