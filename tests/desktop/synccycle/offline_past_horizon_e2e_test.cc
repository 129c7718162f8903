// A device that stays away from the server while the other one edits,
// writes and deletes notes, until the server has reclaimed the deletions
// (its clock moved past the tombstone horizon), each device a zuvo_headless
// process against zuvo_test_server. The device's cursor has expired; the
// listing from 0 brings it back: the deleted notes move to its quarantine,
// its own edits of them included, and go nowhere; the note both devices
// edited merges; its new note reaches the other device; a quarantined note
// restores and another one deletes. This holds when the reclaimed deletions
// are the server's newest changes, when a later change stands above them,
// and when the listing comes in pages. A note kept against a deletion only
// after the server reclaimed it goes out as a new note; one unchanged here
// that a listing from the start leaves out moves to quarantine.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

struct Comeback {
  const char* name;
  bool later_change;  // A writes once more after the deletions were reclaimed
  int page_size;      // of the server's listing; 0 for its own
};

constexpr Comeback kComebacks[] = {
    {"TheNewestChangesAreReclaimedDeletions", false, 0},
    {"ALaterChangeStandsAboveThem", true, 0},
    {"TheListingComesInPages", true, 4},
};

class OfflinePastHorizon : public TwoDevices, public ::testing::WithParamInterface<Comeback> {};

std::string note(int i, const std::string& first, const std::string& second) {
  return "# Note " + std::to_string(i) + "\n\n" + first + "\n\n" + second + "\n";
}

TEST_P(OfflinePastHorizon, TheDeviceComesBackThroughAListingFromTheStart) {
  const Comeback& c = GetParam();
  if (c.page_size) {
    server_.reset();
    server_ = std::make_unique<TestServer>(
        dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(), "--keepalive-ms", "1000",
                                       "--page-size", std::to_string(c.page_size)});
    ASSERT_TRUE(server_->up());
  }
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(a_->create(note(i, "first line", "second line")));
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->ids(), a_->ids());

  // B goes away. A edits two notes and writes one, then deletes four, so
  // that the deletions are its newest changes.
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", "http://127.0.0.1:9"}});
  // A cycle of B's own loop begun before still reaches the server: it ends
  // before A changes anything, or B would take A's edits with it.
  EXPECT_NE(b_->settled_status()["state"], "syncing");
  for (int i : {0, 1}) a_->update(ids[i], note(i, "first line, edited on A", "second line"));
  const std::string from_a = a_->create("# From A\n\nwritten while B was away\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  const std::vector<std::string> deleted(ids.begin() + 4, ids.end());
  for (const auto& id : deleted) {
    a_->ok("notes|note_delete", {{"noteId", id}});
    a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(id)}});
  }
  ASSERT_EQ(a_->sync()["state"], "idle");

  // The server's clock passes the horizon; A syncs on.
  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  std::set<std::string> kept(ids.begin(), ids.begin() + 4);
  kept.insert(from_a);
  if (c.later_change) kept.insert(a_->create("# Later\n\nwritten once the deletions were gone\n"));
  EXPECT_EQ(a_->sync()["state"], "idle");
  const json reclaimed = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["reclaimed"];
  for (const auto& id : deleted)
    EXPECT_NE(std::find(reclaimed.begin(), reclaimed.end(), bare_hex(id)), reclaimed.end()) << id;

  // Meanwhile B edits two of the deleted notes and one that A edited, and
  // writes one; then it comes back.
  for (int i : {4, 5}) b_->update(ids[i], note(i, "first line", "second line, edited on B"));
  b_->update(ids[0], note(0, "first line", "second line, edited on B"));
  const std::string from_b = b_->create("# From B\n\nwritten while away\n");
  kept.insert(from_b);
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(b_->sync()["state"], "idle") << round;
    EXPECT_EQ(a_->sync()["state"], "idle") << round;
  }

  // The deleted notes are in B's quarantine, with B's edits, and nowhere
  // else.
  std::map<std::string, std::string> file_of;
  for (const auto& row : b_->ok("sync|sync_list_quarantine")) file_of[row["note_id_hex"]] = row["file_name"];
  std::set<std::string> quarantined;
  for (const auto& [id, file] : file_of) quarantined.insert(id);
  EXPECT_EQ(quarantined, std::set<std::string>(deleted.begin(), deleted.end()));
  for (int i : {4, 5})
    EXPECT_EQ(b_->ok("sync|sync_read_quarantine", {{"fileName", file_of[ids[i]]}}),
              note(i, "first line", "second line, edited on B"));
  EXPECT_EQ(a_->ids(), kept);
  EXPECT_EQ(b_->ids(), kept);
  for (const auto& id : kept) EXPECT_EQ(a_->read(id), b_->read(id)) << id;
  EXPECT_EQ(a_->read(ids[0]), note(0, "first line, edited on A", "second line, edited on B"));
  EXPECT_EQ(b_->read(ids[1]), note(1, "first line, edited on A", "second line"));
  EXPECT_EQ(a_->read(from_b), "# From B\n\nwritten while away\n");

  // One quarantined note comes back as a new note and reaches A; another
  // one goes for good.
  const std::string restored =
      b_->ok("sync|sync_restore_quarantine", {{"fileName", file_of[ids[4]]}}).get<std::string>();
  EXPECT_EQ(b_->read(restored), note(4, "first line", "second line, edited on B"));
  EXPECT_EQ(b_->ok("sync|sync_delete_quarantine", {{"fileName", file_of[ids[6]]}}), nullptr);
  std::set<std::string> left;
  for (const auto& row : b_->ok("sync|sync_list_quarantine")) left.insert(row["note_id_hex"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{ids[5], ids[7]}));
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(restored), note(4, "first line", "second line, edited on B"));
  expect_same_notes();
}

