// Tests of search persist runs and hydration against a vault folder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/plugins/notes/search_sync_core/search_hydrate.h"
#include "core/plugins/notes/search_sync_core/search_persist.h"
#include "core/search/persist/search_log.h"
#include "core/search/persist/search_sealed.h"
#include "core/search/search_fixtures.h"

namespace zuvo::search {
namespace {

using testing::FixedDetector;
using testing::view_of;

const FixedDetector kNone;
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k;
  k.fill(7);
  return k;
}();
AccountHash vault_of(std::uint8_t b) {
  AccountHash v;
  v.bytes.fill(b);
  return v;
}

// The two files in memory. A crash point makes the n-th storage call die:
// an append leaves `torn` bytes of its record, an atomic write leaves the
// old file.
class MemoryFiles final : public SearchFiles {
 public:
  std::optional<Bytes> snapshot, log;
  int calls_until_crash = -1;
  std::size_t torn = 0;

  std::optional<Bytes> read_snapshot_prefix(std::size_t n) override {
    if (!snapshot) return std::nullopt;
    return Bytes(snapshot->begin(), snapshot->begin() + static_cast<std::ptrdiff_t>(std::min(n, snapshot->size())));
  }
  std::optional<std::uint64_t> snapshot_length() override {
    if (!snapshot) return std::nullopt;
    return snapshot->size();
  }
  bool log_exists() override { return log.has_value(); }
  bool write_snapshot(ByteView b) override {
    if (crash()) return false;
    snapshot = Bytes(b.begin(), b.end());
    return true;
  }
  bool write_log(ByteView b) override {
    if (crash()) return false;
    log = Bytes(b.begin(), b.end());
    return true;
  }
  bool truncate_log(std::uint64_t n) override {
    if (crash() || !log) return false;
    log->resize(n);
    return true;
  }
  bool append_log(ByteView b) override {
    if (!log) return false;
    if (crash()) {
      log->insert(log->end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(torn, b.size())));
      return false;
    }
    log->insert(log->end(), b.begin(), b.end());
    return true;
  }

 private:
  bool crash() { return calls_until_crash >= 0 && calls_until_crash-- == 0; }
};

wire::Nonce nonce_of(std::uint8_t b) {
  wire::Nonce n;
  n.fill(b);
  return n;
}

// A note edit as the note-writing code makes it: the index and the pending change.
void edit(SearchState& state, const std::string& id, const std::string& title, const std::string& body) {
  {
    auto slot = state.index.lock();
    index_document(slot->index, {id, title, body}, kNone);
  }
  record_pending_upsert(state, id, title, body, {});
}

// What an unlock would load from the files.
SearchIndex hydrate(const MemoryFiles& files, const AccountHash& vault) {
  auto snap = load_search_snapshot(kKey, vault, *files.snapshot);
  EXPECT_TRUE(snap.has_value());
  if (!snap) return {};
  replay_search_delta(kKey, vault, *files.snapshot, files.log ? std::optional<ByteView>(*files.log) : std::nullopt,
                      std::nullopt, snap->index, snap->manifest, kNone);
  return std::move(snap->index);
}

TEST(SearchPersistRun, SnapshotThenDeltasThenCrashes) {
  const AccountHash vault = vault_of(1);
  SearchState state;
  install_search_index(state, SearchIndex{}, vault);
  Manifest disk;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "n" + std::to_string(i);
    edit(state, id, "Title " + id, "body of note " + id);
    disk[id] = nonce_of(static_cast<std::uint8_t>(i));
  }
  MemoryFiles files;
  EXPECT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Snapshot);
  EXPECT_TRUE(search_index_is_persisted(state));
  EXPECT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Nothing);

  edit(state, "n1", "Title n1", "changed words");
  disk["n1"] = nonce_of(11);
  EXPECT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Delta);
  EXPECT_EQ(view_of(hydrate(files, vault)), view_of(snapshot_search_index(state)));
  auto before_crash = view_of(snapshot_search_index(state));

  // Killed in the middle of the next append, at several points.
  for (std::size_t torn : {std::size_t{0}, std::size_t{3}, std::size_t{40}, std::size_t{90}}) {
    edit(state, "n2", "Title n2", "edit number " + std::to_string(torn));
    const auto status = search_sync_status(state);
    files.calls_until_crash = 1;  // the truncate passes, the append dies
    files.torn = torn;
    EXPECT_EQ(persist_search_index(state, kKey, vault, disk, files).error(), SearchPersistError::Io);
    EXPECT_EQ(search_sync_status(state), status);
    EXPECT_FALSE(search_index_is_persisted(state));
    EXPECT_EQ(view_of(hydrate(files, vault)), before_crash) << torn;  // the torn record is skipped
    files.calls_until_crash = -1;
    // The survivor persists again: it cuts the torn tail and appends.
    ASSERT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Delta);
    before_crash = view_of(snapshot_search_index(state));
    EXPECT_EQ(view_of(hydrate(files, vault)), before_crash);
  }

  // Killed between the new snapshot and its log: the old log names the old
  // snapshot, so the load ignores it and the new snapshot holds everything.
  refresh_search_singletons(state, "n3", {{std::string(64, 'a'), "scan", "attached words"}}, kNone);
  files.calls_until_crash = 1;
  EXPECT_EQ(persist_search_index(state, kKey, vault, disk, files).error(), SearchPersistError::Io);
  EXPECT_EQ(view_of(hydrate(files, vault)), view_of(snapshot_search_index(state)));
  files.calls_until_crash = -1;
  EXPECT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Snapshot);
  EXPECT_EQ(search_sync_status(state)->sequence, 2u);
  EXPECT_EQ(view_of(hydrate(files, vault)), view_of(snapshot_search_index(state)));
}

