// bench-deps: zuvo_core OpenSSL::Crypto
// Every settings store of a vault (preferences, custom themes, personal
// dictionary, each with `entries` entries) against zuvo_test_server: the
// first push of the stores (the baseline), then a cycle in which nothing
// changed. The no-change cycle reports its time and the bytes it sent as
// ratios to the first push; it fetches and sends no store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/plugins/dictionary/payload.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/sync/planes/orchestrator.h"
#include "core/plugins/sync/planes/settings_planes.h"
#include "core/plugins/themes/store.h"
#include "core/task.h"
#include "core/vault_head_check.h"
#include "protocol/personal_dictionary_blob.h"
#include "tests/core/synctransport/sync_server_peer.h"
#include "tests/core/unlock/vault_writer.h"

namespace {

using namespace zuvo;
namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the bytes are handed to
// the file system before the function returns.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// One server, one registered device and one vault folder whose settings stores hold `entries`
// entries each. The constructor runs up to the first push without starting it, and each cycle()
// then syncs the folder as it stands. An early return leaves `ok` false, which the benchmark turns
// into a skip.
struct Bench {
  explicit Bench(int entries) : dir(sync_test::make_temp_dir("bench-settings")), server(dir) {
    keys.items_key_id.fill(5);
    keys.items_key = Key32(std::array<uint8_t, 32>{7});
    if (!server.ready()) return;
    transport = std::move(*sync::build_sync_transport(server.http_url()));
    auto account = sync_test::register_and_login(*transport);
    if (!account) return;
    token = account->token_hex;
    device = *parse_hex_16(account->device_id_hex);
    // The account hash doubles as the vault id: the vault, its three stores and the sync cycle all
    // carry these same 16 bytes.
    vault_id = *parse_hex_16(account->account_hash_hex);
    auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, "bench", unlock_test::smallest_kdf(), 1, vault_id);
    root_key = written.root_key.copy();
    write_file(dir / "vault.meta", written.meta);
    fs::create_directories(dir / "notes");
    const KeyTier tier{KeyTier::Kind::Owner, root_key.copy()};
    const AccountHash account_hash = AccountHash::from(vault_id);

    Prefs prefs = prefs::default_prefs();
    prefs.date_format = "yyyy-MM-dd";
    // Each round adds one entry to three collections. Round 7 archives "Archive/7", stamps the
    // clock "archived_folders/archive/7/" (lower case, with a closing slash) with 1007 and gives
    // "Folder 7" an icon.
    for (int i = 0; i < entries; ++i) {
      prefs.archived_folders.push_back("Archive/" + std::to_string(i));
      prefs.field_clocks["archived_folders/archive/" + std::to_string(i) + "/"] = 1000 + uint64_t(i);
      prefs.folder_icons["Folder " + std::to_string(i)] = "star";
    }
    // Each store is sealed under its own subkey, derived from the one owner tier; cycle() rebuilds
    // that tier from a copy of the same root key.
    write_file(dir / "vault.prefs",
               *prefs::seal_prefs_blob(true, singleton_subkey(tier, true, subkey_label::kPreferences).span(),
                                       account_hash, prefs));
    themes::CustomThemes catalog;
    for (int i = 0; i < entries; ++i) {
      themes::ThemeEntry e;
      e.created_at = e.updated_at = 1000 + uint64_t(i);
      e.version = 1;
      e.palette = {{"--background", "#101010"}, {"--text", "#efefef"}};
      catalog["Theme " + std::to_string(i)] = e;
    }
    write_file(dir / "vault.themes", *themes::encode_custom_themes(true, themes::themes_subkey(tier, true).span(),
                                                                   Id16View(vault_id), catalog));
    dictionary::DictionaryPayload words;
    for (int i = 0; i < entries; ++i) dictionary::add_personal_word(words, "word" + std::to_string(i), 1000 + i);
    auto plain = dictionary::encode_dictionary_payload(words);
    write_file(dir / "vault.dictionary",
               *seal_dictionary_blob(true, singleton_subkey(tier, true, subkey_label::kPersonalDictionary).span(),
                                     Id16View(vault_id), plain->view()));
    // Reached only after all three stores are written.
    ok = true;
  }
  ~Bench() { fs::remove_all(dir); }

