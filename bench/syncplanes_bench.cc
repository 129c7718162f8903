// bench-deps: zuvo_core OpenSSL::Crypto
// A vault of 10,000 notes of 3 KB with chats (100 conversations) and agent
// memory (100 entries, a personality) against zuvo_test_server: the first
// push of everything (the baseline), then a cycle in which nothing changed,
// its time and the bytes it sent as ratios to the first push.
// ZUVO_BENCH_NOTES sets the number of notes (for a quick run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/plugins/agent_memory/personality.h"
#include "core/plugins/agent_memory/store.h"
#include "core/plugins/chats/store.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/sync/planes/ai_planes.h"
#include "core/plugins/sync/planes/orchestrator.h"
#include "core/task.h"
#include "crdt/document.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/agent_personality_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "tests/core/synctransport/sync_server_peer.h"

namespace {

using namespace zuvo;
namespace fs = std::filesystem;
// Measures a first push and then an idle cycle for a vault that holds notes, conversations, agent
// memory and a personality. The Bench constructor writes all of these as sealed files and signs in
// to the test server; cycle() then runs one sync with the AI planes and answers the bytes sent.
// Notes are sealed with the items key, the preferences with a key from the vault tier, and the
// agent's stores with keys derived from owner, so cycle() has to pass on the same three. A failed
// cycle leaves its name in error, which the benchmark reads after both runs.
constexpr int kConversations = 100, kEntries = 100;

// Text that isn't a number is read as 0 and raised to 1, as are zero and negative values, so there
// is at least one note.
int note_count() {
  const char* n = std::getenv("ZUVO_BENCH_NOTES");
  return n ? std::max(1, std::atoi(n)) : 10000;
}

// Creates the parent folders first, because an ofstream doesn't make them and the stores have
// subfolders of their own.
void put(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// A view without a copy, valid only while the string lives. Passing a temporary is fine inside one
// call, as with the serialized catalogs below, since it lasts until the full expression ends.
ByteView text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Adds 1 so that index 0 doesn't give an all-zero id: hex_id(0) ends in 1, and hex_id(1000) ends
// in 3e9. The buffer is 32 digits and the terminator.
std::string hex_id(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

// dir must stay declared before server, which is built from it. ok is set last, so an early return
// for a missing server or a failed login leaves it false, with no files written.
struct Bench {
  Bench() : dir(sync_test::make_temp_dir("bench-syncplanes")), server(dir) {
    keys.items_key_id.fill(5);
    keys.items_key = Key32(std::array<uint8_t, 32>{7});
    vault_key = Key32(std::array<uint8_t, 32>{8});
    owner = Key32(std::array<uint8_t, 32>{9});
    if (!server.ready()) return;
    transport = std::move(*sync::build_sync_transport(server.http_url()));
    auto account = sync_test::register_and_login(*transport);
    if (!account) return;
    token = account->token_hex;
    device = *parse_hex_16(account->device_id_hex);
    // The account hash serves as the vault id, and the stores below are sealed with it, so the
    // login has to come before any of them is written.
    vault_id = *parse_hex_16(account->account_hash_hex);
    const std::string body(3000, 'n');
    for (int i = 0, n = note_count(); i < n; ++i) {
      auto id = notes::new_note_id();
      auto doc = crdt::Document::create(crdt::ActorId{1});
      (void)doc.put_text_object();
      (void)doc.splice_text(0, 0, "# Note " + std::to_string(i) + "\n" + body);
      doc.commit(1);
      put(notes::note_path(dir / "notes", id), *notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, id, doc.save()));
    }
    // The AI features on, then the agent's stores.
    KeyTier tier{KeyTier::Kind::Owner, vault_key.copy()};
    Prefs prefs;
    prefs.ai_enabled = true;
    AccountHash vid{};
    vid.bytes = vault_id;
    // cycle() builds its own tier from the same vault_key, so it can derive this subkey again.
    put(dir / "vault.prefs", *prefs::seal_prefs_blob(true, singleton_subkey(tier, true, 1).span(), vid, prefs));
    const Id16View vault(vault_id);
    chats::ChatsCatalog chats;
    for (int i = 0; i < kConversations; ++i) {
      chats[hex_id(i)] = chats::ConversationEntry{"conversation " + std::to_string(i), {}, {}, 1, 1, {}, 1};
      // The JSON is put together by hand, which works because the filler is plain letters that
      // need no escaping. Each conversation is one turn of 2,000 characters.
      std::string doc = R"({"turns":[{"id":"t1","role":"user","text":")" + std::string(2000, 'c') + R"("}]})";
      // The id appears in three places that must agree: the catalog key and the path use the hex
      // form, the seal its 16 bytes.
      put(chats::chat_blob_path(dir, hex_id(i)),
          *chats::seal_conversation_blob(true, derive_subkey(true, owner.span(), SubkeyLabel::Chats).span(), vault,
                                         *parse_lower_hex_16(hex_id(i)), text(doc)));
    }
    // Sealed after the loop, when all conversations are listed, and under a different subkey label
    // than the conversations themselves.
    put(dir / "vault.chats", *seal_chats_catalog(true, derive_subkey(true, owner.span(), SubkeyLabel::ChatsCatalog).span(),
                                                 vault, text(chats::serialize_chats_catalog(chats))));
    agent_memory::MemoryCatalog memory;
    for (int i = 0; i < kEntries; ++i) {
      // Indexes 1000 to 1099 give the values 1001 to 1100, clear of the conversations' 1 to 100.
      const std::string id = hex_id(1000 + i);  // ids of their own, as minted ones are
      memory[id] = agent_memory::MemoryEntryRow{1, {}, 1, 1, false, {}};
      std::string record = R"({"source_conversation":null,"text":")" + std::string(200, 'm') + R"("})";
      put(agent_memory::memory_entry_path(dir, id),
          *agent_memory::seal_agent_memory_blob(true, derive_subkey(true, owner.span(), SubkeyLabel::AgentMemory).span(),
                                                vault, *parse_lower_hex_16(id), text(record)));
    }
    // As with the chats, the catalog follows its entries and has a label of its own.
    put(dir / "vault.agent-memory",
        *seal_agent_memory_catalog_blob(true, derive_subkey(true, owner.span(), SubkeyLabel::AgentMemoryCatalog).span(),
                                        vault, text(agent_memory::serialize_memory_catalog(memory))));
    put(dir / "vault.personality",
        *seal_personality_blob(true, derive_subkey(true, owner.span(), SubkeyLabel::AgentPersonality).span(), vault,
                               text(agent_memory::encode_personality({{"be brief", 1}}))));
    ok = true;
  }
  ~Bench() { fs::remove_all(dir); }

  // One cycle with the agent's planes; answers the bytes the client sent.
  uint64_t cycle() {
    const uint64_t before = sent();
    KeyTier tier{KeyTier::Kind::Owner, vault_key.copy()};
    // owned keeps the planes alive while the vector beside it holds plain pointers to them, so
    // owned must outlast block_on.
    auto owned = sync::make_ai_planes();
    std::vector<sync::CyclePlane*> planes;
    for (auto& p : owned) planes.push_back(p.get());
    // Keeps the values from before the cycle apart from state.
    sync::SyncState base = state;
    // Matched by position. The last three values, which follow the planes, hand over the tier, the
    // owner key and a flag.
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
                            planes,
                            &tier,
                            &owner,
                            true};
    auto out = block_on(sync::orchestrate_cycle(in));
    // The 0 alone could be mistaken for a cycle that sent nothing, so the error's name is kept as
    // well.
    if (!out) {
      error = sync::sync_error_name(out.error());
      return 0;
    }
    return sent() - before;
  }
  // Covers all requests since the server started, the login among them; cycle() takes the
  // difference of two readings.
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
  Key32 vault_key, owner;
  sync::SyncState state;
  bool ok = false;
  std::string error;
};

void BM_FirstPushThenNoChangeCycleWithTheAgentsStores(benchmark::State& st) {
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
    // Checked once for both cycles. A successful cycle doesn't clear error, so a failed first push
    // is still seen here.
    if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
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
// One iteration, because another would build the whole vault again.
BENCHMARK(BM_FirstPushThenNoChangeCycleWithTheAgentsStores)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
