// Scaled dot-product attention of several heads, the one kernel both models
// run: each query row of each head scores the keys (times 1/sqrt(head_dim)),
// a softmax of the scores weighs the values. Query head h reads key and value
// head h / (heads / kv_heads) (grouped-query attention; Whisper has as many of
// each). Causal: query i stands at position first + i and sees keys up to it.
//
// The products are taken one of two ways, which round differently and so
// stay apart: `KeyByKey` scores a key at a time and adds the weighted values
// a key at a time (Qwen2's step over its cache), `Matrix` takes a head's
// scores and weighted sums as two matrix products (Whisper's window).
//
//   ml::attention({.queries = n, .keys = pos + n, .heads = 14, .kv_heads = 2, .head_dim = 64,
//                  .q_stride = d, .kv_stride = kv, .causal = true, .first = pos},
//                 ml::AttentionProducts::KeyByKey, q, k, v, out, pool);
#pragma once

#include <cstdint>

namespace zuvo::ml {

class ThreadPool;

enum class AttentionProducts : uint8_t { KeyByKey, Matrix };

struct AttentionShape {
  int64_t queries = 0;  // rows of q and of out
  int64_t keys = 0;     // rows of k and of v
  int64_t heads = 0, kv_heads = 0, head_dim = 0;
  int64_t q_stride = 0;   // floats from one row of q (and of out) to the next
  int64_t kv_stride = 0;  // the same for k and v
  bool causal = false;
  int64_t first = 0;
};

// out[i][h * head_dim + j] for each query i and head h. The heads split over
// `pool` (null: this thread), each head's arithmetic the same either way.
void attention(const AttentionShape& shape, AttentionProducts products, const float* q, const float* k,
               const float* v, float* out, ThreadPool* pool);

}  // namespace zuvo::ml
