// bench-deps: zuvo_protocol
// Our Argon2id wrapper against the Debian `argon2` command, both at the
// creation parameters: 256 MiB, 3 passes, 2 lanes, 32-byte output. The
// command's time includes starting the process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/kdf.h"

namespace {

const zuvo::KdfParams kCreation{262144, 3, 2, 0x13};
const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "0123456789abcdef";  // 16 bytes, as the domain salt

void BM_Argon2idWrapper256MiB(benchmark::State& state) {
  std::array<uint8_t, 16> salt{};
  for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(kSalt[i]);
  zuvo::ByteView password(reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size());
  for (auto _ : state) {
    auto key = zuvo::argon2id_derive(password, salt, kCreation);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key->data());
  }
}
BENCHMARK(BM_Argon2idWrapper256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Argon2Command256MiB(benchmark::State& state) {
  // -k takes KiB; -r prints the raw hash.
  const std::string cmd = "printf '%s' '" + kPassword + "' | argon2 " + kSalt +
                          " -id -t 3 -k 262144 -p 2 -l 32 -r";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot start argon2");
      break;
    }
    char out[128] = {0};
    size_t n = fread(out, 1, sizeof out - 1, p);
    if (pclose(p) != 0 || n < 64) {
      state.SkipWithError("argon2 command failed (is the argon2 package installed?)");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2Command256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
