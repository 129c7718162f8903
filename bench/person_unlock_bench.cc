// bench-deps: zuvo_core
// The person-phrase unlock end to end (normalisation, the sealed key pair
// opened and the pair derived again, the session installed, the record
// refreshed) against the Debian `argon2` command at the same parameters:
// 256 MiB, 3 passes, 2 lanes. The counter "per_argon2" is the unlock's time
// over one run of the command (which includes starting its process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/plugins/sync/person/person_account.h"

namespace {

namespace fs = std::filesystem;

// Twelve words: the command-line tool refuses longer passwords, and the cost
// does not depend on the length.
const std::string kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return f.get();
}

class DirProvider final : public zuvo::VaultPathProvider {
 public:
  explicit DirProvider(zuvo::Path d) : dir(std::move(d)) {}
  std::optional<zuvo::Path> base_dir() const override { return dir; }
  std::optional<zuvo::Path> account_dir() const override { return dir; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  zuvo::Path dir;
};

double argon2_command_seconds() {
  const std::string cmd = "printf '%s' '" + kPhrase + "' | argon2 0123456789abcdef -id -t 3 -k 262144 -p 2 -l 32 -r";
  auto start = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char out[128] = {0};
  size_t n = fread(out, 1, sizeof out - 1, p);
  if (pclose(p) != 0 || n < 64) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PersonPhraseUnlock(benchmark::State& state) {
  char tmpl[] = "/tmp/zuvo-person-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  DirProvider paths(dir);
  zuvo::VaultRuntimeState runtime;
  zuvo::sync::PersonContext ctx{paths, zuvo::local_vault_io(), runtime};
  if (!run(zuvo::sync::setup_person(ctx, zuvo::SecretBytes(std::string_view(kPhrase))))) {
    state.SkipWithError("setup failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(zuvo::sync::unlock_person(ctx, zuvo::SecretBytes(std::string_view(kPhrase))));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError("unlock failed");
  }
  double command = argon2_command_seconds();
  if (command > 0) state.counters["per_argon2"] = total / double(state.iterations()) / command;
  fs::remove_all(dir);
}
BENCHMARK(BM_PersonPhraseUnlock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Argon2CommandPersonCost(benchmark::State& state) {
  for (auto _ : state) {
    if (argon2_command_seconds() < 0) {
      state.SkipWithError("argon2 command failed (is the argon2 package installed?)");
      break;
    }
  }
}
BENCHMARK(BM_Argon2CommandPersonCost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
