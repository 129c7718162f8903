// Two zuvo_headless devices against zuvo_test_server: a note removed on one
// device, in whichever order its removal and its sync queue entry came, is
// a tombstone on the server and marked deleted on the other device.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class SyncEndsDeletion : public TwoDevices {
 protected:
  json server_blob(const std::string& id) {
    std::ifstream in(dir_ / "server-data" / "state.json");
    std::stringstream s;
    s << in.rdbuf();
    json state = json::parse(s.str(), nullptr, false);
    if (!state.is_object()) return nullptr;
    for (const auto& [acct, a] : state["accounts"].items())
      if (a.contains("blobs") && a["blobs"].contains(bare_hex(id))) return a["blobs"][bare_hex(id)];
    return nullptr;
  }
};

TEST_F(SyncEndsDeletion, ARemovedNoteBecomesATombstoneWhicheverOrderItsQueueEntryCame) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string kept = a_->create("# Kept\n");
  const std::string window = a_->create("# Deleted as the window does\n\nbody\n");
  const std::string bare = a_->create("# Deleted by a bare delete\n");
  const std::string first = a_->create("# Queued before its delete\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->read(window), "# Deleted as the window does\n\nbody\n");

  a_->ok("notes|note_delete", {{"noteId", window}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(window)}});
  a_->ok("notes|note_delete", {{"noteId", bare}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(first)}});
  a_->ok("notes|note_delete", {{"noteId", first}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  b_->sync();

  for (const auto& id : {window, bare, first}) {
    EXPECT_EQ(server_blob(id).value("tombstone", false), true) << id;
    EXPECT_NE(b_->read(id).find("deleted: "), std::string::npos) << id;
    EXPECT_EQ(a_->ids().count(id), 0u) << id;
  }
  EXPECT_EQ(sync_test::read_text(a_->vault(id_a_) / "pending-tombstones"), "");
  EXPECT_EQ(server_blob(kept).value("tombstone", true), false);
  EXPECT_EQ(b_->read(kept), "# Kept\n");
  // Later cycles of both stay clean and bring nothing back.
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->ids().count(window), 0u);
}

// With nothing else changed, the device's own loop pushes the removal: its
// first run finds it waiting and pushes, as a run after a local change does.
TEST_F(SyncEndsDeletion, ARemovalAloneIsPushedByTheLoop) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Removed alone\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  b_->sync();
  ASSERT_EQ(b_->read(note), "# Removed alone\n");
  restart_on_manual_clock(a_, "a", id_a_);
  a_->ok("notes|note_delete", {{"noteId", note}});
  run_a_loop_past_a_change();
  EXPECT_EQ(server_blob(note).value("tombstone", false), true);
  b_->sync();
  EXPECT_NE(b_->read(note).find("deleted: "), std::string::npos);
}

TEST_F(SyncEndsDeletion, ANoteRemovedHereButChangedOnTheOtherDeviceComesBackChanged) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Contested\n");
  a_->sync();
  b_->sync();
  // Both act while the server is away; B's edit lands first.
  server_.reset();
  a_->ok("notes|note_delete", {{"noteId", note}});
  b_->update(note, "# Contested\n\nedited on B\n");
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  b_->sync();
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  a_->sync();
  EXPECT_EQ(a_->read(note), "# Contested\n\nedited on B\n");
  EXPECT_EQ(server_blob(note).value("tombstone", true), false);
  EXPECT_EQ(a_->sync()["state"], "idle");
}

// The other order: A's removal lands first, B's edit meets it as a conflict,
// and B keeps its text. The note is live again on the server, and A, which
// removed it, takes it back: both devices list it.
TEST_F(SyncEndsDeletion, ANoteKeptElsewhereAfterItsRemovalLandedComesBackHere) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Contested\n");
  a_->sync();
  b_->sync();
  server_.reset();
  a_->ok("notes|note_delete", {{"noteId", note}});
  b_->update(note, "# Contested\n\nkept on B\n");
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  point_both_at_server();
  EXPECT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(server_blob(note).value("tombstone", false), true);
  b_->sync();
  ASSERT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  b_->ok("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(note)}});
  EXPECT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(server_blob(note).value("tombstone", true), false);
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), "# Contested\n\nkept on B\n");
  EXPECT_EQ(a_->ids(), b_->ids());
  EXPECT_EQ(a_->settled_status()["state"], "idle");
  EXPECT_EQ(b_->settled_status()["state"], "idle");
}

