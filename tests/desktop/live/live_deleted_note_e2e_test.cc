// A note deleted for good while it is open for co-editing (as the window
// keeps a synced note open): two zuvo_headless devices of one account
// through zuvo_test_server. The deletion stays a deletion on the server and
// on both devices, made where the session is open or pulled into it; the
// open session does not write the note back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class LiveDeletedNote : public TwoDevices {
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

TEST_F(LiveDeletedNote, ANoteDeletedWhileOpenLiveStaysDeleted) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string kept = a_->create("# Kept\n");
  const std::string gone = a_->create("# Pier notes\n\nthe tide table\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // A's loop stands still: only the test's cycles run on A.
  restart_on_manual_clock(a_, "a", id_a_);
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", gone}}), (json{{"ok", nullptr}}));

  a_->ok("notes|note_delete", {{"noteId", gone}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone)}});
  // The cycle that pushes the deletion, then ones that pull it back as the
  // server lists it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a_->sync()["state"], "idle") << i;
    EXPECT_EQ(server_blob(gone).value("tombstone", false), true) << i;
    EXPECT_FALSE(fs::exists(a_->vault(id_a_) / "notes" / (gone + ".zuv"))) << i << ": the note is back on A";
    EXPECT_EQ(a_->ids().count(gone), 0u) << i;
  }
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_NE(b_->read(gone).find("deleted: "), std::string::npos) << b_->read(gone);
  EXPECT_EQ(b_->read(kept), "# Kept\n");
}