INSTANTIATE_TEST_SUITE_P(Listings, OfflinePastHorizon, ::testing::ValuesIn(kComebacks),
                         [](const ::testing::TestParamInfo<Comeback>& info) { return std::string(info.param.name); });

// B edits a note that A deletes, and keeps its edit against the deletion
// only once the server has reclaimed that deletion: the note goes out as a
// new one, B's cycles refuse nothing, and A gets the note back.
class PastHorizon : public TwoDevices {
 protected:
  // Whether the server has reclaimed the note's deletion.
  bool reclaimed(const std::string& id) {
    const json held = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["reclaimed"];
    return std::find(held.begin(), held.end(), bare_hex(id)) != held.end();
  }
  // A's next cycles leave `gone` in A's quarantine and nowhere else, and
  // `stays` as it was; both devices end with the same notes.
  void expect_only_in_quarantine_of_a(const std::string& gone, const std::string& stays) {
    for (int round = 0; round < 2; ++round) EXPECT_EQ(a_->sync()["state"], "idle") << round;
    EXPECT_FALSE(a_->ids().contains(gone));
    std::set<std::string> quarantined;
    for (const auto& row : a_->ok("sync|sync_list_quarantine")) quarantined.insert(row["note_id_hex"].get<std::string>());
    EXPECT_EQ(quarantined, std::set<std::string>{gone});
    EXPECT_EQ(a_->read(stays), note(1, "stays", "on both"));
    EXPECT_EQ(b_->sync()["state"], "idle");
    EXPECT_EQ(a_->ids(), b_->ids());
  }
};
class KeptPastHorizon : public PastHorizon {};

TEST_F(KeptPastHorizon, ANoteKeptAgainstAReclaimedDeletionGoesOutAsANewNote) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = a_->create(note(0, "first line", "second line"));
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // B is away while A deletes, so that its edit comes before the deletion
  // reaches it: a poke from A's cycle would otherwise let B's own cycle take
  // the deletion first.
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", "http://127.0.0.1:9"}});
  a_->ok("notes|note_delete", {{"noteId", id}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  const std::string edited = note(0, "first line", "second line, edited on B");
  b_->update(id, edited);
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  b_->sync();
  ASSERT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(id)}));

  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  ASSERT_TRUE(reclaimed(id));

  EXPECT_EQ(b_->call("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(id)}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(b_->read(id), edited);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(b_->sync()["state"], "idle") << round;
    EXPECT_EQ(a_->sync()["state"], "idle") << round;
  }
  EXPECT_EQ(a_->read(id), edited);
  EXPECT_EQ(b_->read(id), edited);
  EXPECT_TRUE(b_->ok("sync|sync_pending_conflicts").empty());
}

