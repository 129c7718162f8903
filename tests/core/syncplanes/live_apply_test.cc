// A peer's document merged into an open live session: what changed waits as
// splices clipped at the body, the "updated" mark only rises, and bytes that
// do not merge leave the session and its queue as they were.
#include <gtest/gtest.h>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/planes/live_apply.h"

namespace zuvo::sync {
namespace {

const std::string kNote = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kBase = "---\nupdated: 2026-01-01T23:59:59Z\n---\n# Title\n\nbody line\n";

crdt::Document doc_with(const std::string& text, uint8_t actor) {
  auto saved = live::seed_crdt_doc(text, crdt::ActorId{1}, 1);
  auto doc = crdt::Document::load(*saved);
  doc->set_actor(crdt::ActorId{actor});
  return std::move(*doc);
}

// The same history as the session, then `text` written by another actor.
Bytes peer_edit(const std::string& text) {
  crdt::Document peer = doc_with(kBase, 9);
  EXPECT_TRUE(live::replace_crdt_text(peer, text, 2));
  return peer.save();
}

// One change of `actor` over the seed, as the live channel carries it.
Bytes peer_change(uint8_t actor, const std::string& text) {
  crdt::Document peer = doc_with(kBase, actor);
  EXPECT_TRUE(live::replace_crdt_text(peer, text, 2));
  return *peer.last_local_change();
}

class LiveApply : public ::testing::Test {
 protected:
  void SetUp() override {
    live::LiveSession s{"vault", kNote, doc_with(kBase, 2), {}, std::string("2026-01-01T23:59:59Z"), {}, {}, {}, {}, false, false, {}};
    ASSERT_TRUE(registry_.insert_session(std::move(s)));
  }
  live::LiveRegistry registry_;
};

TEST_F(LiveApply, ABodyChangeQueuesItsSplice) {
  auto bytes = peer_edit("---\nupdated: 2026-01-01T23:59:59Z\n---\n# Title\n\nbody line\nmore\n");
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, bytes), sync::LiveApply::Applied);
  const uint64_t end = live::utf16_length(kBase);
  EXPECT_EQ(registry_.take_remote_splices(kNote), (std::vector<live::RemoteSplice>{{end, end, "more\n"}}));
  // The same bytes again add nothing.
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, bytes), sync::LiveApply::AppliedUnchanged);
  EXPECT_TRUE(registry_.take_remote_splices(kNote).empty());
}

TEST_F(LiveApply, AFrontmatterOnlyChangeRaisesTheMarkAndQueuesNothing) {
  auto bytes = peer_edit("---\nupdated: 2026-01-02T00:00:00Z\n---\n# Title\n\nbody line\n");
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, bytes), sync::LiveApply::Applied);
  EXPECT_TRUE(registry_.take_remote_splices(kNote).empty());
  registry_.with_session(kNote, [](live::LiveSession* s) {
    EXPECT_EQ(s->updated_mark, std::optional<std::string>("2026-01-02T00:00:00Z"));
    return 0;
  });
}

TEST_F(LiveApply, AFrontmatterHunkStaysBehindWhileTheBodyHunkQueuesNarrowed) {
  const std::string after = "---\nupdated: 2026-01-02T00:00:00Z\n---\n# Title\n\nbody line 2\n";
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, peer_edit(after)), sync::LiveApply::Applied);
  const uint64_t at = kBase.size() - 1;
  EXPECT_EQ(registry_.take_remote_splices(kNote), (std::vector<live::RemoteSplice>{{at, at, " 2"}}));
  EXPECT_EQ(registry_.session_text(kNote), after);
}

TEST_F(LiveApply, WhatDoesNotMergeOrFindsNoSessionChangesNothing) {
  const Bytes junk{1, 2, 3, 4};
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, junk), sync::LiveApply::Failed);
  EXPECT_EQ(registry_.session_text(kNote), kBase);
  std::string upper = kNote;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(apply_remote_to_live_session(registry_, upper, peer_edit("x")), sync::LiveApply::NoSession);
  EXPECT_EQ(registry_.session_text(kNote), kBase);
  EXPECT_TRUE(registry_.take_remote_splices(kNote).empty());
}