// The other way round: B has the note open live and pulls a deletion that
// A made holding every line. The note is deleted on B as a deletion made
// there would be: its session closes, and neither a later edit nor the
// session's close writes it back.
TEST_F(LiveDeletedNote, APulledDeletionHoldingTheSessionsLinesDeletesTheNoteAndClosesTheSession) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string gone = a_->create("# Harbour log\n\nthe ferry runs late\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // B's loop stands still: only the test's cycles run on B.
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", gone}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(b_->call("live|live_session_read", {{"noteId", gone}})["ok"], "# Harbour log\n\nthe ferry runs late\n");

  a_->ok("notes|note_delete", {{"noteId", gone}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone)}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(server_blob(gone).value("tombstone", false), true);
  EXPECT_EQ(b_->sync()["state"], "idle");

  EXPECT_EQ(b_->ids().count(gone), 0u) << b_->read(gone);
  EXPECT_NE(b_->read(gone).find("deleted: "), std::string::npos) << b_->read(gone);
  EXPECT_TRUE(b_->call("live|live_session_read", {{"noteId", gone}}).contains("error"));
  // What an editor still showing the note would send, and its close.
  const json edit = b_->call("live|live_session_patch_frontmatter",
                             {{"noteId", gone}, {"markdown", "# Harbour log\n\nthe ferry runs late\nand early\n"},
                              {"base", "# Harbour log\n\nthe ferry runs late\n"}});
  EXPECT_TRUE(edit.contains("error")) << edit.dump();
  (void)b_->call("live|live_session_close", {{"noteId", gone}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(b_->sync()["state"], "idle") << i;
    EXPECT_EQ(a_->sync()["state"], "idle") << i;
  }
  EXPECT_EQ(server_blob(gone).value("tombstone", false), true);
  EXPECT_EQ(b_->ids().count(gone), 0u) << b_->read(gone);
  EXPECT_EQ(a_->ids().count(gone), 0u) << a_->read(gone);
  EXPECT_EQ(b_->read(gone).find("and early"), std::string::npos) << b_->read(gone);
}

// B has the note open live when A's deletion comes. A live merge of A's
// earlier line sealed the file again, so its nonce is not the one its record
// took from the server, though it holds just those changes. B's loop then
// pulls the deletion in a cycle that does not push (the first tick with the
// vault open) and pushes in the next. A deletion made holding every line
// deletes the note on both; one lacking a line B wrote live leaves the note
// to B, who keeps its text, and it comes back with it.
struct LiveLineCase {
  const char* name;
  std::string live_line;  // written live on B before A deletes, unseen by A
};
void PrintTo(const LiveLineCase& c, std::ostream* os) { *os << c.name; }

class LiveSessionSealedAgain : public LiveDeletedNote, public ::testing::WithParamInterface<LiveLineCase> {};

TEST_P(LiveSessionSealedAgain, APulledDeletionHoldsUnlessItLacksALineWrittenLive) {
  const LiveLineCase& c = GetParam();
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = "# Tide table\n\nthe ferry\n", merged = before + "the harbour\n";
  const std::string id = a_->create(before);
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  // B's loop stands still until the test moves its clock.
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->call("live|live_session_open", {{"noteId", id}}), (json{{"ok", nullptr}}));
  a_->update(id, merged);
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->call("live|live_session_read", {{"noteId", id}})["ok"], merged);
  const std::string kept = merged + (c.live_line.empty() ? "" : c.live_line + "\n");
  if (!c.live_line.empty()) {
    const json r = b_->call("live|live_session_patch_frontmatter", {{"noteId", id}, {"markdown", kept}, {"base", merged}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  a_->ok("notes|note_delete", {{"noteId", id}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(id)}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(server_blob(id).value("tombstone", false), true);
  ASSERT_EQ(b_->call("live|live_session_close", {{"noteId", id}}), (json{{"ok", nullptr}}));
  // The first tick pulls only; the local change's delay ends in a pushing one.
  for (uint64_t ms : {1000, 6000}) ASSERT_TRUE(b_->advance(ms).contains("ok"));
  // B keeps its own text where it meets a deletion lacking its line.
  for (const auto& conflict : b_->ok("sync|sync_pending_conflicts"))
    b_->ok("sync|sync_resolve_conflict", {{"originalIdHex", conflict}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(b_->sync()["state"], "idle") << i;
    EXPECT_EQ(a_->sync()["state"], "idle") << i;
  }

  if (c.live_line.empty()) {
    EXPECT_EQ(server_blob(id).value("tombstone", false), true);
    EXPECT_EQ(a_->ids().count(id), 0u) << a_->read(id);
    EXPECT_EQ(b_->ids().count(id), 0u) << b_->read(id);
    EXPECT_NE(b_->read(id).find("deleted: "), std::string::npos) << b_->read(id);
  } else {
    EXPECT_EQ(server_blob(id).value("tombstone", true), false);
    EXPECT_EQ(b_->read(id), kept);
    EXPECT_EQ(a_->read(id), kept);
  }
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
}

INSTANTIATE_TEST_SUITE_P(Deletions, LiveSessionSealedAgain,
                         ::testing::Values(LiveLineCase{"HoldingEveryLine", ""},
                                           LiveLineCase{"LackingALineWrittenLive", "the lighthouse"}),
                         [](const ::testing::TestParamInfo<LiveLineCase>& i) { return std::string(i.param.name); });

// Three devices. C deletes the note while A and B each hold a line added
// there that C had not seen, so each keeps the note against the deletion
// and sets the deleted copy aside. A, with the note open live, takes its
// own line out; its next cycle, run again after a stale push, lists the
// deletion again and merges it into the session, which now adds nothing to
// it, so the note goes as C deleted it and A's file is the deletion sealed
// again. B's person keeps B's text: B's line goes out
// again. A's person then settles the copy A set aside, the deletion A
// already holds. A's next cycle takes B's line back; before, the settled
// record had forgotten the document the file holds, so the file looked
// edited here and A pushed the deletion over B's line, losing it everywhere.
TEST_F(LiveDeletedNote, SettlingACopyTheSessionAlreadyTookLetsALineKeptElsewhereComeBack) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
  auto c = std::make_unique<Device>(dir_ / "c");
  const json joined = c->ok("sync|sync_join_account",
                            {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}});
  ASSERT_TRUE(joined.is_object());
  const std::string id_c = joined["vault_id"];
  const std::string before = "# Pier notes\n\nthe tide table\n";
  const std::string id = a_->create(before);
  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(c->sync()["state"], "idle");
  // Only the test's cycles run.
  restart_on_manual_clock(a_, "a", id_a_);
  restart_on_manual_clock(b_, "b", id_b_);
  restart_on_manual_clock(c, "c", id_c);

  a_->update(id, before + "the ferry\n");
  const std::string kept = before + "the lighthouse\n";
  b_->update(id, kept);
  c->ok("notes|note_delete", {{"noteId", id}});
  c->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(id)}});
  ASSERT_EQ(c->sync()["state"], "idle");
  ASSERT_EQ(server_blob(id).value("tombstone", false), true);

  ASSERT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(a_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(id)}));
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", id}}), (json{{"ok", nullptr}}));
  const json out = a_->call("live|live_session_patch_frontmatter",
                            {{"noteId", id}, {"markdown", before}, {"base", before + "the ferry\n"}});
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  // A cycle lists the deletion again only when it runs again from the
  // start, as it does after a stale push: A has another note to push.
  a_->create("# Boats\n\na dinghy\n");
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 409}, {"error_code", "blob_stale"},
                  {"count", 1}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  server_->clear_faults();
  ASSERT_EQ(a_->ids().count(id), 0u) << a_->read(id);

  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(id)}));
  b_->ok("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(id)}});
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(server_blob(id).value("tombstone", true), false);

  a_->ok("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(id)}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a_->sync()["state"], "idle") << i;
    EXPECT_EQ(b_->sync()["state"], "idle") << i;
    EXPECT_EQ(c->sync()["state"], "idle") << i;
  }
  EXPECT_EQ(server_blob(id).value("tombstone", true), false);
  EXPECT_EQ(b_->read(id), kept);
  EXPECT_EQ(a_->read(id), kept);
  EXPECT_EQ(c->read(id), kept);
  EXPECT_EQ(a_->ok("sync|sync_pending_conflicts"), json::array());
}

}  // namespace
}  // namespace zuvo::synccycle_test
