// Tests of the process-wide search state.
#include <gtest/gtest.h>

#include <thread>

#include "core/plugins/notes/search_sync_core/note_search.h"
#include "core/plugins/notes/search_sync_core/search_state.h"
#include "core/search/search_fixtures.h"

namespace zuvo::search {
namespace {

using testing::FixedDetector;
using testing::hex_id;

const FixedDetector kNone;

// Pairs every copied entry's id with its revision, the form in which a persist tells
// mark_search_persisted what it wrote.
std::vector<std::pair<std::string, std::uint64_t>> persisted_of(const PendingSnapshot& snap) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : snap.entries) out.emplace_back(e.note_id, e.revision);
  return out;
}

TEST(SearchState, GenerationAndPersistedMarker) {
  SearchState state;
  // A new state has nothing pending and so counts as persisted, even before an index is installed.
  EXPECT_TRUE(search_index_is_persisted(state));
  record_pending_upsert(state, "a", "T", "B", {});
  EXPECT_FALSE(search_index_is_persisted(state));

  // A persist that saw no later change drops its entries.
  auto snap = snapshot_pending_changes(state);
  // The generation still equals the one in the copy, so the written entry can be dropped.
  mark_search_persisted(state, snap.generation, persisted_of(snap));
  EXPECT_TRUE(search_index_is_persisted(state));
  EXPECT_TRUE(snapshot_pending_changes(state).entries.empty());

  // An edit during the persist keeps everything pending.
  record_pending_upsert(state, "a", "T2", "B", {});
  snap = snapshot_pending_changes(state);
  record_pending_removal(state, "b");
  // Recording the removal of b moved the generation past the copied one, so the mark drops
  // nothing. Even a stays, though it was not touched again, and two entries remain.
  mark_search_persisted(state, snap.generation, persisted_of(snap));
  EXPECT_FALSE(search_index_is_persisted(state));
  EXPECT_EQ(snapshot_pending_changes(state).entries.size(), 2u);
}

TEST(SearchState, PendingEntryForms) {
  SearchState state;
  record_pending_removal(state, "a");
  record_pending_upsert(state, "a", "T", "B", {});  // replaces the removal
  refresh_search_singletons(state, "c", {{hex_id('e'), "t", "x"}}, kNone);
  const auto snap = snapshot_pending_changes(state);
  // Two entries remain from three calls, since pending changes are kept per note and the later
  // change to a takes the place of the earlier one.
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_FALSE(snap.entries[0].removed);
  EXPECT_EQ(snap.entries[0].title, "T");
  EXPECT_FALSE(snap.entries[1].title.has_value());  // attachment texts only
  EXPECT_EQ(snap.entries[1].attachment_texts->size(), 1u);
  // Only the attachment of c is in the index. Recording an upsert leaves the index alone, so its
  // caller must index the note itself, while refresh_search_singletons updates both.
  EXPECT_EQ(snapshot_search_index(state).docs.size(), 1u);

  // Installing an index discards the pending changes, which described the index it replaces.
  install_search_index(state, SearchIndex{}, std::nullopt);
  EXPECT_TRUE(snapshot_pending_changes(state).entries.empty());
}

TEST(SearchState, ForgetNoteRecordsRemoval) {
  SearchState state;
  {
    SearchIndex index;
    index_document(index, {"n", "Title", "body"}, kNone);
    index_attachment_texts(index, "n", {{hex_id('1'), "t", "x"}}, kNone);
    install_search_index(state, std::move(index), SearchVaultTag{7});
  }
  const auto before = search_sync_marker(state);
  forget_note(state, "n");
  // Forgetting a note together with its attachment counts as one change, so the marker moves by
  // one and a single removal entry covers both.
  EXPECT_EQ(search_sync_marker(state), before + 1);
  EXPECT_TRUE(snapshot_search_index(state).docs.empty());
  const auto snap = snapshot_pending_changes(state);
  ASSERT_EQ(snap.entries.size(), 1u);
  EXPECT_TRUE(snap.entries[0].removed);
  // The vault tag outlives the loss of the last document; only clearing the state removes it.
  EXPECT_EQ(search_state_vault(state), SearchVaultTag{7});
  clear_search_state(state);
  EXPECT_EQ(search_state_vault(state), std::nullopt);
}

// A change recorded after the persist copied the pending set is never
// dropped, however the change and the mark interleave.
TEST(SearchState, ConcurrentChangesSurviveMarkPersisted) {
  SearchState state;
  // Repeating the race gives the two threads many chances to interleave differently. Each round's
  // upsert replaces the removal left by the round before, so one entry is expected every time.
  for (int round = 0; round < 200; ++round) {
    record_pending_upsert(state, "x", "old", "old", {});
    const auto snap = snapshot_pending_changes(state);
    std::thread editor([&] { forget_note(state, "x"); });
    mark_search_persisted(state, snap.generation, persisted_of(snap));
    // The editor must finish before the pending set is read, or the removal might not be recorded
    // yet.
    editor.join();
    const auto after = snapshot_pending_changes(state);
    // If the mark runs first, it drops the upsert and the removal is added afterwards. If the
    // removal runs first, the generation has moved and the mark drops nothing. Both orders end
    // with one removed entry.
    ASSERT_EQ(after.entries.size(), 1u) << round;
    EXPECT_TRUE(after.entries[0].removed);
  }
}