TEST(SearchPersistRun, NeverWritesAnotherVaultsIndex) {
  SearchState state;
  install_search_index(state, SearchIndex{}, vault_of(1));
  edit(state, "n", "T", "B");
  MemoryFiles files;
  EXPECT_EQ(persist_search_index(state, kKey, vault_of(2), {{"n", nonce_of(1)}}, files).error(),
            SearchPersistError::VaultMismatch);
  EXPECT_FALSE(files.snapshot.has_value());
  EXPECT_FALSE(files.log.has_value());
  EXPECT_FALSE(search_index_is_persisted(state));
  clear_search_state(state);
  record_pending_upsert(state, "n", "T", "B", {});
  EXPECT_EQ(persist_search_index(state, kKey, vault_of(1), {}, files).error(), SearchPersistError::VaultMismatch);
  EXPECT_EQ(search_persist_reason(SearchPersistError::Encode), "encode");
}

// Persists from several threads never interleave their file writes, and
// every edit made meanwhile reaches the files.
TEST(SearchPersistRun, ConcurrentPersistsAndEdits) {
  const AccountHash vault = vault_of(4);
  SearchState state;
  install_search_index(state, SearchIndex{}, vault);
  MemoryFiles files;
  Manifest disk;
  for (int i = 0; i < 20; ++i) disk["n" + std::to_string(i)] = nonce_of(static_cast<std::uint8_t>(i));
  std::atomic<bool> done{false};
  std::vector<std::thread> persisters;
  for (int t = 0; t < 3; ++t)
    persisters.emplace_back([&] {
      while (!done) (void)persist_search_index(state, kKey, vault, disk, files);
    });
  for (int round = 0; round < 60; ++round) {
    const std::string id = "n" + std::to_string(round % 20);
    edit(state, id, "T" + id, "round " + std::to_string(round));
  }
  done = true;
  for (auto& t : persisters) t.join();
  ASSERT_TRUE(persist_search_index(state, kKey, vault, disk, files).has_value());
  EXPECT_TRUE(search_index_is_persisted(state));
  EXPECT_EQ(view_of(hydrate(files, vault)), view_of(snapshot_search_index(state)));
}

}  // namespace
}  // namespace zuvo::search

namespace zuvo::search {
namespace {

TEST(SearchHydrate, ReconcilesWithTheNotesOnDisk) {
  const AccountHash vault = vault_of(9);
  std::map<std::string, NoteDocument> notes = {
      {"a", {"A", "alpha words", {}}},
      {"b", {"B", "beta words", {{std::string(64, 'b'), "scan", "scanned beta"}}}},
      {"c", {"C", "gamma words", {}}},
  };
  Manifest disk = {{"a", nonce_of(1)}, {"b", nonce_of(2)}, {"c", nonce_of(3)}};
  int reads = 0;
  const NoteReader reader = [&](std::string_view id) -> std::optional<NoteDocument> {
    ++reads;
    const auto it = notes.find(std::string(id));
    if (it == notes.end()) return std::nullopt;
    return it->second;
  };

  // No files yet: every readable note is indexed.
  SearchState state;
  auto h = hydrate_search_state(state, kKey, vault, {}, std::nullopt, std::nullopt, disk, reader, kNone);
  EXPECT_EQ(h.reindexed, 3u);
  EXPECT_EQ(h.total, 3u);
  EXPECT_EQ(search_sync_status(state), std::nullopt);
  EXPECT_EQ(snapshot_pending_changes(state).entries.size(), 3u);
  MemoryFiles files;
  ASSERT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Snapshot);

  // Everything current: no note is read.
  reads = 0;
  SearchState again;
  h = hydrate_search_state(again, kKey, vault, {*files.snapshot}, ByteView(*files.log), files.log->size(), disk,
                           reader, kNone);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(h.reindexed, 0u);
  EXPECT_EQ(view_of(snapshot_search_index(again)), view_of(snapshot_search_index(state)));
  EXPECT_TRUE(search_sync_status(again).has_value());

