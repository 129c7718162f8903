// Seeded sampling of the next token: xoshiro256** (state filled by
// splitmix64 from the seed), one uniform double in [0, 1) per draw from the
// top 53 bits, and the softmax of logits / temperature walked in order.
// Plain enough to replay step for step elsewhere.
//
//   ml::text::Sampler s(299792458, 0.7);
//   uint32_t next = s.sample(logits);
#pragma once

#include <cstdint>
#include <span>

namespace zuvo::ml::text {

class Xoshiro256 {
 public:
  explicit Xoshiro256(uint64_t seed);
  uint64_t next();
  double uniform();  // [0, 1)

 private:
  uint64_t s_[4];
};

class Sampler {
 public:
  Sampler(uint64_t seed, double temperature) : rng_(seed), temperature_(temperature) {}
  // Index drawn from softmax(logits / temperature). Logits that are not
  // finite get no weight; when no logit is finite the answer is 0.
  uint32_t sample(std::span<const float> logits);

 private:
  Xoshiro256 rng_;
  double temperature_;
};

}  // namespace zuvo::ml::text
