// bench-deps: zuvo_protocol
// Seal and open of a 1 MiB record with the committing primitive against raw
// libsodium XChaCha20-Poly1305 on the same bytes. The ratio of the two
// times is the cost of the key commitment (expected to be small). A 3 KB
// note text, sealed and opened while the user waits, is measured the same
// way.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "protocol/aead.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr size_t kSize = 1 << 20;
const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<uint8_t, 24> kNonce = {};
const zuvo::Bytes kAad(42, 0x61);

void BM_CommittingSealOpen1MiB(benchmark::State& state) {
  zuvo::Bytes plain(kSize, 0x5a);
  for (auto _ : state) {
    auto sealed = zuvo::aead_seal(kKey, kNonce, plain, kAad);
    auto opened = zuvo::aead_open(kKey, kNonce, *sealed, kAad);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_CommittingSealOpen1MiB)->Unit(benchmark::kMicrosecond);

void BM_LibsodiumXChaChaSealOpen1MiB(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  zuvo::Bytes plain(kSize, 0x5a);
  for (auto _ : state) {
    zuvo::Bytes sealed(kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data(),
                                               plain.size(), kAad.data(), kAad.size(), nullptr,
                                               kNonce.data(), kKey.data());
    zuvo::Bytes opened(kSize);
    unsigned long long opened_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr,
                                                   sealed.data(), sealed_len, kAad.data(),
                                                   kAad.size(), kNonce.data(), kKey.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_LibsodiumXChaChaSealOpen1MiB)->Unit(benchmark::kMicrosecond);

// The envelope around it: seal_blob and open_blob of the same record.
void BM_BlobSealOpen1MiB(benchmark::State& state) {
  zuvo::Bytes plain(kSize, 0x5a);
  const std::array<uint8_t, 16> vault = {};
  const zuvo::BlobRecordKind kind{"ZUM1", "ZUM5", 1, "chats-catalog", kSize};
  for (auto _ : state) {
    auto blob = zuvo::seal_blob(zuvo::BlobForm::V2, kind, kKey, vault, plain);
    auto opened = zuvo::open_blob(zuvo::BlobForm::V2, kind, kKey, vault, *blob);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_BlobSealOpen1MiB)->Unit(benchmark::kMicrosecond);

// seal_blob + open_blob and raw libsodium seal + open, in turn on the same
// record; the counter is the blob path's throughput as a share of
// libsodium's (medians of the interleaved rounds).
void BM_BlobSealOpenVsLibsodium1MiB(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  zuvo::Bytes plain(kSize, 0x5a);
  const std::array<uint8_t, 16> vault = {};
  const zuvo::BlobRecordKind kind{"ZUM1", "ZUM5", 1, "chats-catalog", kSize};
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      zuvo::Bytes sealed(kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
      unsigned long long sealed_len = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data(), plain.size(), kAad.data(),
                                                 kAad.size(), nullptr, kNonce.data(), kKey.data());
      zuvo::Bytes opened(kSize);
      unsigned long long opened_len = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr, sealed.data(), sealed_len,
                                                     kAad.data(), kAad.size(), kNonce.data(), kKey.data()) != 0)
        state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened.data());
    }
    auto t1 = std::chrono::steady_clock::now();
    theirs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    t0 = std::chrono::steady_clock::now();
    {
      auto blob = zuvo::seal_blob(zuvo::BlobForm::V2, kind, kKey, vault, plain);
      auto opened = zuvo::open_blob(zuvo::BlobForm::V2, kind, kKey, vault, *blob);
      if (!opened) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened->data());
    }
    t1 = std::chrono::steady_clock::now();
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["blob_us"] = median(ours);
  state.counters["libsodium_us"] = median(theirs);
  state.counters["throughput_ratio"] = median(theirs) / median(ours);
}
BENCHMARK(BM_BlobSealOpenVsLibsodium1MiB)->Unit(benchmark::kMicrosecond)->Iterations(400);

// aead_seal and aead_open of a 3 KB note text against libsodium's
// crypto_aead_xchacha20poly1305_ietf_encrypt/decrypt on the same buffer, in
// turn. Each round times a batch of each call (one call is a couple of
// microseconds, close to the clock's own cost); the counters are medians per
// call, and the ratio is libsodium's seal + open time over ours.
void BM_CommittingSealOpenVsLibsodium3KB(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  constexpr size_t kNote = 3072;
  constexpr int kBatch = 32;
  zuvo::Bytes plain(kNote, 0x5a);
  zuvo::Bytes raw_sealed(kNote + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  zuvo::Bytes raw_opened(kNote);
  std::vector<double> our_seal, our_open, raw_seal, raw_open;
  using clock = std::chrono::steady_clock;
  auto per_call = [](clock::time_point t0, clock::time_point t1) {
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch;
  };
  for (auto _ : state) {
    auto t0 = clock::now();
    unsigned long long sealed_len = 0;
    for (int i = 0; i < kBatch; ++i)
      crypto_aead_xchacha20poly1305_ietf_encrypt(raw_sealed.data(), &sealed_len, plain.data(), plain.size(),
                                                 kAad.data(), kAad.size(), nullptr, kNonce.data(), kKey.data());
    auto t1 = clock::now();
    raw_seal.push_back(per_call(t0, t1));
    t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      unsigned long long opened_len = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(raw_opened.data(), &opened_len, nullptr, raw_sealed.data(),
                                                     sealed_len, kAad.data(), kAad.size(), kNonce.data(),
                                                     kKey.data()) != 0)
        state.SkipWithError("open failed");
      benchmark::DoNotOptimize(raw_opened.data());
    }
    t1 = clock::now();
    raw_open.push_back(per_call(t0, t1));

    zuvo::Result<zuvo::Bytes, zuvo::AeadError> sealed;
    t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      sealed = zuvo::aead_seal(kKey, kNonce, plain, kAad);
      benchmark::DoNotOptimize(sealed->data());
    }
    t1 = clock::now();
    our_seal.push_back(per_call(t0, t1));
    t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto opened = zuvo::aead_open(kKey, kNonce, *sealed, kAad);
      if (!opened) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened->data());
    }
    t1 = clock::now();
    our_open.push_back(per_call(t0, t1));
  }
  state.counters["seal_us"] = median(our_seal);
  state.counters["open_us"] = median(our_open);
  state.counters["libsodium_seal_us"] = median(raw_seal);
  state.counters["libsodium_open_us"] = median(raw_open);
  state.counters["throughput_ratio"] =
      (median(raw_seal) + median(raw_open)) / (median(our_seal) + median(our_open));
}
BENCHMARK(BM_CommittingSealOpenVsLibsodium3KB)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