  // b deleted, c rewritten, d new and unreadable.
  notes.erase("b");
  notes["c"] = {"C", "gamma rewritten", {}};
  disk.erase("b");
  disk["c"] = nonce_of(33);
  disk["d"] = nonce_of(4);
  SearchState third;
  h = hydrate_search_state(third, kKey, vault, {*files.snapshot}, ByteView(*files.log), std::nullopt, disk, reader,
                           kNone);
  EXPECT_EQ(h.reindexed, 1u);
  EXPECT_EQ(h.total, 3u);
  const auto index = snapshot_search_index(third);
  EXPECT_FALSE(index_has_doc(index, "b"));
  EXPECT_FALSE(index_has_attachment_docs(index, "b"));
  EXPECT_EQ(exact_pass(index, "rewritten").size(), 1u);
  const auto pending = snapshot_pending_changes(third).entries;
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].note_id, "b");
  EXPECT_TRUE(pending[0].removed);
  EXPECT_EQ(pending[1].note_id, "c");
  EXPECT_EQ(search_state_vault(third), vault);
}

// A deletion pulled from another device keeps the note's file, marked: the
// note leaves the index as a vanished one does, and stays out of it.
TEST(SearchHydrate, ANoteMarkedDeletedLeavesTheIndexAndStaysOut) {
  const AccountHash vault = vault_of(9);
  std::map<std::string, NoteDocument> notes = {
      {"a", {"A", "alpha words", {}}},
      {"b", {"B", "beta words", {{std::string(64, 'b'), "scan", "scanned beta"}}}},
  };
  Manifest disk = {{"a", nonce_of(1)}, {"b", nonce_of(2)}};
  const NoteReader reader = [&](std::string_view id) -> std::optional<NoteDocument> {
    const auto it = notes.find(std::string(id));
    if (it == notes.end()) return std::nullopt;
    return it->second;
  };
  SearchState state;
  hydrate_search_state(state, kKey, vault, {}, std::nullopt, std::nullopt, disk, reader, kNone);
  MemoryFiles files;
  ASSERT_EQ(persist_search_index(state, kKey, vault, disk, files), PersistMode::Snapshot);

  NoteDocument marked;
  marked.deleted = true;
  notes["b"] = marked;
  disk["b"] = nonce_of(22);
  SearchState second;
  auto h = hydrate_search_state(second, kKey, vault, {*files.snapshot}, ByteView(*files.log), std::nullopt, disk,
                                reader, kNone);
  EXPECT_EQ(h.reindexed, 0u);
  auto index = snapshot_search_index(second);
  EXPECT_FALSE(index_has_doc(index, "b"));
  EXPECT_FALSE(index_has_attachment_docs(index, "b"));
  EXPECT_TRUE(exact_pass(index, "beta").empty());
  EXPECT_EQ(exact_pass(index, "alpha").size(), 1u);
  const auto pending = snapshot_pending_changes(second).entries;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].note_id, "b");
  EXPECT_TRUE(pending[0].removed);

  // An index kept by an older build holds the marked note as current (its
  // text went in whole, mark and all): it goes all the same; a note that
  // only mentions the word stays, and neither is indexed again.
  notes["b"] = {"B", "---\ndeleted: 2026-12-01T10:00:00Z\n---\nbeta words", {}};
  notes["c"] = {"C", "the deleted scene", {}};
  disk["c"] = nonce_of(3);
  SearchState older;
  hydrate_search_state(older, kKey, vault, {}, std::nullopt, std::nullopt, disk, reader, kNone);
  MemoryFiles kept;
  ASSERT_EQ(persist_search_index(older, kKey, vault, disk, kept), PersistMode::Snapshot);
  ASSERT_EQ(exact_pass(snapshot_search_index(older), "beta").size(), 1u);
  notes["b"] = marked;
  SearchState upgraded;
  h = hydrate_search_state(upgraded, kKey, vault, {*kept.snapshot}, ByteView(*kept.log), std::nullopt, disk, reader,
                           kNone);
  EXPECT_EQ(h.reindexed, 0u);
  index = snapshot_search_index(upgraded);
  EXPECT_FALSE(index_has_doc(index, "b"));
  EXPECT_TRUE(index_has_doc(index, "c"));
  EXPECT_EQ(exact_pass(index, "scene").size(), 1u);
  notes.erase("c");
  disk.erase("c");

  // From an index that never held it (or held it no more), it stays out
  // and nothing is recorded.
  SearchState third;
  h = hydrate_search_state(third, kKey, vault, {}, std::nullopt, std::nullopt, disk, reader, kNone);
  EXPECT_EQ(h.reindexed, 1u);
  EXPECT_FALSE(index_has_doc(snapshot_search_index(third), "b"));
  const auto fresh = snapshot_pending_changes(third).entries;
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].note_id, "a");
}

}  // namespace
}  // namespace zuvo::search
