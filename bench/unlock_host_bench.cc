// bench-deps: zuvo_core GTest::gtest
// Unlock through the real host (zuvo_headless) of a vault holding 10,000
// "NC05" notes of about 400 words against an empty vault, both made with
// the creation parameters (Argon2id 256 MiB, 3 passes, 2 lanes). The answer
// to "unlock" comes after the post-unlock pipeline (reference rebuild and
// search hydration included). Each vault's first unlock builds its search
// index, which its lock persists, as in daily use; the unlocks timed come
// after. The two vaults alternate; "ratio" is the median unlock of the full
// vault over the median unlock of the empty one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/vault_creation/keys.h"
#include "core/paths.h"
#include "core/session/ids.h"
#include "core/vault_registry.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;
using Clock = std::chrono::steady_clock;
using headless_test::HeadlessProcess;

constexpr int kNotes = 10'000;

std::string words_note(std::mt19937& rng, int n) {
  static const char* kWords[] = {"alder", "birch", "cedar", "delta", "ember", "fjord", "grove", "heath",
                                 "inlet", "juniper", "knoll", "larch", "meadow", "north", "orchard", "pine",
                                 "quarry", "ridge", "spruce", "tundra", "upland", "valley", "willow", "yarrow"};
  std::string t = "# Note " + std::to_string(n) + "\n\n";
  for (int w = 0; w < 400; ++w) {
    t += kWords[rng() % std::size(kWords)];
    t += w % 12 == 11 ? ".\n" : " ";
  }
  if (n % 10 == 0) t += "\n![[att:" + std::string(64, "0123456789abcdef"[n % 16]) + "]]\n";
  return t;
}

struct Vaults {
  fs::path root;
  std::string empty_id, full_id;
  Vaults() {
    std::string tmpl = (fs::temp_directory_path() / "zuvo-unlock-host-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    empty_id = vault_id_to_string(*new_uuid_v7());
    full_id = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root, empty_id, unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw", kCreationKdf, 1));
    auto full = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw", kCreationKdf, 7);
    const fs::path notes = headless_test::add_vault(root, full_id, full) / "notes";
    fs::create_directories(notes);
    std::mt19937 rng(3);
    crdt::ActorId actor{};
    actor.fill(0x42);
    for (int n = 0; n < kNotes; ++n) {
      const notes::NoteId id = notes::new_note_id();
      auto doc = live::seed_crdt_doc(words_note(rng, n), actor, 1'700'000'000'000 + n);
      auto record = notes::seal_note_blob(full.items_key.span(), full.items_key_id.bytes, id, *doc);
      std::ofstream(notes / (notes::note_id_text(id) + ".zuv"), std::ios::binary)
          .write(reinterpret_cast<const char*>(record->data()), static_cast<std::streamsize>(record->size()));
    }
  }
  ~Vaults() { fs::remove_all(root); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_UnlockThroughHost(benchmark::State& state) {
  Vaults vaults;
  HeadlessProcess host(vaults.root);
  auto unlock = [&](const std::string& id) -> double {
    const auto t0 = Clock::now();
    nlohmann::ordered_json r = host.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}});
    const auto t1 = Clock::now();
    if (r.is_null() || r.contains("error")) return -1;
    host.call("vault-unlock|lock");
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
  state.counters["empty_ms"] = median(empty) * 1e3;
  state.counters["full_ms"] = median(full) * 1e3;
  state.counters["ratio"] = median(empty) > 0 ? median(full) / median(empty) : 0;
}

BENCHMARK(BM_UnlockThroughHost)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
