// One open session's bookkeeping: every local change waits to be sent in
// order, the "updated" mark never moves back, a flush snapshot exists only
// for unwritten heads, and the registry's queue and presence follow its
// sessions.
#include <gtest/gtest.h>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/live/session/errors.h"
#include "core/plugins/live/session/session_ops.h"

namespace zuvo::live {
namespace {

const std::string kNote = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kText = "---\nupdated: 2026-01-02T00:00:00Z\n---\n# Title\n\nbody\n";

LiveSession open_with(const std::string& text, uint8_t actor) {
  auto saved = seed_crdt_doc(text, crdt::ActorId{1}, 1);
  auto doc = crdt::Document::load(*saved);
  doc->set_actor(crdt::ActorId{actor});
  LiveSession s{"vault", kNote, std::move(*doc), {}, {}, {}, {}, {}, {}, true, false, {}};
  s.base_heads = crdt_heads(s.doc);
  s.actor_id[0] = actor;
  refresh_updated_mark(s);
  return s;
}

TEST(LiveSessionOps, EveryLocalChangeWaitsAndAppliesIncrementallyOnAPeer) {
  LiveSession s = open_with(kText, 2);
  ASSERT_EQ(replace_session_text(s, kText + "one\n", 10), kDocOk);
  ASSERT_EQ(replace_session_text(s, kText + "one\ntwo\n", 11), kDocOk);
  // Nothing goes out before a written note file holds it.
  EXPECT_TRUE(s.pending_changes.empty());
  changes_written(s, s.unwritten_changes.size());
  EXPECT_TRUE(s.unwritten_changes.empty());
  // The peer has the seed only: the two change chunks, in order, bring it
  // to the same text (a lone change does not load as a document).
  auto peer = crdt::Document::load(*seed_crdt_doc(kText, crdt::ActorId{1}, 1));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(crdt::Document::load(s.doc.last_local_change().value()));
  ASSERT_TRUE(peer->apply_changes(s.pending_changes));
  EXPECT_EQ(read_crdt_text(*peer), kText + "one\ntwo\n");
  EXPECT_EQ(crdt_heads(*peer), crdt_heads(s.doc));
}

// A change made after a flush took its snapshot waits for the next one.
TEST(LiveSessionOps, AFlushSendsOnlyTheChangesItsRecordHolds) {
  LiveSession s = open_with(kText, 2);
  Key32 key;
  const notes::NoteKeys keys{key.copy(), {}};
  ASSERT_EQ(replace_session_text(s, kText + "one\n", 10), kDocOk);
  auto snap = flush_snapshot(s, keys);
  ASSERT_TRUE(snap && *snap);
  const Bytes first = s.unwritten_changes;
  ASSERT_EQ(replace_session_text(s, kText + "one\ntwo\n", 11), kDocOk);
  changes_written(s, (*snap)->unwritten_changes);
  EXPECT_EQ(s.pending_changes, first);
  EXPECT_EQ(s.unwritten_changes, *s.doc.last_local_change());
}

TEST(LiveSessionOps, TheUpdatedMarkNeverMovesBack) {
  LiveSession s = open_with(kText, 2);
  const std::string older = "---\nupdated: 2025-12-31T00:00:00Z\n---\n# Title\n\nedited\n";
  ASSERT_EQ(replace_session_text(s, older, 10), kDocOk);
  EXPECT_EQ(read_crdt_text(s.doc), "---\nupdated: 2026-01-02T00:00:00Z\n---\n# Title\n\nedited\n");
  const std::string newer = "---\nupdated: 2026-02-01T00:00:00Z\n---\n# Title\n\nedited\n";
  ASSERT_EQ(replace_session_text(s, newer, 11), kDocOk);
  EXPECT_EQ(s.updated_mark, std::optional<std::string>("2026-02-01T00:00:00Z"));
  EXPECT_EQ(read_crdt_text(s.doc), newer);
}

TEST(LiveSessionOps, AFlushSnapshotOnlyForHeadsNotYetWritten) {
  LiveSession s = open_with(kText, 2);
  Key32 key;
  const notes::NoteKeys keys{key.copy(), {}};
  auto none = flush_snapshot(s, keys);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_EQ(replace_session_text(s, kText + "x\n", 10), kDocOk);
  auto snap = flush_snapshot(s, keys);
  ASSERT_TRUE(snap && *snap);
  EXPECT_NE((*snap)->heads, s.base_heads);
  EXPECT_EQ((*snap)->text, kText + "x\n");
  auto opened = notes::decode_crdt_note_blob((*snap)->record, s.note_id, keys.items_key.span(), keys.items_key_id);
  ASSERT_TRUE(opened);
  set_base_heads(s, (*snap)->heads);
  auto again = flush_snapshot(s, keys);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(LiveRegistryOps, QueuesAndPresenceFollowTheSessions) {
  LiveRegistry r;
  r.queue_remote_splices(kNote, {{0, 0, "old"}});
  ASSERT_TRUE(r.insert_session(open_with(kText, 2)));
  EXPECT_TRUE(r.take_remote_splices(kNote).empty()) << "a new session clears what waited";
  r.queue_remote_splices(kNote, {{1, 1, "x"}});
  // A second insert for the key keeps the session and its queue.
  EXPECT_FALSE(r.insert_session(open_with("other", 3)));
  EXPECT_EQ(r.session_text(kNote), kText);
  EXPECT_EQ(r.take_remote_splices(kNote), (std::vector<RemoteSplice>{{1, 1, "x"}}));
  EXPECT_TRUE(r.take_remote_splices(kNote).empty());

  EXPECT_FALSE(r.set_session_presence("0190a1b2-0000-7000-8000-000000000000", 1, std::nullopt));
  EXPECT_TRUE(r.set_session_presence(kNote, 5, std::pair<uint32_t, uint32_t>{2, 7}));
  r.with_session(kNote, [](LiveSession* s) {
    EXPECT_EQ(s->pending_presence->cursor, 5u);
    EXPECT_EQ(s->pending_presence->selection, (std::pair<uint32_t, uint32_t>{2, 7}));
    return 0;
  });
  EXPECT_TRUE(r.set_session_presence(kNote, std::nullopt, std::nullopt));
  r.with_session(kNote, [](LiveSession* s) {
    EXPECT_FALSE(s->pending_presence->cursor || s->pending_presence->selection);
    return 0;
  });

  r.queue_remote_splices(kNote, {{1, 1, "y"}});
  ASSERT_TRUE(r.remove_session(kNote));
  EXPECT_FALSE(r.is_note_live(kNote));
  EXPECT_TRUE(r.take_remote_splices(kNote).empty());

  ASSERT_TRUE(r.insert_session(open_with(kText, 2)));
  r.queue_remote_splices(kNote, {{1, 1, "z"}});
  r.clear();
  EXPECT_FALSE(r.is_note_live(kNote));
  EXPECT_TRUE(r.take_remote_splices(kNote).empty());
}

}  // namespace
}  // namespace zuvo::live
