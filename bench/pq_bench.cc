// bench-deps: zuvo_protocol
// Costs of the post-quantum primitives: ML-KEM-768, ML-DSA-65 and the person-key operations.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "protocol/hybrid_signature.h"
#include "protocol/ml_dsa.h"
#include "protocol/ml_kem.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

template <size_t N>
std::array<uint8_t, N> filled(uint8_t seed) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(seed + 31 * i);
  return out;
}

void BM_MlKem768Keygen(benchmark::State& state) {
  auto seed = filled<kMlKemSeedSize>(1);
  for (auto _ : state) {
    auto kp = ml_kem_768_keygen(seed);
    benchmark::DoNotOptimize(kp.encapsulation_key);
    seed[0]++;
  }
}
BENCHMARK(BM_MlKem768Keygen);

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto kp = ml_kem_768_keygen(filled<kMlKemSeedSize>(2));
  auto m = filled<kMlKemMessageSize>(3);
  for (auto _ : state) {
    auto enc = ml_kem_768_encaps(kp.encapsulation_key, m);
    benchmark::DoNotOptimize(enc);
    m[0]++;
  }
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = ml_kem_768_keygen(filled<kMlKemSeedSize>(4));
  const auto enc = ml_kem_768_encaps(kp.encapsulation_key, filled<kMlKemMessageSize>(5));
  for (auto _ : state) {
    auto k = ml_kem_768_decaps(kp.decapsulation_key.span(), enc->ciphertext);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MlKem768Decaps);

void BM_MlDsa65Keygen(benchmark::State& state) {
  auto seed = filled<kMlDsaSeedSize>(6);
  for (auto _ : state) {
    auto kp = ml_dsa_65_keygen(seed);
    benchmark::DoNotOptimize(kp.public_key);
    seed[0]++;
  }
}
BENCHMARK(BM_MlDsa65Keygen);

void BM_MlDsa65SignHedged(benchmark::State& state) {
  const auto kp = ml_dsa_65_keygen(filled<kMlDsaSeedSize>(7));
  const auto msg = filled<256>(8);
  for (auto _ : state) {
    auto sig = ml_dsa_65_sign_hedged(kp.secret_key.span(), msg);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_MlDsa65SignHedged);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto kp = ml_dsa_65_keygen(filled<kMlDsaSeedSize>(9));
  const auto msg = filled<256>(10);
  const auto sig = ml_dsa_65_sign_deterministic(kp.secret_key.span(), msg);
  for (auto _ : state) benchmark::DoNotOptimize(ml_dsa_65_verify(kp.public_key, msg, *sig));
}
BENCHMARK(BM_MlDsa65Verify);

PersonKeypair bench_person(uint8_t tag) {
  return person_keypair_from_seed(filled<64>(tag), filled<32>(tag + 1), filled<32>(tag + 2));
}

void BM_PersonKeypairFromSeed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_person(11));
}
BENCHMARK(BM_PersonKeypairFromSeed);

void BM_PersonWrapItemsKey(benchmark::State& state) {
  const PersonPublicKeys recipient = bench_person(12).public_keys();
  const auto key = filled<32>(13);
  AccountHash hash;
  for (auto _ : state) benchmark::DoNotOptimize(wrap_items_key_for_person(recipient, key, hash));
}
BENCHMARK(BM_PersonWrapItemsKey);

void BM_PersonOpenItemsKey(benchmark::State& state) {
  const PersonKeypair recipient = bench_person(14);
  AccountHash hash;
  const auto wrap = wrap_items_key_for_person(recipient.public_keys(), filled<32>(15), hash);
  const auto aad = person_wrap_items_key_aad(recipient.fingerprint(), hash);
  for (auto _ : state) benchmark::DoNotOptimize(open_from_person(recipient, *wrap, aad));
}
BENCHMARK(BM_PersonOpenItemsKey);

void BM_VerifyPersonSignature(benchmark::State& state) {
  const PersonKeypair kp = bench_person(16);
  const PersonPublicKeys keys = kp.public_keys();
  const auto msg = filled<200>(17);
  const auto s = sign_as_person(kp, msg);
  HybridSignature sig;
  sig.ed25519 = s->ed25519;
  sig.ml_dsa = s->ml_dsa;
  for (auto _ : state) benchmark::DoNotOptimize(verify_person_signature(keys, msg, sig));
}
BENCHMARK(BM_VerifyPersonSignature);

}  // namespace
}  // namespace zuvo
