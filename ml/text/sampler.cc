/*
 * Draws a token index from logits with a seeded generator. The seed is spread over the four state
 * words, next() steps them, and uniform() turns a step into the double that sample() compares with
 * the running sum of weights.
 */
#include "ml/text/sampler.h"

#include <cmath>
#include <vector>

namespace zuvo::ml::text {
namespace {

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Xoshiro256::Xoshiro256(uint64_t seed) {
  for (auto& w : s_) w = splitmix64(seed);
}

uint64_t Xoshiro256::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Xoshiro256::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

uint32_t Sampler::sample(std::span<const float> logits) {
  double max = -INFINITY;
  for (float l : logits)
    if (std::isfinite(l) && l > max) max = l;
  // Drawn before the early return, so each call uses up one number and a replay stays in step.
  const double u = rng_.uniform();
  if (!std::isfinite(max)) return 0;
  std::vector<double> cum(logits.size());
  double total = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    // Subtracting max gives the largest logit weight 1, so exp does not overflow for a positive
    // temperature.
    if (std::isfinite(logits[i])) total += std::exp((static_cast<double>(logits[i]) - max) / temperature_);
    cum[i] = total;
  }
  const double target = u * total;
  for (size_t i = 0; i < cum.size(); ++i)
    if (cum[i] > target) return static_cast<uint32_t>(i);
  // Rounding left the target at the total: the last token with weight.
  for (size_t i = cum.size(); i-- > 0;)
    if (std::isfinite(logits[i])) return static_cast<uint32_t>(i);
  return 0;
}

}  // namespace zuvo::ml::text
