// Tests of the search delta log: building and replay.
#include <gtest/gtest.h>

#include "core/plugins/notes/search_sync_core/persist_plan.h"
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
  k.fill(0x42);
  return k;
}();
const AccountHash kVault = [] {
  AccountHash v;
  v.bytes.fill(0x17);
  return v;
}();

wire::Nonce nonce_of(std::uint8_t b) {
  wire::Nonce n;
  n.fill(b);
  return n;
}

// A vault's search files built the way the persist builds them: a
// snapshot, then one record per batch of changes appended to its log.
struct Files {
  Bytes snapshot;
  Bytes log;
  std::vector<std::size_t> record_ends;
};

const std::vector<std::vector<DeltaOp>> kBatches = {
    {DeltaUpsert{"n1", nonce_of(11), "Caf\u00E9", "new body for the first note", {}}},
    {DeltaRemove{"n2"}, DeltaUpsert{"n4", nonce_of(4), "Four", "a fourth note appears", {}}},
    {DeltaUpsert{"n3", nonce_of(13), "Three", "third body", {{std::string(64, 'e'), "scan", "na\u00EFve text"}}}},
};

SearchIndex base_index() {
  SearchIndex index;
  index_document(index, {"n1", "Caf\u00E9", "old body"}, kNone);
  index_document(index, {"n2", "Two", "second"}, kNone);
  index_document(index, {"n3", "Three", "third"}, kNone);
  return index;
}

const Manifest kBaseManifest = {{"n1", nonce_of(1)}, {"n2", nonce_of(2)}, {"n3", nonce_of(3)}};

Files build_files() {
  Files f;
  f.snapshot = encode_search_snapshot(kKey, kVault, kBaseManifest, base_index()).value();
  const auto fp = header_fingerprint(f.snapshot).value();
  f.log = new_delta_log(fp, 1, nullptr).value();
  for (const auto& batch : kBatches) {
    const auto payload = encode_search_delta_ops(batch);
    const auto record = seal_delta_payload(kKey, kVault, fp, 1, payload.view()).value();
    f.log.insert(f.log.end(), record.begin(), record.end());
    f.record_ends.push_back(f.log.size());
  }
  return f;
}

struct Hydrated {
  SearchSnapshot snapshot;
  ReplayResult replay;
};

Hydrated hydrate(const Bytes& snapshot, std::optional<ByteView> log) {
  Hydrated h{load_search_snapshot(kKey, kVault, snapshot).value(), {}};
  h.replay = replay_search_delta(kKey, kVault, snapshot, log, log ? std::optional<std::uint64_t>(log->size())
                                                                  : std::nullopt,
                                 h.snapshot.index, h.snapshot.manifest, kNone);
  return h;
}

TEST(SearchLog, SnapshotPlusLogEqualsReindex) {
  const auto files = build_files();
  const auto h = hydrate(files.snapshot, ByteView(files.log));
  EXPECT_EQ(h.replay.records_applied, 3u);
  ASSERT_TRUE(h.replay.status.has_value());
  EXPECT_EQ(h.replay.status->sequence, 1u);
  EXPECT_EQ(h.replay.status->length, files.log.size());

  // From scratch: index the final notes directly.
  SearchIndex fresh;
  index_document(fresh, {"n1", "Caf\u00E9", "new body for the first note"}, kNone);
  index_document(fresh, {"n3", "Three", "third body"}, kNone);
  index_attachment_texts(fresh, "n3", {{std::string(64, 'e'), "scan", "na\u00EFve text"}}, kNone);
  index_document(fresh, {"n4", "Four", "a fourth note appears"}, kNone);
  EXPECT_EQ(view_of(h.snapshot.index), view_of(fresh));
  EXPECT_EQ(h.snapshot.manifest, (Manifest{{"n1", nonce_of(11)}, {"n3", nonce_of(13)}, {"n4", nonce_of(4)}}));
}

// A persist killed at any byte of an append leaves a log that loads the
// records before the torn one; the next append first cuts the file there.
TEST(SearchLog, TornTailAtEveryCut) {
  const auto files = build_files();
  const std::size_t second_end = files.record_ends[1];
  for (std::size_t cut = second_end; cut < files.log.size(); cut += 7) {
    const auto h = hydrate(files.snapshot, ByteView(files.log.data(), cut));
    ASSERT_EQ(h.replay.records_applied, 2u) << cut;
    EXPECT_EQ(h.replay.status->length, second_end);
  }
  const auto h = hydrate(files.snapshot, ByteView(files.log.data(), second_end + 3));
  SearchIndex expected = load_search_snapshot(kKey, kVault, files.snapshot)->index;
  Manifest m = kBaseManifest;
  apply_search_delta_ops(expected, m, kBatches[0], kNone);
  apply_search_delta_ops(expected, m, kBatches[1], kNone);
  EXPECT_EQ(view_of(h.snapshot.index), view_of(expected));

  // The persist that follows appends after the cut and everything loads.
  Bytes repaired(files.log.begin(), files.log.begin() + static_cast<std::ptrdiff_t>(h.replay.status->length));
  repaired.insert(repaired.end(), files.log.begin() + static_cast<std::ptrdiff_t>(second_end), files.log.end());
  EXPECT_EQ(hydrate(files.snapshot, ByteView(repaired)).replay.records_applied, 3u);
}

TEST(SearchLog, LogsThatDoNotBelong) {
  const auto files = build_files();
  // A new snapshot was renamed into place but the persist died before the
  // log was replaced: the old log names the old snapshot and is ignored.
  const auto newer = encode_search_snapshot(kKey, kVault, kBaseManifest, base_index()).value();
  auto h = hydrate(newer, ByteView(files.log));
  EXPECT_FALSE(h.replay.status.has_value());
  EXPECT_EQ(h.replay.records_applied, 0u);
  // The next persist then writes a full snapshot.
  const PersistInputs in{header_fingerprint(newer), 100, h.replay.status, true, newer.size()};
  EXPECT_EQ(choose_search_persist(in).mode, PersistChoice::Mode::FullSnapshot);

  // Another vault's log does not open: the replay stops at the first record.
  AccountHash other = kVault;
  other.bytes[0] ^= 1;
  SearchSnapshot s = *load_search_snapshot(kKey, kVault, files.snapshot);
  const auto r = replay_search_delta(kKey, other, files.snapshot, ByteView(files.log), std::nullopt, s.index,
                                     s.manifest, kNone);
  EXPECT_EQ(r.records_applied, 0u);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.status->length, kDeltaHeaderLength);

  // A record with another sequence ends the replay there.
  const auto fp = header_fingerprint(files.snapshot).value();
  Bytes mixed(files.log.begin(), files.log.begin() + static_cast<std::ptrdiff_t>(files.record_ends[0]));
  const auto payload = encode_search_delta_ops(kBatches[1]);
  const auto wrong = seal_delta_payload(kKey, kVault, fp, 2, payload.view()).value();
  mixed.insert(mixed.end(), wrong.begin(), wrong.end());
  EXPECT_EQ(hydrate(files.snapshot, ByteView(mixed)).replay.records_applied, 1u);

  // A log reported longer than the cap is not read.
  SearchSnapshot t = *load_search_snapshot(kKey, kVault, files.snapshot);
  EXPECT_FALSE(replay_search_delta(kKey, kVault, files.snapshot, ByteView(files.log), kDeltaMaxFileLength + 1,
                                   t.index, t.manifest, kNone)
                   .status.has_value());
  EXPECT_FALSE(hydrate(files.snapshot, std::nullopt).replay.status.has_value());
}

}  // namespace
}  // namespace zuvo::search
