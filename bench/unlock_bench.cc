// bench-deps: zuvo_core
// Unlock cost against the Debian `argon2` command at the same Argon2id
// parameters: an unlock should cost one Argon2id derivation plus little
// (parsing, two AEAD opens, the slot install and the post-unlock pipeline).
// The command's figure includes starting a process.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hooks.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/events.h"
#include "core/session/ids.h"
#include "tests/core/unlock/vault_writer.h"

namespace fs = std::filesystem;
using namespace zuvo;

namespace {

// Sets a whole vault unlock beside the bare Argon2id derivation, done once in this process and
// once by the command. All three take their cost from params_of and their rows from Params, so
// rows with equal memory and passes compare directly. BM_Unlock writes a vault under a temporary
// base, points both the session state and BenchPaths at that base, then unlocks and locks in turn.
class BenchPaths final : public VaultPathProvider {
 public:
  explicit BenchPaths(fs::path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}

 private:
  fs::path base_;
};

template <typename T>
T run(asio::awaitable<T> aw) {
  // A new context for each call needs no restart, and get() rethrows whatever the coroutine threw.
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}
void run(asio::awaitable<void> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  fut.get();
}

// Two lanes, as vault creation writes them; 256 MiB and 3 passes is its whole set.
KdfParams params_of(const benchmark::State& st) {
  return KdfParams{uint32_t(st.range(0)), uint32_t(st.range(1)), 2, 0x13};
}

void BM_Unlock(benchmark::State& st) {
  vault_unlock::set_event_sink([](const vault_unlock::Event&) {});
  // The process id keeps benchmark runs going on at the same time out of each other's directories.
  fs::path base = fs::temp_directory_path() / ("zuvo-unlock-bench-" + std::to_string(::getpid()));
  fs::remove_all(base);
  VaultId id = *parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
  fs::path root = base / "vaults" / fmt_vault_id(id);
  fs::create_directories(root);
  auto v = unlock_test::write_vault(st.range(2) ? unlock_test::Gen::ZUV6 : unlock_test::Gen::ZUV5, "bench password",
                                    params_of(st));
  std::ofstream(root / "vault.meta", std::ios::binary).write(reinterpret_cast<const char*>(v.meta.data()),
                                                             std::streamsize(v.meta.size()));
  VaultRuntimeState state;
  state.staging.set_application_dir(base);
  BenchPaths paths(base);
  LocalVaultIo io;
  auto hooks = std::make_shared<NoopHooks>();
  UnlockContext ctx{state, hooks, paths, io, default_unlock_services(), {}};
  for (auto _ : st) {
    auto r = run(unlock(ctx, fmt_vault_id(id), SecretBytes(std::string_view("bench password"))));
    if (!r) st.SkipWithError("unlock failed");
    // The lock is left out of the timing, but it has to run so that the next unlock starts from a
    // locked session.
    st.PauseTiming();
    run(lock(ctx));
    st.ResumeTiming();
  }
  fs::remove_all(base);
  vault_unlock::set_event_sink(nullptr);
}

void BM_Argon2idLibrary(benchmark::State& st) {
  KdfParams p = params_of(st);
  std::array<uint8_t, 16> salt{};
  std::string pw = "bench password";
  for (auto _ : st) {
    auto k = argon2id_derive(ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), salt, p);
    benchmark::DoNotOptimize(k);
  }
}

void BM_Argon2Command(benchmark::State& st) {
  KdfParams p = params_of(st);
  // printf adds no newline, which would otherwise become part of the password. The -k option takes
  // KiB, the unit of memory_kib.
  std::string cmd = "printf 'bench password' | argon2 saltsaltsaltsalt -id -t " + std::to_string(p.iterations) +
                    " -k " + std::to_string(p.memory_kib) + " -p " + std::to_string(p.lanes) + " -l 32 -r";
  for (auto _ : st) {
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) {
      st.SkipWithError("argon2 command not available");
      break;
    }
    char buf[128];
    // Reads the output to its end, so the command is not cut off while writing.
    while (std::fgets(buf, sizeof buf, f)) {
    }
    // popen starts a shell, which succeeds even where argon2 is absent. That case shows up here,
    // as the non-zero status of the pipeline's last command.
    if (::pclose(f) != 0) {
      st.SkipWithError("argon2 command failed (is the Debian package argon2 installed?)");
      break;
    }
  }
}

// memory KiB, passes, (unlock only) extended generation
void Params(benchmark::internal::Benchmark* b) {
  for (auto [m, t] : {std::pair{8192, 1}, std::pair{65536, 2}, std::pair{262144, 3}}) b->Args({m, t, 0});
  // Only BM_Unlock reads the third argument, where 1 selects ZUV6. The other two benchmarks simply
  // repeat their 64 MiB, 2-pass row.
  b->Args({65536, 2, 1});
  // The command does its work in a child process, which this process's own CPU time would miss.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Unlock)->Apply(Params);
BENCHMARK(BM_Argon2idLibrary)->Apply(Params);
BENCHMARK(BM_Argon2Command)->Apply(Params);