TEST(SearchState, PoisonedLocksSkipWork) {
  SearchState state;
  state.index.poison_for_testing();
  EXPECT_TRUE(search_exact(state, "a").empty());
  EXPECT_TRUE(snapshot_search_index(state).docs.empty());
  const auto before = search_sync_marker(state);
  forget_note(state, "a");
  // With the index out of reach the note cannot be taken out, so no change is counted either.
  EXPECT_EQ(search_sync_marker(state), before);

  SearchState pending;
  pending.pending.poison_for_testing();
  record_pending_upsert(pending, "a", "", "", {});
  EXPECT_EQ(search_sync_marker(pending), 0u);
  // An unreadable pending set would otherwise look like one without changes; full_write tells the
  // persist that a delta cannot describe what happened.
  EXPECT_TRUE(snapshot_pending_changes(pending).full_write);

  SearchState status;
  set_search_sync_status(status, DeltaStatus{{}, 1, 30});
  EXPECT_TRUE(search_sync_status(status).has_value());
  status.delta_status.poison_for_testing();
  // A poisoned status reads as absent, and choose_search_persist answers that with a full snapshot
  // when a log exists.
  EXPECT_FALSE(search_sync_status(status).has_value());
}

TEST(SearchState, InFlightIds) {
  PoisonLock<std::map<std::string, std::set<std::string>, std::less<>>> refs;
  {
    // The inner block releases the guard before in_flight_ids reads the same lock.
    auto m = refs.lock();
    (*m)["n3"] = {"att"};
    (*m)["n1"] = {"att", "other"};
    (*m)["n2"] = {"att"};
    (*m)["n4"] = {"other"};
  }
  // The notes were inserted out of order and come back by ascending id; n4 is left out because it
  // refers only to the other attachment.
  EXPECT_EQ(in_flight_ids(refs, "att"), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_TRUE(in_flight_ids(refs, "none").empty());
}

TEST(SearchNoteCommand, PassesAndHits) {
  SearchState state;
  {
    SearchIndex index;
    index_document(index, {"n1", "R\u00E9sum\u00E9", "menu"}, kNone);
    index_attachment_texts(index, "n1", {{hex_id('a'), "scan", "r\u00E9sum\u00E9 receipt"}}, kNone);
    // Ids m100 to m159 all have three digits, so their string order equals their numeric order,
    // and 60 matches exceed the 50 that a search returns.
    for (int i = 0; i < 60; ++i) index_document(index, {"m" + std::to_string(100 + i), "", "common"}, kNone);
    install_search_index(state, std::move(index), std::nullopt);
  }
  // With the flag false the search returns nothing, although 60 notes contain the word.
  EXPECT_TRUE(note_search(state, false, "common", SearchPass::ExactThenFolded).empty());
  const auto many = note_search(state, true, "common", SearchPass::Exact);
  ASSERT_EQ(many.size(), 50u);
  EXPECT_EQ(many[0].note_id, "m100");  // equal scores by key
  EXPECT_EQ(many[49].note_id, "m149");

  // Exact "resume" reaches only the attachment, which carries the stripped term.
  EXPECT_EQ(note_search(state, true, "resume", SearchPass::Exact).size(), 1u);
  // Folding lets the accented title of n1 match as well, which adds the note itself to the
  // attachment hit.
  EXPECT_EQ(note_search(state, true, "resume", SearchPass::Folded).size(), 2u);
  EXPECT_EQ(note_search(state, true, "resume", parse_search_pass("EXACT")).size(), 1u);
  EXPECT_TRUE(note_search(state, true, "nothing", SearchPass::ExactThenFolded).empty());

  const auto hits = note_search(state, true, "resume", SearchPass::Exact);
  const auto json = serialize_search_hits(hits);
  // An attachment hit carries the id of its note but the attachment's own title. The score's value
  // is left out of the comparison.
  EXPECT_TRUE(json.starts_with("[{\"note_id\":\"n1\",\"title\":\"scan\",\"score\":")) << json;
  EXPECT_NE(json.find("\"matched_in\":{\"title\":false,\"body\":true},\"attachment_id\":\"" + hex_id('a') +
                      "\"}]"),
            std::string::npos);
  EXPECT_EQ(serialize_search_hits({}), "[]");
  // A missing or empty pass name selects the default, and the upper-case name above shows that
  // letter case does not matter.
  EXPECT_EQ(parse_search_pass(std::nullopt), SearchPass::ExactThenFolded);
  EXPECT_EQ(parse_search_pass(""), SearchPass::ExactThenFolded);
  EXPECT_EQ(parse_search_pass("folded"), SearchPass::Folded);
}

}  // namespace
}  // namespace zuvo::search
