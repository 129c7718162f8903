// bench-deps: zuvo_core OpenSSL::Crypto
// A vault of 10,000 notes of 3 KB against zuvo_test_server: the first push
// of every note (the baseline), then a cycle in which nothing changed. The
// no-change cycle reports its time and the bytes it sent as ratios to the
// first push; it sends no note.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/orchestrator.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/task.h"
#include "crdt/document.h"
#include "tests/core/synctransport/sync_server_peer.h"

namespace {

using namespace zuvo;
namespace fs = std::filesystem;
// Times a first push of a freshly built vault against a second cycle over the same vault, then the
// sync state's own encoding against plain JSON work. Bench writes the note files and opens an
// account on the test server in its constructor; its cycle() runs one sync and works out the bytes
// sent from the server's request log. Both cycles must run in order on one Bench, because the
// second is idle only after the first has pushed everything. kNotes sizes both the vault and the
// synthetic sync state.
constexpr int kNotes = 10000;

// Members are built in declaration order, so dir must stay declared before server, which is given
// it. When the server or the login fails the constructor returns early with ok still false and no
// usable token, so a caller must test ok before calling cycle().
struct Bench {
  Bench() : dir(sync_test::make_temp_dir("bench-synccycle")), server(dir) {
    keys.items_key_id.fill(5);
    keys.items_key = Key32(std::array<uint8_t, 32>{7});
    vault_key = Key32(std::array<uint8_t, 32>{8});
    if (!server.ready()) return;
    transport = std::move(*sync::build_sync_transport(server.http_url()));
    auto account = sync_test::register_and_login(*transport);
    if (!account) return;
    token = account->token_hex;
    device = *parse_hex_16(account->device_id_hex);
    vault_id = *parse_hex_16(account->account_hash_hex);
    fs::create_directories(dir / "notes");
    const std::string body(3000, 'n');
    // Note 12, for example, gets the 10-byte line "# Note 12\n" followed by 3,000 bytes of body,
    // so titles differ while sizes stay nearly equal.
    for (int i = 0; i < kNotes; ++i) {
      auto id = notes::new_note_id();
      auto doc = crdt::Document::create(crdt::ActorId{1});
      (void)doc.put_text_object();
      (void)doc.splice_text(0, 0, "# Note " + std::to_string(i) + "\n" + body);
      doc.commit(1);
      Bytes saved = doc.save();
      // Sealed with the items key and key id that cycle() later passes in keys, and under the same
      // id that names the file.
      auto sealed = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, id, saved);
      std::ofstream(notes::note_path(dir / "notes", id), std::ios::binary)
          .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    }
    ok = true;
  }
  ~Bench() { fs::remove_all(dir); }

  // One cycle; answers the bytes the client sent.
  uint64_t cycle() {
    const uint64_t before = sent();
    KeyTier tier{KeyTier::Kind::Owner, vault_key.copy()};
    // A separate copy taken before the call, so base keeps what state held at the start of the
    // cycle even if state changes during it.
    sync::SyncState base = state;
    // The values are matched by position, so their order must follow CycleBodyInput.
    sync::CycleBodyInput in{local_vault_io(),
                            *transport,
                            token,
                            dir / "notes",
                            dir,
                            keys,
                            vault_id,
                            device,
                            false,
                            [&](ByteView r) { return verify_vault_head_mac(vault_key.span(), r); },
                            sync::HeadMacMaterial{vault_key.span()},
                            kVaultHeadMacKind,
                            state,
                            base,
                            {},
                            std::nullopt,
                            state.cursor,
                            {}};
    auto out = block_on(sync::orchestrate_cycle(in));
    // A failed cycle answers 0; if that is the first push, the benchmark reports a bytes_ratio of
    // 0 instead of dividing by it.
    if (!out) return 0;
    return sent() - before;
  }
  // The sum runs over the whole request log, registration and login included, which is why cycle()
  // subtracts a reading taken before it. The default 0ull also sets the type read from the JSON to
  // 64 bits.
  uint64_t sent() {
    uint64_t total = 0;
    for (const auto& r : server.requests()) total += r.value("req_bytes", 0ull);
    return total;
  }

  fs::path dir;
  sync_test::SyncServerPeer server;
  std::unique_ptr<sync::SyncTransport> transport;
  std::string token;
  std::array<uint8_t, 16> device{}, vault_id{};
  notes::NoteKeys keys;
  Key32 vault_key;
  sync::SyncState state;
  bool ok = false;
};

// Building the vault happens with the timer paused. The framework's own time lumps both cycles
// together, so separate steady_clock readings split them for the counters.
void BM_FirstPushThenNoChangeCycle(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Bench b;
    if (!b.ok) return st.SkipWithError("no test server");
    st.ResumeTiming();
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
    st.counters["time_ratio"] = first_ms > 0 ? idle_ms / first_ms : 0;
    st.counters["bytes_ratio"] = first_bytes > 0 ? static_cast<double>(idle_bytes) / static_cast<double>(first_bytes) : 0;
  }
}
BENCHMARK(BM_FirstPushThenNoChangeCycle)->Unit(benchmark::kMillisecond)->Iterations(1);

// The sync state of a 10,000-note vault written and read again, against
// the JSON library parsing and writing the same text.
sync::SyncState ten_thousand_blobs() {
  // The cursor is one above the highest number given to a blob, 9999.
  sync::SyncState s;
  s.cursor = 10000;
  for (int i = 0; i < kNotes; ++i) {
    char id[33];
    // The product wraps modulo 2^32, and because the multiplier is odd, different i give different
    // ids, scattered rather than ascending. For i = 1 the id is 24 zeros and 9e3779b1, for i = 2
    // it ends in 3c6ef362. The buffer holds 32 digits and the terminator.
    std::snprintf(id, sizeof id, "%032x", i * 2654435761u);
    s.blobs[id] = sync::BlobSyncState{std::string(48, 'a' + i % 6), {}, uint64_t(i)};
  }
  return s;
}

void BM_SyncStateWriteThenRead(benchmark::State& st) {
  const auto s = ten_thousand_blobs();
  for (auto _ : st) {
    auto text = sync::encode_sync_state(s);
    auto back = sync::decode_sync_state(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SyncStateWriteThenRead)->Unit(benchmark::kMillisecond);

// The text is encoded once outside the loop, so the timed part is one parse and one dump, the
// counterpart of the decode and encode above.
void BM_SyncStatePlainJsonBaseline(benchmark::State& st) {
  const auto text = sync::encode_sync_state(ten_thousand_blobs());
  for (auto _ : st) {
    auto parsed = nlohmann::json::parse(text);
    auto again = parsed.dump(2);
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_SyncStatePlainJsonBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