  // One cycle; answers the bytes the client sent.
  uint64_t cycle() {
    // The server's request log keeps growing, so a cycle's bytes are the difference of two totals.
    // That leaves out registration, login and earlier cycles.
    const uint64_t before = sent();
    KeyTier tier{KeyTier::Kind::Owner, root_key.copy()};
    sync::SettingsPlane settings;
    sync::CyclePlane* planes[] = {&settings};
    // `base` is a separate copy taken before the cycle starts, while `state` is the member that
    // lives on into the next call.
    sync::SyncState base = state;
    sync::CycleBodyInput in{local_vault_io(),
                            *transport,
                            token,
                            dir / "notes",
                            dir,
                            keys,
                            vault_id,
                            device,
                            false,
                            [&](ByteView r) { return verify_vault_head_by_tier(tier, r, HeadAuthority{}); },
                            sync::HeadMacMaterial{tier.key.span()},
                            kVaultHeadMacKind,
                            state,
                            base,
                            {},
                            std::nullopt,
                            state.cursor,
                            planes};
    // `in` points at locals such as the tier and the plane list. block_on returns only when the
    // cycle has finished, so they outlive its use of them.
    in.key_material = &tier;
    auto out = block_on(sync::orchestrate_cycle(in));
    // A failed cycle answers 0, the same as one that sent nothing.
    if (!out) return 0;
    return sent() - before;
  }
  // Total over every request logged so far; a record without "req_bytes" counts as 0.
  uint64_t sent() {
    uint64_t total = 0;
    for (const auto& r : server.requests()) total += r.value("req_bytes", 0ull);
    return total;
  }

  fs::path dir;
  // Declared after `dir`, because the server is constructed from it and members are initialised in
  // declaration order.
  sync_test::SyncServerPeer server;
  std::unique_ptr<sync::SyncTransport> transport;
  std::string token;
  std::array<uint8_t, 16> device{}, vault_id{};
  notes::NoteKeys keys;
  Key32 root_key;
  // Starts out default-constructed, so the first cycle of a new Bench has no earlier sync to build
  // on.
  sync::SyncState state;
  bool ok = false;
};

void BM_SettingsFirstPushThenNoChangeCycle(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    // A first push can happen only once per vault, so each iteration builds a new one, with the
    // timer paused to keep the setup out of the result.
    Bench b(static_cast<int>(st.range(0)));
    if (!b.ok) return st.SkipWithError("no test server");
    st.ResumeTiming();
    // The library's own time spans both cycles; these three clock readings split it into first
    // push and no-change cycle.
    auto t0 = std::chrono::steady_clock::now();
    uint64_t first_bytes = b.cycle();
    auto t1 = std::chrono::steady_clock::now();
    uint64_t idle_bytes = b.cycle();
    auto t2 = std::chrono::steady_clock::now();
    const double first_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double idle_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    st.counters["first_push_ms"] = first_ms;
    st.counters["no_change_ms"] = idle_ms;
    st.counters["first_push_bytes"] = static_cast<double>(first_bytes);
    st.counters["no_change_bytes"] = static_cast<double>(idle_bytes);
    // 200 ms for the first push and 10 ms for the second cycle give 0.05; a zero divisor reports 0
    // instead.
    st.counters["time_ratio"] = first_ms > 0 ? idle_ms / first_ms : 0;
    st.counters["bytes_ratio"] =
        first_bytes > 0 ? static_cast<double>(idle_bytes) / static_cast<double>(first_bytes) : 0;
  }
}
// One iteration per size, as the counters are assigned, not summed, and would keep just the last
// round's values.
BENCHMARK(BM_SettingsFirstPushThenNoChangeCycle)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
