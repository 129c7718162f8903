// bench-deps: zuvo_protocol
// Costs of the post-quantum primitives: ML-KEM-768, ML-DSA-65 and the person-key operations;
// and Ed25519 verification (with its libsodium fast path, and the exact rules alone) beside
// libsodium's verifier in the same rounds.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "protocol/ed25519.h"

#include "protocol/hybrid_signature.h"
#include "protocol/ml_dsa.h"
#include "protocol/ml_kem.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

// Builds fixed keys, messages and signatures from filled(), whose byte i is seed + 31 * i modulo
// 256, and times one primitive per benchmark. Keys and signatures that a benchmark only consumes
// are made before its loop, outside the measured time. ML-KEM and ML-DSA key generation and
// encapsulation change one input byte per iteration. The last benchmark keeps its own clock for
// three verifiers and reports their medians as counters.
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
    // The byte wraps from 255 to 0, so the seeds repeat after 256 iterations.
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
    // Another message under the same recipient key each time.
    m[0]++;
  }
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = ml_kem_768_keygen(filled<kMlKemSeedSize>(4));
  // The ciphertext has to be made for kp's own key. ML-KEM does not report a mismatch but returns
  // a different secret, so the loop would not notice one.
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
    // Hedged signing mixes in fresh randomness, and ML-DSA retries until a candidate passes its
    // bounds, so the time varies between calls although key and message stay the same.
    auto sig = ml_dsa_65_sign_hedged(kp.secret_key.span(), msg);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_MlDsa65SignHedged);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto kp = ml_dsa_65_keygen(filled<kMlDsaSeedSize>(9));
  const auto msg = filled<256>(10);
  // The deterministic variant yields the same signature in every run, so each run verifies the
  // same bytes.
  const auto sig = ml_dsa_65_sign_deterministic(kp.secret_key.span(), msg);
  for (auto _ : state) benchmark::DoNotOptimize(ml_dsa_65_verify(kp.public_key, msg, *sig));
}
BENCHMARK(BM_MlDsa65Verify);

// The three seeds start at tag, tag + 1 and tag + 2: for 11, the 64-byte one begins with 11 and
// the two 32-byte ones with 12 and 13.
PersonKeypair bench_person(uint8_t tag) {
  return person_keypair_from_seed(filled<64>(tag), filled<32>(tag + 1), filled<32>(tag + 2));
}

void BM_PersonKeypairFromSeed(benchmark::State& state) {
  // Filling the 128 bytes of seeds is part of the measured time here.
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
  // Made from the same fingerprint and hash as the wrap above, and before the loop, so that only
  // the opening is timed.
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

void BM_Ed25519VerifyVsLibsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto seed = filled<32>(18);
  std::array<uint8_t, 32> pk;
  uint8_t sk[64];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  const auto msg = filled<200>(19);
  std::array<uint8_t, 64> sig;
  // No length is asked for, since a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
  std::vector<double> ours, rules, theirs;
  auto time = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  // The three verifiers take turns on one signature, so a change in clock speed or load falls on
  // all of them. The benchmark's own time column covers all three together; the counters hold the
  // separate figures.
  for (auto _ : state) {
    theirs.push_back(time([&] {
      benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()));
    }));
    ours.push_back(time([&] { benchmark::DoNotOptimize(ed25519_verify(pk, msg, sig)); }));
    rules.push_back(time([&] { benchmark::DoNotOptimize(detail::ed25519_verify_rules(pk, msg, sig)); }));
  }
  // Works on a copy, so the samples keep their order. With 2000 samples it picks index 1000, the
  // upper of the two middle ones, and a few interrupted calls hardly move it.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["verify_us"] = median(ours);
  state.counters["rules_alone_us"] = median(rules);
  state.counters["libsodium_us"] = median(theirs);
  // Above 1 means slower than libsodium: medians of 60 and 50 microseconds give 1.2.
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["rules_alone_ratio"] = median(rules) / median(theirs);
}
BENCHMARK(BM_Ed25519VerifyVsLibsodium)->Iterations(2000);

}  // namespace
}  // namespace zuvo
