// bench-deps: zuvo_core zuvo_ipc GTest::gtest
// note_read through the desktop program's MCP door (zuvo_headless holding an
// unlocked vault whose preferences grant a connection; one door request
// over the CLI socket, as zuvo_mcp sends it) against the same note read as a
// direct command on the host's command line. "ratio" is the median door
// read over the median direct read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/note_corpus.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/vault_registry.h"
#include "protocol/vault_meta.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/mcp/door_client.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;
using Clock = std::chrono::steady_clock;

// The order matters: the preferences are sealed into the vault folder before the host starts, and
// the vault is unlocked before the note is created and indexed. Each iteration then times one door
// read and one direct read back to back, so both medians come from the same conditions.
void BM_NoteReadThroughTheDoor(benchmark::State& state) {
  const fs::path root = headless_test::make_root("mcp-door-bench");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw");
  const fs::path vault = headless_test::add_vault(root, id, written);
  Prefs prefs = prefs::default_prefs();
  prefs.cli_enabled = true;
  McpConnectionGrant grant;
  grant.model = McpScopeModel::Exclude;
  grant.approved_at = 1'700'000'000;
  // The key must equal the name given to DoorClient below, since the grant is stored under it.
  prefs.mcp_connections["bench"] = grant;
  // The tier gets its own copy of the root key, and written keeps the original.
  KeyTier tier{KeyTier::Kind::Owner, written.root_key.copy()};
  Key32 subkey = singleton_subkey(tier, true, subkey_label::kPreferences);
  // The vault id comes from the written metadata, not from the id string generated above.
  auto sealed = prefs::seal_prefs_blob(true, subkey.span(), parse_vault_meta(written.meta)->vault_id, prefs);
  if (!sealed) {
    state.SkipWithError("preferences");
    return;
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the host process starts.
  std::ofstream(vault / "vault.prefs", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
  {
    // The inner block ends the host's lifetime before remove_root deletes its folder. The door
    // client is declared later, so it is destroyed first.
    headless_test::HeadlessProcess host(root);
    host.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}});
    std::string text = "# Harbour\n\n";
    while (text.size() < 4096) text += "A line of the note's markdown body, with **some** emphasis.\n";
    // A reply without "ok" yields an empty id, which the check before the loop catches.
    const std::string note = host.call("notes|note_create", {{"plaintext", text}}).value("ok", "");
    host.call("vault-indices|vault_indices_apply",
              {{"noteId", note}, {"title", "Harbour"}, {"wikilinks", nlohmann::json::array()},
               {"tags", nlohmann::json::array()}, {"properties", nlohmann::json::array()}, {"live", true},
               {"grantable", true}, {"template", false}});
    mcp_test::DoorClient door(root, "bench");
    // One untimed read proves that the door answers "ok", so refusals are not measured as reads.
    // An empty note id short-circuits the call.
    if (note.empty() || mcp_test::reason_of(door.call("note_read", {{"note_id", note}})) != "ok") {
      state.SkipWithError("the door did not read the note");
    } else {
      std::vector<double> via_door, direct;
      for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = door.call("note_read", {{"note_id", note}});
        auto t1 = Clock::now();
        auto d = host.call("notes|note_read", {{"noteId", note}});
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(d);
        via_door.push_back(std::chrono::duration<double>(t1 - t0).count());
        direct.push_back(std::chrono::duration<double>(t2 - t1).count());
        // Manual timing reports the door read alone; the direct read shows up only in the
        // counters.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      }
      // Samples are in seconds, so 0.0004 becomes 400 microseconds.
      state.counters["door_us"] = bench::median(via_door) * 1e6;
      state.counters["direct_us"] = bench::median(direct) * 1e6;
      state.counters["ratio"] = bench::median(direct) > 0 ? bench::median(via_door) / bench::median(direct) : 0;
    }
  }
  headless_test::remove_root(root);
}

// The fixed count gives each median 300 samples.
BENCHMARK(BM_NoteReadThroughTheDoor)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