// A turns its assistant on after a while away: its first cycle then lists
// everything from the start, for the memory it never took, instead of from
// its cursor, so the server answers with no expired cursor. The note B
// deleted meanwhile, whose deletion the server has reclaimed since, is not
// in that listing: A's copy, unchanged since it was last synced, moves to
// quarantine as it would after an expired cursor, and does not stay live
// here alone once the cursor has passed the deletion.
TEST_F(KeptPastHorizon, ADeletionReclaimedBeforeAListingFromTheStartMovesTheNoteToQuarantine) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string gone = a_->create(note(0, "first line", "second line"));
  const std::string stays = a_->create(note(1, "stays", "on both"));
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  b_->ok("notes|note_delete", {{"noteId", gone}});
  ASSERT_EQ(b_->sync()["state"], "idle");
  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_TRUE(reclaimed(gone));

  a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
  expect_only_in_quarantine_of_a(gone, stays);
}

// B deletes a note, and the server reclaims that deletion after A's pull
// listed it but before A fetched it: the fetch says the copy was
// reclaimed, in a batch or alone. A does not pass over it: once the
// server's clock has passed the horizon, A's next pull lists everything
// again and A's copy moves to quarantine, instead of staying live on A
// alone for good.
struct ReclaimedFetch {
  const char* name;
  bool batch;
};
class ReclaimedBeforeFetch : public PastHorizon, public ::testing::WithParamInterface<ReclaimedFetch> {};

TEST_P(ReclaimedBeforeFetch, ADeletionReclaimedBetweenTheListingAndTheFetchIsNotPassedOver) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string gone = a_->create(note(0, "first line", "second line"));
  const std::string stays = a_->create(note(1, "stays", "on both"));
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // A is away while B's deletion goes out, so that A's first look at it
  // is the one the rules below answer.
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", "http://127.0.0.1:9"}});
  EXPECT_NE(a_->settled_status()["state"], "syncing");
  b_->ok("notes|note_delete", {{"noteId", gone}});
  b_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone)}});
  ASSERT_EQ(b_->sync()["state"], "idle");
  // Every fetch of A's says the copy is reclaimed, as the server would once
  // the tombstone went between A's listing and A's fetch.
  std::vector<std::string> rule_ids;
  auto add = [&](const json& rule) {
    rule_ids.push_back(server_->control(sync::HttpMethod::Post, "/faults", rule).value("id", json()).dump());
  };
  if (GetParam().batch) {
    add({{"method", "POST"},
         {"path", "/sync/blobs"},
         {"count", -1},
         {"status", 200},
         {"body_json",
          {{"blobs", json::array()},
           {"omitted", json::array({{{"blob_id_hex", bare_hex(gone)}, {"error_code", "blob_reclaimed"}}})}}}});
  } else {
    add({{"method", "GET"}, {"path", "/sync/blob"}, {"count", -1}, {"status", 410}, {"error_code", "blob_reclaimed"}});
    add({{"method", "POST"}, {"path", "/sync/blobs"}, {"count", -1}, {"status", 404}});
  }
  const std::string rule_id = rule_ids.front();
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  a_->sync();
  auto hits = [&] {
    for (const auto& r : server_->control(sync::HttpMethod::Get, "/faults").value("rules", json::array()))
      if (r.value("id", json()).dump() == rule_id) return r.value("hits", 0);
    return 0;
  };
  ASSERT_GT(hits(), 0);
  EXPECT_EQ(a_->settled_status()["state"], "idle");

  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_TRUE(reclaimed(gone));
  for (const auto& id : rule_ids) server_->control(sync::HttpMethod::Delete, "/faults/" + id);

  expect_only_in_quarantine_of_a(gone, stays);
}

constexpr ReclaimedFetch kReclaimedFetches[] = {{"InABatch", true}, {"Alone", false}};
INSTANTIATE_TEST_SUITE_P(Fetches, ReclaimedBeforeFetch, ::testing::ValuesIn(kReclaimedFetches),
                         [](const ::testing::TestParamInfo<ReclaimedFetch>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::synccycle_test
