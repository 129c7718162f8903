// note_update of "NC05" notes through the vault's loaded documents: the
// stored bytes load as the document that loading, editing and saving the
// record on disk gives, whoever wrote it last, and the documents go with
// the vault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/session/note_docs.h"
#include "crdt/document.h"
#include "crdt/saved_text.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::notes::test {
namespace {

constexpr PersonIdBytes kPerson = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int64_t kNow = 1'700'000'000'000;  // the fixture clock

std::string text_of_edit(int i) {
  std::string t = "---\ntitle: Edit " + std::to_string(i) + "\n---\n# Heading\n";
  for (int line = 0; line < 40; ++line) t += "line " + std::to_string(line) + (line == i % 40 ? " changed\n" : "\n");
  return t;
}

class Nc05Documents : public ::testing::Test {
 public:
  Nc05Documents() {
    v.ctx.device_actor_person_id = [](const Path&) -> std::optional<PersonIdBytes> { return kPerson; };
  }

  std::string create(const std::string& text) {
    auto r = v.call("note_create", {{"plaintext", text}});
    EXPECT_TRUE(r) << (r ? "" : nlohmann::json(r.error()).dump());
    id = r ? r->get<std::string>() : "";
    nid = *strict_parse_note_id(id);
    return id;
  }
  void update(const std::string& text) {
    auto r = v.call("note_update", {{"noteId", id}, {"plaintext", text}});
    ASSERT_TRUE(r) << nlohmann::json(r.error()).dump();
  }
  const UnlockedSlot& slot(const SlotReadGuard& g) { return std::get<UnlockedSlot>(v.state.slots.lookup(g)); }
  NoteKeys keys() {
    auto g = v.state.slots.read_active();
    return NoteKeys{slot(g).items_key.copy(), slot(g).meta_vault_id.bytes};
  }
  // The saved document inside a record.
  Bytes plaintext(ByteView record) {
    auto k = keys();
    auto doc = decode_crdt_note_blob(record, nid, k.items_key.span(), k.items_key_id);
    EXPECT_TRUE(doc);
    return doc ? Bytes(doc->view().begin(), doc->view().end()) : Bytes();
  }
  // What loading `record`, replacing its text and saving gives.
  Bytes full_update(ByteView record, const std::string& text) {
    auto r = update_nc05_text(record, nid, keys(), text, kPerson, kNow);
    EXPECT_TRUE(r);
    return r ? *r : Bytes();
  }
  std::shared_ptr<NoteDocCache> docs() {
    auto g = v.state.slots.read_active();
    return slot(g).note_docs;
  }
  void put_file(const Bytes& b) {
    std::ofstream(v.notes() / (id + ".zuv"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // Both bytes load as one document: the same text, heads and changes.
  static void expect_same_document(const Bytes& got, const Bytes& want) {
    auto g = crdt::Document::load(got), w = crdt::Document::load(want);
    ASSERT_TRUE(g);
    ASSERT_TRUE(w);
    EXPECT_EQ(g->text().value(), w->text().value());
    EXPECT_EQ(g->heads(), w->heads());
    EXPECT_EQ(g->changes().size(), w->changes().size());
  }

  NotesVault v{true, "nc05-docs"};
  std::string id;
  NoteId nid{};
};

// Also writes both documents for the npm reference when
// ZUVO_NC05_HISTORY_OUT names a folder (tests/oracles/crdt/nc05_history.mjs).
TEST_F(Nc05Documents, AThousandUpdatesLoadAsFullLoadAndSave) {
  create(text_of_edit(0));
  Bytes reference = v.file(id);
  size_t appended = 0, compacted = 0;
  for (int i = 1; i <= 1000; ++i) {
    const size_t before = plaintext(v.file(id)).size();
    update(text_of_edit(i));
    reference = full_update(reference, text_of_edit(i));
    const Bytes stored = plaintext(v.file(id));
    const size_t compact = crdt::leading_document_chunk_size(stored);
    ASSERT_GT(compact, 0u) << "update " << i;
    // What was appended since the last whole save stays within its size.
    ASSERT_LE(stored.size() - compact, compact) << "update " << i;
    if (compact == stored.size()) ++compacted;
    else if (stored.size() > before) ++appended;
    // The text scans read (unlock, indexing) take the appended changes
    // without loading the document.
    if (compact < stored.size() && (i % 10 == 0 || i > 990)) {
      const auto fast = crdt::appended_document_text(stored);
      ASSERT_TRUE(fast) << "update " << i << ": the appended changes were loaded";
      ASSERT_EQ(*fast, text_of_edit(i)) << "update " << i;
    }
  }
  // Most updates append; the diff's clean-up takes the short line between
  // the moved word's two places into one change, so a few more compact.
  EXPECT_GT(appended, 850u);
  EXPECT_GT(compacted, 0u);
  const Bytes incremental = plaintext(v.file(id)), full = plaintext(reference);
  auto doc = crdt::Document::load(incremental);
  auto full_doc = crdt::Document::load(full);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(full_doc);
  EXPECT_EQ(doc->text().value(), text_of_edit(1000));
  EXPECT_EQ(doc->text().value(), full_doc->text().value());
  EXPECT_EQ(doc->heads(), full_doc->heads());
  EXPECT_EQ(doc->changes().size(), 1001u);
  // Saved whole, the stored document is byte for byte the one full load
  // and save gives.
  EXPECT_EQ(doc->save(), full);
  if (const char* out = std::getenv("ZUVO_NC05_HISTORY_OUT"); out && *out) {
    std::ofstream(std::string(out) + "/incremental.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(incremental.data()), static_cast<std::streamsize>(incremental.size()));
    std::ofstream(std::string(out) + "/full.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(full.data()), static_cast<std::streamsize>(full.size()));
    nlohmann::json expect{{"text", doc->text().value()}, {"heads", live::crdt_heads(*doc)}};
    std::ofstream(std::string(out) + "/expect.json") << expect.dump();
  }
}

// Whoever replaced the file since the last update, the next one builds on
// the file's record, not on the document kept from before.
TEST_F(Nc05Documents, AnotherWriterOfTheFileIsNoticed) {
  struct Writer {
    const char* name;
    std::function<void(Nc05Documents&, const Bytes& before_last)> write;
  };
  const std::vector<Writer> writers = {
      {"batch write",
       [](Nc05Documents& t, const Bytes&) {
         const auto one = nlohmann::json::array({nlohmann::json{{"noteId", t.id}, {"plaintext", "# Batch\n"}}});
         auto r = t.v.call("note_write_batch_transactional", {{"notes", one}});
         ASSERT_TRUE(r) << nlohmann::json(r.error()).dump();
       }},
      {"a record from elsewhere (sync, a live session)",
       [](Nc05Documents& t, const Bytes&) { t.put_file(t.full_update(t.v.file(t.id), "# Elsewhere\n")); }},
      {"an older record put back (restore)", [](Nc05Documents& t, const Bytes& before_last) { t.put_file(before_last); }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    docs()->clear();
    create(text_of_edit(0));
    update(text_of_edit(1));
    const Bytes before_last = v.file(id);
    update(text_of_edit(2));
    ASSERT_EQ(docs()->size(), 1u);
    w.write(*this, before_last);
    const Bytes on_disk = v.file(id);
    update(text_of_edit(3));
    expect_same_document(plaintext(v.file(id)), plaintext(full_update(on_disk, text_of_edit(3))));
  }
}

TEST_F(Nc05Documents, AFailedWriteKeepsNoDocument) {
  create(text_of_edit(0));
  update(text_of_edit(1));
  const Bytes on_disk = v.file(id);
  v.io.fail_write = [](const Path&) { return std::optional(IoFailureKind::Other); };
  EXPECT_FALSE(v.call("note_update", {{"noteId", id}, {"plaintext", text_of_edit(2)}}));
  v.io.fail_write = nullptr;
  EXPECT_EQ(docs()->size(), 0u);
  update(text_of_edit(3));
  expect_same_document(plaintext(v.file(id)), plaintext(full_update(on_disk, text_of_edit(3))));
}

TEST_F(Nc05Documents, LockingDropsTheDocuments) {
  create(text_of_edit(0));
  update(text_of_edit(1));
  std::weak_ptr<NoteDocCache> held = docs();
  ASSERT_EQ(held.lock()->size(), 1u);
  v.lock();
  EXPECT_TRUE(held.expired());
  v.unlock();
  EXPECT_EQ(docs()->size(), 0u);
  const Bytes on_disk = v.file(id);
  update(text_of_edit(2));
  expect_same_document(plaintext(v.file(id)), plaintext(full_update(on_disk, text_of_edit(2))));
}

TEST(NoteDocCacheEntries, ANonceOfAnotherRecordDropsTheEntry) {
  NoteDocCache cache;
  const NoteDocCache::NoteKey note{1};
  const NoteDocCache::Nonce written{7}, other{8};
  const Bytes record_plaintext = {1, 2, 3};
  cache.put(note, written, crdt::Document::create(crdt::ActorId{1}), SecretBytes(ByteView(record_plaintext)));
  SecretBytes kept;
  EXPECT_FALSE(cache.take(note, other, &kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(cache.size(), 0u);
  cache.put(note, written, crdt::Document::create(crdt::ActorId{1}), SecretBytes(ByteView(record_plaintext)));
  EXPECT_TRUE(cache.take(note, written, &kept));
  EXPECT_EQ(Bytes(kept.view().begin(), kept.view().end()), record_plaintext);
  EXPECT_EQ(cache.size(), 0u);  // taken out until put back
}

TEST(NoteDocCacheEntries, TheBudgetDropsTheLeastRecentlyKept) {
  auto doc = [] {
    crdt::Document d = crdt::Document::create(crdt::ActorId{1});
    d.put_text_object().value();
    d.splice_text(0, 0, std::string(2000, 'x')).value();
    d.commit(1);
    return d;
  };
  const size_t one = doc().memory_size();
  NoteDocCache cache(one * 2 + one / 2);
  const NoteDocCache::Nonce n{1};
  for (uint8_t i = 1; i <= 3; ++i) cache.put(NoteDocCache::NoteKey{i}, n, doc());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.take(NoteDocCache::NoteKey{1}, n));
  EXPECT_TRUE(cache.take(NoteDocCache::NoteKey{3}, n));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace zuvo::notes::test
