// bench-deps: zuvo_core
// The AI stores' costs against their plain floors:
// - chats_append_turn with a 4 MiB catalog and a 16 MiB conversation, against
//   sealing and atomically writing the same two plaintexts once;
// - the memory host's entries with 100 entries (a prologue an entry), against
//   one catalog read and 100 entry reads;
// - the attachment-id scan over 1,000 conversations, against only opening them.
#include <benchmark/benchmark.h>

#include "core/plugins/agent/vault/memory.h"
#include "tests/core/aistores/chats_fixture.h"

namespace {

using namespace zuvo;
using namespace zuvo::aistores_test;

// Returns valid JSON of exactly size bytes. The opening part takes 35 bytes and the ending 2, so a
// size of 100 gets 63 padding letters. The size must be at least 37, because the unsigned
// subtraction would wrap below that.
std::string payload_of(size_t size) {
  std::string p = R"({"turns":[{"text":"bench"}],"pad":")";
  p += std::string(size - p.size() - 2, 'p') + "\"}";
  return p;
}

// A catalog of about 4 MiB: 1,000 rows with long titles.
void big_catalog(AiVault& v, const std::string& id) {
  chats::ChatsCatalog c;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    // Ids are padded to 32 characters with "a", a valid hex digit: row 7 is 31 letters and a 7.
    // All of them start with "a", so they can't collide with the benchmark's own id, which starts
    // with zeros.
    c[std::string(32 - n.size(), 'a') + n] = {std::string(4000, 't'), {}, {}, 1, 1, std::nullopt, 1};
  }
  c[id] = {"bench", {}, {}, 1, 1, std::nullopt, 1};
  v.store_catalog(c);
}

void BM_ChatsAppendTurn(benchmark::State& state) {
  AiVault v;
  const std::string id = std::string(31, '0') + "1";
  big_catalog(v, id);
  const std::string payload = payload_of(16 * 1024 * 1024 - 64);
  // The conversation and its catalog row exist before the loop, so each pass appends to a stored
  // chat and does not create one.
  v.store_conversation(id, payload);
  for (auto _ : state)
    if (!run(chats::chats_append_turn(v.chats, id, payload))) state.SkipWithError("append failed");
}
BENCHMARK(BM_ChatsAppendTurn)->Unit(benchmark::kMillisecond);

void BM_SealAndWriteOnce(benchmark::State& state) {
  AiVault v;
  const std::string id = std::string(31, '0') + "1";
  big_catalog(v, id);
  const std::string payload = payload_of(16 * 1024 * 1024 - 64);
  // The catalog is serialized and the keys are fetched once, outside the loop, so the floor holds
  // only two seals and two writes.
  const std::string catalog = chats::serialize_chats_catalog(*v.catalog());
  const Key32 chats_key = v.key(SubkeyLabel::Chats), catalog_key = v.key(SubkeyLabel::ChatsCatalog);
  const auto conv_id = *parse_lower_hex_16(id);
  for (auto _ : state) {
    auto blob = chats::seal_conversation_blob(true, chats_key.span(), v.vault_id, conv_id, view_of(payload));
    auto cat = seal_chats_catalog(true, catalog_key.span(), v.vault_id, view_of(catalog));
    if (!blob || !cat) state.SkipWithError("seal failed");
    (void)run(local_vault_io().write(v.root / "chats" / id, std::move(*blob), WriteOptions::replace()));
    (void)run(local_vault_io().write(v.root / "vault.chats", std::move(*cat), WriteOptions::replace()));
  }
}
BENCHMARK(BM_SealAndWriteOnce)->Unit(benchmark::kMillisecond);

// A vault with 100 stored memory entries, used by both memory benchmarks. The member v is declared
// after the constructor but is still built before the constructor's body runs.
struct HundredEntries {
  HundredEntries() {
    v.set_ai(true);
    // The write results are dropped here. A failed write shows up later in BM_MemoryHostEntries,
    // which expects exactly 100 entries.
    for (int i = 0; i < 100; ++i) (void)run(agent_memory::memory_write(v.memory, std::nullopt, "fact " + std::to_string(i)));
  }
  AiVault v;
};

void BM_MemoryHostEntries(benchmark::State& state) {
  HundredEntries h;
  agent::MemoryHostAdapter host(h.v.clock, h.v.state, h.v.hooks, h.v.io);
  for (auto _ : state) {
    auto entries = run(host.memory_entries());
    if (!entries || entries->size() != 100) state.SkipWithError("entries failed");
  }
}
BENCHMARK(BM_MemoryHostEntries)->Unit(benchmark::kMillisecond);

void BM_CatalogAndEntryReads(benchmark::State& state) {
  HundredEntries h;
  const std::optional<Key32> base = owner_key();
  for (auto _ : state) {
    // The store is made anew in each pass and the catalog is loaded again, so every pass pays for
    // one catalog read and one body read per row.
    agent_memory::MemoryStore store{h.v.io, h.v.root, base};
    auto catalog = run(agent_memory::memory_load_catalog(store));
    if (!catalog) state.SkipWithError("catalog failed");
    for (const auto& [id, row] : *catalog)
      if (!run(agent_memory::memory_read_body(store, id))) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_CatalogAndEntryReads)->Unit(benchmark::kMillisecond);

// A vault with 1,000 conversations of a little over 2 KB each, shared by the scan and its floor.
struct ThousandConversations {
  ThousandConversations() {
    chats::ChatsCatalog c;
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      const std::string id = std::string(32 - n.size(), 'b') + n;
      c[id] = {"t", {}, {}, 1, 1, std::nullopt, 1};
      // Each text holds the same run of 64 "c" characters, so the whole scan must yield one
      // distinct reference. BM_ScanChatsForAttachments checks for that count.
      v.store_conversation(id, R"({"turns":[{"text":"see )" + std::string(64, 'c') + " " + std::string(2000, 'w') + R"("}]})");
    }
    v.store_catalog(c);
  }
  AiVault v;
};

void BM_ScanChatsForAttachments(benchmark::State& state) {
  ThousandConversations t;
  for (auto _ : state) {
    auto refs = run(chats::scan_chats_for_attachment_refs(t.v.io, t.v.root, t.v.state));
    if (!refs || refs->size() != 1) state.SkipWithError("scan failed");
  }
}
BENCHMARK(BM_ScanChatsForAttachments)->Unit(benchmark::kMillisecond);

void BM_OpenConversationsOnly(benchmark::State& state) {
  ThousandConversations t;
  // The key and the catalog are taken before the loop, so each pass only reads and opens blobs.
  // What the scan costs beyond this is its own catalog handling and search for ids.
  const Key32 key = t.v.key(SubkeyLabel::Chats);
  const auto catalog = *t.v.catalog();
  for (auto _ : state) {
    for (const auto& [id, row] : catalog) {
      auto bytes = run(local_vault_io().read(chats::chat_blob_path(t.v.root, id)));
      auto plain = chats::open_conversation_blob(true, key.span(), t.v.vault_id, *parse_lower_hex_16(id), *bytes);
      if (!plain) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(plain);
    }
  }
}
BENCHMARK(BM_OpenConversationsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
