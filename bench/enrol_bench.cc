// bench-deps: zuvo_core OpenSSL::Crypto
// The client's side of one SCRAM login at 4,096 iterations (salted
// password, keys, proof and expected server signature) against OpenSSL's
// own PBKDF2-HMAC-SHA256 at the same count: the login should cost PBKDF2
// and little more.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "core/plugins/sync/enrolment/scram.h"

namespace {

const std::string kCredential(32, 'c');
const std::string kSalt(16, 's');
const zuvo::Bytes kBinding(32, 0x42);

void BM_ScramLogin4096(benchmark::State& state) {
  zuvo::ByteView credential(reinterpret_cast<const uint8_t*>(kCredential.data()), kCredential.size());
  zuvo::ByteView salt(reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size());
  for (auto _ : state) {
    auto block = zuvo::sync::scram_client_final(credential, salt, 4096, "00112233445566778899aabbccddeeff",
                                                "0123456789abcdef0123456789abcdef",
                                                "0123456789abcdef0123456789abcdefSERVER", kBinding);
    auto final_message = zuvo::sync::build_client_final("0123456789abcdef0123456789abcdefSERVER", kBinding,
                                                        block.client_proof());
    benchmark::DoNotOptimize(final_message);
  }
}
BENCHMARK(BM_ScramLogin4096);

void BM_OpenSslPbkdf2Baseline4096(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kCredential.data(), static_cast<int>(kCredential.size()),
                      reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()), 4096,
                      EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSslPbkdf2Baseline4096);

}  // namespace
