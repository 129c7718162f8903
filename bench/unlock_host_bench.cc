// bench-deps: zuvo_core GTest::gtest
// Unlock through the real host (zuvo_headless) of a vault holding 10,000
// "NC05" notes of about 400 words against an empty vault, both made with
// the creation parameters (Argon2id 256 MiB, 3 passes, 2 lanes). The answer
// to "unlock" comes after the post-unlock pipeline (search hydration
// included; the attachment-reference rebuild goes on after the answer). Each vault's first unlock builds its search
// index, which its lock persists, as in daily use; the unlocks timed come
// after. The two vaults alternate; "ratio" is the median unlock of the full
// vault over the median unlock of the empty one. With edits, every note's
// record holds 20 edits appended after its document, as in-place updates
// leave them. With a new process, each unlock is the first command of a
// zuvo_headless started for it (after one command that shows it is up), as
// when a person starts the program; otherwise one host unlocks and locks
// again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/vault_creation/keys.h"
#include "core/paths.h"
#include "core/session/ids.h"
#include "core/vault_registry.h"
#include "bench/note_corpus.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;
using Clock = std::chrono::steady_clock;
using headless_test::HeadlessProcess;

constexpr int kNotes = 10'000;

struct Vaults {
  fs::path root;
  std::string empty_id, full_id;
  explicit Vaults(int appended_edits) {
    std::string tmpl = (fs::temp_directory_path() / "zuvo-unlock-host-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    empty_id = vault_id_to_string(*new_uuid_v7());
    full_id = vault_id_to_string(*new_uuid_v7());
    const KdfParams kdf = vault_creation::kCreationKdf;
    headless_test::add_vault(root, empty_id, unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw", kdf, 1));
    auto full = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw", kdf, 7);
    bench::write_nc05_notes(headless_test::add_vault(root, full_id, full) / "notes", full.items_key.span(),
                            full.items_key_id.bytes, kNotes, appended_edits);
  }
  ~Vaults() { fs::remove_all(root); }
};

void BM_UnlockThroughHost(benchmark::State& state) {
  Vaults vaults(static_cast<int>(state.range(0)));
  const bool new_process = state.range(1) != 0;
  std::optional<HeadlessProcess> host;
  host.emplace(vaults.root);
  auto unlock = [&](const std::string& id) -> double {
    if (new_process) {
      host.reset();
      host.emplace(vaults.root);
      host->call("vault-unlock|lock");
    }
    const auto t0 = Clock::now();
    nlohmann::ordered_json r = host->call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}});
    const auto t1 = Clock::now();
    if (r.is_null() || r.contains("error")) return -1;
    host->call("vault-unlock|lock");
    return std::chrono::duration<double>(t1 - t0).count();
  };
  if (unlock(vaults.empty_id) < 0 || unlock(vaults.full_id) < 0) {
    state.SkipWithError("unlock failed");
    return;
  }
  std::vector<double> empty, full;
  for (auto _ : state) {
    const double e = unlock(vaults.empty_id), f = unlock(vaults.full_id);
    if (e < 0 || f < 0) {
      state.SkipWithError("unlock failed");
      break;
    }
    state.SetIterationTime(f);
    empty.push_back(e);
    full.push_back(f);
  }
  state.counters["empty_ms"] = bench::median(empty) * 1e3;
  state.counters["full_ms"] = bench::median(full) * 1e3;
  state.counters["ratio"] = bench::median(empty) > 0 ? bench::median(full) / bench::median(empty) : 0;
}

BENCHMARK(BM_UnlockThroughHost)->ArgNames({"appended_edits", "new_process"})->ArgsProduct({{0, 20}, {0, 1}})
    ->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
