// The planes' sync-state records, the vault manifest digest (known answers
// from a stand-alone SHA-256) and the materialisation progress counters.
#include <gtest/gtest.h>

#include "core/plugins/sync/state/sync_records.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// The view borrows the text, so the characters must outlive its use; the string literals passed
// here do.
ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::array<uint8_t, 16> id(uint8_t b) {
  std::array<uint8_t, 16> v{};
  v.fill(b);
  return v;
}
std::array<uint8_t, 24> nonce(uint8_t b) {
  std::array<uint8_t, 24> v{};
  v.fill(b);
  return v;
}

TEST(VaultManifest, KnownAnswersAndOrder) {
  // A manifest without entries still encodes to 31 bytes, so an empty vault has a digest of its
  // own.
  auto empty = encode_vault_manifest({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 31u);
  EXPECT_EQ(hex_lower(*vault_manifest_digest({})),
            "c058df9aa60a7191745f34cd253f0d55dcb6d0b41428fc1f347dd95343f19f3b");
  // One expected digest serves both listing orders below, so devices that list the same blobs
  // differently still agree.
  const std::string two = "c26c6bac1b3c525a6f6c35b96b3134326f0742bdc96d66bc8b16dc3130090431";
  EXPECT_EQ(hex_lower(*vault_manifest_digest({{id(1), nonce(0xaa)}, {id(2), nonce(0xbb)}})), two);
  EXPECT_EQ(hex_lower(*vault_manifest_digest({{id(2), nonce(0xbb)}, {id(1), nonce(0xaa)}})), two);
  // Two entries for one blob id are refused, since neither nonce could be preferred.
  EXPECT_FALSE(vault_manifest_digest({{id(1), nonce(1)}, {id(1), nonce(2)}}));

  std::map<std::array<uint8_t, 16>, std::array<uint8_t, 24>> local{{id(1), nonce(0xaa)}, {id(2), nonce(0xbb)}};
  auto expected = *vault_manifest_digest({{id(1), nonce(0xaa)}, {id(2), nonce(0xbb)}});
  EXPECT_TRUE(local_manifest_matches(local, expected));
  // Changing one blob's nonce from bb to bc is enough to break the match.
  local[id(2)] = nonce(0xbc);
  EXPECT_FALSE(local_manifest_matches(local, expected));
  // With no expected digest nothing matches, not even an empty vault.
  EXPECT_FALSE(local_manifest_matches({}, std::nullopt));
}

TEST(SyncRecords, BlobsListingsAndObservations) {
  SyncState s;
  // Starts from a stale record with a head, to show that syncing replaces the entry whole: nonce
  // and version come from the pulled entry and the old head "h1" is gone.
  s.blobs["k"] = BlobSyncState{"old", {"h1"}, 1};
  PulledMeta entry;
  entry.content_nonce = nonce(0xab);
  entry.version = 7;
  record_blob_synced(s, "k", entry);
  EXPECT_EQ(s.blobs.at("k"), (BlobSyncState{"abababababababababababababababababababababababab", {}, 7}));
  EXPECT_EQ(recorded_content_nonce_hex(s, "k"), hex_lower(nonce(0xab)));
  EXPECT_FALSE(recorded_content_nonce_hex(s, "unknown"));

  PulledMeta note;
  // A listing counts as a note by exclusion: its id is neither a singleton nor in the second set,
  // and it carries no attachment id.
  note.blob_id = id(5);
  std::vector<SyncId> singletons{id(9)};
  EXPECT_TRUE(is_note_listing(note, singletons, {}));
  EXPECT_FALSE(is_note_listing(note, singletons, {id(5)}));
  PulledMeta prefs = note;
  prefs.blob_id = id(9);
  EXPECT_FALSE(is_note_listing(prefs, singletons, {}));
  PulledMeta attachment = note;
  attachment.attachment_id = std::array<uint8_t, 32>{};
  EXPECT_FALSE(is_note_listing(attachment, singletons, {}));

  std::array<uint8_t, 32> head{};
  SyncState log;
  // Recording the same head and counters twice adds one entry, so an idle vault does not fill the
  // log.
  record_vv_observation(log, head, {{id(1), 3}});
  record_vv_observation(log, head, {{id(1), 3}});
  EXPECT_EQ(log.vv_log.size(), 1u);
  EXPECT_EQ(log.vv_log[0].version_vector[0].device_id_hex, hex_lower(id(1)));
  // Counters 100 to 399 are all new, and the log drops its oldest entries beyond 256. The first
  // one kept is 100 + 300 - 256 = 144.
  for (uint64_t i = 0; i < 300; ++i) record_vv_observation(log, head, {{id(1), 100 + i}});
  ASSERT_EQ(log.vv_log.size(), kVvLogEntries);
  EXPECT_EQ(log.vv_log.front().version_vector[0].counter, 100u + 300 - 256);
  EXPECT_EQ(log.vv_log.back().version_vector[0].counter, 399u);
}

TEST(SyncRecords, PersonalityFreshness) {
  struct Case {
    const char* text;
    uint64_t value;
  };
  // The result is the largest usable updated_at: -1 is skipped and 9 beats 5. Fractions, missing
  // members, entries that are not objects and text of the wrong shape count as nothing, leaving 0
  // instead of an error.
  for (auto c : std::vector<Case>{{R"({"directives": [{"updated_at": 5}, {"updated_at": -1}, {"updated_at": 9}]})", 9},
                                  {R"({"directives": {}})", 0},
                                  {R"({"directives": [{"updated_at": 1.5}, {"x": 3}, 4]})", 0},
                                  {"not json", 0},
                                  {"[]", 0}})
    EXPECT_EQ(personality_directives_updated_at(bytes_of(c.text)), c.value) << c.text;
}

TEST(MaterialisationProgress, RunsAndSnapshots) {
  // The counters are shared by the whole process, so generations are compared with this snapshot,
  // not with fixed numbers.
  auto before = reconcile_progress_snapshot();
  // A run of zero items is no run: the generation stays as it was.
  begin_materialisation_progress(0);
  EXPECT_EQ(reconcile_progress_snapshot().generation, before.generation);
  begin_materialisation_progress(3);
  advance_materialisation_progress();
  advance_materialisation_progress();
  auto mid = reconcile_progress_snapshot();
  EXPECT_EQ(mid.done, 2u);
  EXPECT_EQ(mid.total, 3u);
  EXPECT_TRUE(mid.active);
  EXPECT_EQ(mid.generation, before.generation + 1);
  begin_materialisation_progress(0);  // keeps the run
  EXPECT_EQ(reconcile_progress_snapshot().done, 2u);
  // Finishing moves done up to the total, from 2 to 3 here, even though one item was never
  // reported.
  finish_materialisation_progress();
  auto done = reconcile_progress_snapshot();
  EXPECT_EQ(done.done, 3u);
  EXPECT_FALSE(done.active);
  // A late report after the end must not make the finished run look active again.
  advance_materialisation_progress();
  EXPECT_FALSE(reconcile_progress_snapshot().active);  // beyond the total
  EXPECT_EQ(progress_counts_json(ProgressCounts{1, 2, 3, true}),
            R"({"done":1,"total":2,"generation":3,"active":true})");
}

}  // namespace
}  // namespace zuvo::sync