// A deletion made holding the whole note meets a newer server copy that B
// pushed meanwhile, also one made beside an edit A made just before it. One
// that adds no line A had not seen leaves the deletion standing everywhere;
// one that adds a line brings the note back with it.
TEST_F(SyncEndsDeletion, ADeletionHoldsAgainstANewerCopyAddingNoLineItHadNotSeen) {
  struct Case {
    const char* what;
    std::string after;  // B's text of "# Harbour\n\nthe ferry\nthe pier\n"
    bool comes_back;
    std::string here = {};  // A's text just before it deletes, when it edits
  };
  const std::string before = "# Harbour\n\nthe ferry\nthe pier\n";
  const Case cases[] = {
      {"sealed again with its text", before, false},
      {"given front matter", "---\ntitle: Harbour log\ntags: [sea]\n---\n" + before, false},
      {"a line taken out", "# Harbour\n\nthe pier\n", false},
      {"a blank line added", "# Harbour\n\nthe ferry\n\nthe pier\n", false},
      {"a line added", "# Harbour\n\nthe ferry\nthe pier\nthe lighthouse\n", true},
      {"a line rewritten", "# Harbour\n\nthe ferry runs late\nthe pier\n", true},
      {"another line taken out than A took out", "# Harbour\n\nthe pier\n", false, "# Harbour\n\nthe ferry\n"},
      {"a line added beside A's edit", before + "the lighthouse\n", true, "# Harbour\n\nthe ferry\n"},
  };
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); ++i) ids.push_back(a_->create(before));
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  for (const auto& id : ids) ASSERT_EQ(b_->read(id), before);
  // Only the test's cycles run on A, so B's copies land before A's deletions.
  restart_on_manual_clock(a_, "a", id_a_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].here.empty()) a_->update(ids[i], cases[i].here);
    a_->ok("notes|note_delete", {{"noteId", ids[i]}});
    b_->update(ids[i], cases[i].after);
  }
  ASSERT_EQ(b_->sync()["state"], "idle");
  for (const auto& id : ids) ASSERT_GT(server_blob(id).value("version", 0), 1) << id;
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& id = ids[i];
    EXPECT_EQ(server_blob(id).value("tombstone", false), !cases[i].comes_back);
    if (cases[i].comes_back) {
      EXPECT_EQ(a_->read(id), cases[i].after);
      EXPECT_EQ(b_->read(id), cases[i].after);
    } else {
      EXPECT_EQ(a_->ids().count(id), 0u) << a_->read(id);
      EXPECT_NE(b_->read(id).find("deleted: "), std::string::npos) << b_->read(id);
    }
  }
  EXPECT_EQ(sync_test::read_text(a_->vault(id_a_) / "pending-tombstones"), "");
  EXPECT_EQ(a_->settled_status()["state"], "idle");
  EXPECT_EQ(b_->settled_status()["state"], "idle");
}

// The other order: A's deletion lands first, and B meets it with an edit of
// its own not yet pushed. An edit adding no line A had not seen gives way to
// the deletion; one adding a line keeps the note for B to decide, as a
// conflict with the deleted copy.
TEST_F(SyncEndsDeletion, AnUnpushedEditAddingNoLineGivesWayToADeletionThatLandedFirst) {
  const std::string before = "# Harbour\n\nthe ferry\nthe pier\n";
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string taken_out = a_->create(before);
  const std::string added = a_->create(before);
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(added), before);
  // Only the test's cycles run on B, so its edits wait for A's deletions.
  restart_on_manual_clock(b_, "b", id_b_);
  b_->update(taken_out, "# Harbour\n\nthe pier\n");
  b_->update(added, before + "the lighthouse\n");
  for (const auto& id : {taken_out, added}) a_->ok("notes|note_delete", {{"noteId", id}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(server_blob(taken_out).value("tombstone", false), true);
  b_->sync();
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(added)}));
  EXPECT_NE(b_->read(taken_out).find("deleted: "), std::string::npos) << b_->read(taken_out);
  EXPECT_EQ(b_->read(added), before + "the lighthouse\n");
  b_->sync();
  EXPECT_EQ(server_blob(taken_out).value("tombstone", false), true);
  EXPECT_NE(b_->read(taken_out).find("deleted: "), std::string::npos) << b_->read(taken_out);
}

}  // namespace
}  // namespace zuvo::synccycle_test