// A peer's second change numbered as the first one the session holds of
// that peer is refused: no success, though the change before it in the
// same bytes is merged and its splice waits for the editor.
TEST_F(LiveApply, AChangeTheDocumentRefusesIsNoSuccess) {
  const std::string nine = "---\nupdated: 2026-01-01T23:59:59Z\n---\n# Title\n\nbody line\nnine\n";
  ASSERT_EQ(apply_remote_to_live_session(registry_, kNote, peer_change(9, nine)), sync::LiveApply::Applied);
  (void)registry_.take_remote_splices(kNote);
  Bytes both = peer_change(5, "---\nupdated: 2026-01-01T23:59:59Z\n---\n# Title five\n\nbody line\n");
  const Bytes again = peer_change(9, kBase + "other nine\n");
  both.insert(both.end(), again.begin(), again.end());
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, both), sync::LiveApply::Failed);
  const std::string merged = "---\nupdated: 2026-01-01T23:59:59Z\n---\n# Title five\n\nbody line\nnine\n";
  EXPECT_EQ(registry_.session_text(kNote), merged);
  EXPECT_EQ(live::apply_splices(nine, registry_.take_remote_splices(kNote)), merged);
  // Alone, the refused change is no success either.
  EXPECT_EQ(apply_remote_to_live_session(registry_, kNote, again), sync::LiveApply::Failed);
  EXPECT_EQ(registry_.session_text(kNote), merged);
}

// The cycle path: a pulled note blob merges into the open session; one that
// does not open under the session's keys leaves the session as it was.
TEST_F(LiveApply, APulledBlobMergesIntoTheSessionAndOneThatDoesNotOpenChangesNothing) {
  notes::NoteKeys keys{Key32(), {}};
  keys.items_key.data()[0] = 7;
  keys.items_key_id[0] = 3;
  notes::NoteKeys other = keys.copy();
  other.items_key.data()[0] = 8;
  auto id = notes::strict_parse_note_id(kNote);
  ASSERT_TRUE(id);
  const std::string after = "---\nupdated: 2026-01-03T00:00:00Z\n---\n# Title\n\nbody line\nmore\n";
  const Bytes peer = peer_edit(after);
  auto foreign = notes::seal_note_blob(other.items_key.span(), other.items_key_id, *id, peer);
  auto served = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, *id, peer);
  ASSERT_TRUE(foreign && served);

  registry_.with_session(kNote, [&](live::LiveSession* s) {
    s->note_id = *id;
    EXPECT_FALSE(merge_remote_blob_into_session(*s, *foreign, keys));
    EXPECT_FALSE(merge_remote_blob_into_session(*s, Bytes{1, 2, 3}, keys));
    EXPECT_EQ(live::read_crdt_text(s->doc), kBase);
    EXPECT_EQ(s->updated_mark, std::optional<std::string>("2026-01-01T23:59:59Z"));

    auto merged = merge_remote_blob_into_session(*s, *served, keys);
    EXPECT_TRUE(merged);
    if (!merged) return 0;
    EXPECT_FALSE(merged->kept_against_deletion);
    // Over the text before the merge, frontmatter included: not clipped.
    EXPECT_EQ(live::apply_splices(kBase, merged->splices), after);
    EXPECT_EQ(live::read_crdt_text(s->doc), after);
    EXPECT_EQ(s->updated_mark, std::optional<std::string>("2026-01-03T00:00:00Z"));
    return 0;
  });
  EXPECT_TRUE(registry_.take_remote_splices(kNote).empty());
}

TEST(LiveApplyParts, MarksCompareAsTextAndDiffsKeepSharedLines) {
  EXPECT_EQ(max_optional_bytes(std::string("2026-01-02T00:00:00Z"), std::string("2026-01-01T23:59:59Z")),
            std::optional<std::string>("2026-01-02T00:00:00Z"));
  EXPECT_EQ(max_optional_bytes(std::nullopt, std::string("a")), std::optional<std::string>("a"));
  EXPECT_EQ(max_optional_bytes(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(live::diff_lines("a\nb\nc\n", "a\nx\ny\nc\n"), (std::vector<live::RemoteSplice>{{2, 3, "x\ny"}}));
  EXPECT_EQ(live::diff_lines("\xc3\xa9\nb", "\xc3\xa9\nc"), (std::vector<live::RemoteSplice>{{2, 3, "c"}}));
  EXPECT_TRUE(live::diff_lines("same", "same").empty());
}

}  // namespace
}  // namespace zuvo::sync
