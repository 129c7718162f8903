// The merges of the chats catalog, a conversation and the agent-memory
// catalog: the edge cases that decide a winner, and the properties that let
// two devices settle the same pair the same way, over generated catalogs.
#include <gtest/gtest.h>

#include <random>

#include "core/plugins/sync/planes/ai_merge.h"
#include "freed_memory_watch.h"

namespace zuvo::sync {
namespace {

using chats::ChatsCatalog;
using chats::ConversationEntry;
using agent_memory::MemoryCatalog;
using agent_memory::MemoryEntryRow;
using json = nlohmann::json;

// created_at is the same in each entry built here, so it cannot decide a case. Without a
// deleted_at the entry is live.
ConversationEntry entry(uint64_t version, std::string title, uint64_t updated, std::optional<uint64_t> deleted = {}) {
  ConversationEntry e;
  e.version = version;
  e.title = std::move(title);
  e.updated_at = updated;
  e.created_at = 1;
  e.deleted_at = deleted;
  return e;
}

TEST(ChatsCatalogMerge, TheRulesThatDecideOneKey) {
  struct Case {
    const char* what;
    ConversationEntry local, remote, winner;
  };
  // The rows show the order of the rules. Version comes first: 4 beats 3 even though the 3 is a
  // deletion. At equal versions a deletion beats a live entry, then the later updated_at wins (5
  // over 4, although "z" is greater than "a"), then the greater title. Between two deletions the
  // later one wins, 8 over 6, although the other title is greater.
  const Case cases[] = {
      {"same version: the deletion beats a rename", entry(3, "renamed", 9), entry(3, "t", 5, 7), entry(3, "t", 5, 7)},
      {"a rename of a higher version brings it back", entry(4, "back", 9), entry(3, "t", 5, 7), entry(4, "back", 9)},
      {"same version and time: the greater title", entry(2, "apple", 5), entry(2, "banana", 5), entry(2, "banana", 5)},
      {"a proper prefix is the smaller title", entry(2, "ab", 5), entry(2, "a", 5), entry(2, "ab", 5)},
      {"later updated_at first", entry(2, "z", 4), entry(2, "a", 5), entry(2, "a", 5)},
      {"two deletions: the later one", entry(2, "a", 5, 8), entry(2, "b", 5, 6), entry(2, "a", 5, 8)},
  };
  for (const auto& c : cases) {
    ChatsCatalog l{{"k", c.local}}, r{{"k", c.remote}};
    EXPECT_EQ(merge_chats_catalog(l, r).at("k"), c.winner) << c.what;
    // The same pair with the sides swapped: the winner must not depend on which device calls
    // itself local.
    EXPECT_EQ(merge_chats_catalog(r, l).at("k"), c.winner) << c.what << " (other side)";
  }
  // Version, times and title are equal here, so the folder has to decide, and a folder that is set
  // beats one that is absent.
  ConversationEntry foldered = entry(2, "t", 5);
  foldered.folder = "f";
  EXPECT_EQ(merge_chats_catalog({{"k", entry(2, "t", 5)}}, {{"k", foldered}}).at("k"), foldered);
  ChatsCatalog local{{"a", entry(1, "a", 1)}};
  EXPECT_EQ(merge_chats_catalog(local, {}), local);
  EXPECT_EQ(merge_chats_catalog({}, local), local);
}

TEST(MemoryCatalogMerge, QuarantineAndVersionsDecide) {
  MemoryEntryRow plain;
  plain.version = 2;
  plain.updated_at = plain.created_at = 5;
  // Same version and times as plain, so only the quarantine flag can decide, and it must win from
  // either side.
  MemoryEntryRow held = plain;
  held.quarantined = true;
  EXPECT_EQ(merge_memory_catalog({{"k", plain}}, {{"k", held}}).at("k"), held);
  EXPECT_EQ(merge_memory_catalog({{"k", held}}, {{"k", plain}}).at("k"), held);
  MemoryEntryRow edited = plain;
  edited.version = 3;
  // The deletion is copied from plain and stays at version 2, so the edit at version 3 outranks
  // it.
  MemoryEntryRow deleted = plain;
  deleted.deleted_at = 9;
  EXPECT_EQ(merge_memory_catalog({{"k", edited}}, {{"k", deleted}}).at("k"), edited);
  MemoryEntryRow seeded = plain;
  // An origin that is set beats an absent one when the rest is equal, as a folder does for chats.
  seeded.origin = "seed";
  EXPECT_EQ(merge_memory_catalog({{"k", plain}}, {{"k", seeded}}).at("k"), seeded);
}

// Small value domains, so equal versions and ties come up often.
struct Gen {
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937_64 rng{20261219};
  // Gives 0 to n - 1, so small(3) is 0, 1 or 2. n must be at least 1, because 0 - 1 wraps round to
  // the largest uint64_t.
  uint64_t small(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  std::optional<std::string> maybe_text() {
    // The texts include the empty string, which must stay distinct from an absent one, a prefix
    // pair ("a" and "ab"), and bytes above 0x7f, which would sort before the letters if compared
    // as signed chars.
    static const char* texts[] = {"", "a", "ab", "b", "\xc3\xa9"};
    if (small(3) == 0) return std::nullopt;
    return std::string(texts[small(5)]);
  }
  std::string key() { return std::string(1, static_cast<char>('a' + small(6))); }
  ConversationEntry chat() {
    ConversationEntry e;
    e.version = small(3);
    e.title = maybe_text().value_or("");
    e.folder = maybe_text();
    e.note_id = maybe_text();
    e.created_at = small(2);
    e.updated_at = small(3);
    // The deletion time may be 0. Such an entry is still deleted, so a merge has to ask whether
    // the time is present and not whether it is nonzero.
    if (small(3) == 0) e.deleted_at = small(3);
    return e;
  }
  MemoryEntryRow row() {
    MemoryEntryRow r;
    r.version = small(3);
    r.created_at = small(2);
    r.updated_at = small(3);
    r.quarantined = small(2) == 0;
    r.origin = maybe_text();
    if (small(3) == 0) r.deleted_at = small(3);
    return r;
  }
  ChatsCatalog chats() {
    ChatsCatalog c;
    // Up to four draws over six possible keys. A key drawn twice overwrites its row, so a catalog
    // can be smaller than the number of draws, and two catalogs often share keys.
    for (uint64_t i = small(5); i > 0; --i) c[key()] = chat();
    return c;
  }
  MemoryCatalog memory() {
    MemoryCatalog c;
    for (uint64_t i = small(5); i > 0; --i) c[key()] = row();
    return c;
  }
};

// Checks that the merge is commutative, idempotent and associative, so devices that merge in a
// different order, or repeat a merge, still end with the same catalog. It then checks each row
// against its inputs.
template <typename Catalog, typename Merge>
void check_properties(Catalog a, Catalog b, Catalog c, Merge merge) {
  EXPECT_EQ(merge(a, b), merge(b, a));
  EXPECT_EQ(merge(a, a), a);
  EXPECT_EQ(merge(merge(a, b), c), merge(a, merge(b, c)));
  auto m = merge(a, b);
  for (const auto& [k, row] : m) {
    // The winner is one of the inputs, whole.
    bool from_a = a.count(k) && a.at(k) == row, from_b = b.count(k) && b.at(k) == row;
    EXPECT_TRUE(from_a || from_b) << k;
    // A removal beats every addition of an older or the same version.
    for (const Catalog* side : {&a, &b}) {
      if (!side->count(k) || !side->at(k).deleted_at) continue;
      const Catalog* other = side == &a ? &b : &a;
      // Equal versions count too: a deletion at version 2 must hold against a live row at 2 or 1,
      // while nothing is asked when the other row is at 3.
      if (!other->count(k) || other->at(k).version <= side->at(k).version) {
        // Only the presence of the time is checked, since both sides may be deleted and the other
        // deletion may be the one that wins.
        EXPECT_TRUE(row.deleted_at) << k;
      }
    }
  }
  // No key may get lost, and deleted rows are no exception: they stay in the catalog as rows. With
  // the loop above this makes the keys exactly the union of both sides.
  for (const Catalog* side : {&a, &b})
    for (const auto& entry : *side) EXPECT_TRUE(m.count(entry.first));
}

TEST(CatalogMergeProperties, HoldOverGeneratedCatalogs) {
  Gen g;
  for (int i = 0; i < 2000; ++i) {
    check_properties(g.chats(), g.chats(), g.chats(), merge_chats_catalog);
    check_properties(g.memory(), g.memory(), g.memory(), merge_memory_catalog);
    // The first bad round ends the run, so one fault does not print thousands of failures.
    if (HasFailure()) break;
  }
}

std::vector<std::string> ids(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(ConversationMerge, TurnsInterleaveAfterTheCommonPrefix) {
  // The common prefix is a, b. What is left is x here and c on the server, and c comes out before
  // x although x is the local turn.
  EXPECT_EQ(merge_conversation_turns(ids({"a", "b", "x"}), ids({"a", "b", "c"})), ids({"a", "b", "c", "x"}));
  EXPECT_EQ(merge_conversation_turns(ids({"a", "c"}), ids({"a", "b", "c"})), ids({"a", "b", "c"}));
  // The result is b, a, so the order of the turns is kept and not sorted by id.
  EXPECT_EQ(merge_conversation_turns({}, ids({"b", "a"})), ids({"b", "a"}));
  // An id that one side holds twice is not collapsed to one.
  EXPECT_EQ(merge_conversation_turns(ids({"a", "a"}), ids({"a"})), ids({"a", "a"}));
}

// Dereferences without a check, so it is only for documents known to be readable.
ConversationDoc doc(const json& j) { return *read_conversation_doc(j.dump()); }

TEST(ConversationMerge, OutcomesTitlesAndTheAdoptionTest) {
  json local = {{"turns", {{{"id", "a"}, {"text", "hi"}, {"agentSummary", {{"outcome", "rejected"}, {"n", 1}}}}}},
                {"title_derived_from", "mine"}};
  json remote = {{"turns", {{{"id", "a"}, {"text", "hi"}, {"agentSummary", {{"outcome", "applied"}}}},
                            {{"id", "b"}, {"text", "more"}}}},
                 {"title_derived_from", "theirs"},
                 {"extra", true}};
  // Returns the merge and the served document in normalised form. In turn "a" the served outcome
  // "applied" replaces "rejected" while the local n of 1 stays, the local title wins, and the
  // unknown "extra" is dropped.
  auto [merged, normal] = merge_conversation(doc(local), doc(remote));
  EXPECT_EQ(merged["turns"][0]["agentSummary"], (json{{"outcome", "applied"}, {"n", 1}}));
  EXPECT_EQ(merged["turns"][1]["id"], "b");
  EXPECT_EQ(merged["title_derived_from"], "mine");
  EXPECT_FALSE(merged.contains("extra"));
  // Unequal means the merge holds something the served document lacks, here n and the local title,
  // so the served blob cannot simply be adopted.
  EXPECT_NE(merged, normal);

  // Nothing local, or nothing new: the merge equals the normalised served
  // document, so the served blob is adopted as it is.
  auto [alone, alone_normal] = merge_conversation(std::nullopt, doc(remote));
  EXPECT_EQ(alone, alone_normal);
  auto [same, same_normal] = merge_conversation(doc(remote), doc(remote));
  EXPECT_EQ(same, same_normal);
  // The exact text matters: keys come out sorted, there is no white space, and "extra" is gone
  // although both inputs had it.
  EXPECT_EQ(serialize_conversation_doc(same).text(),
            R"({"title_derived_from":"theirs","turns":[{"agentSummary":{"outcome":"applied"},"id":"a","text":"hi"},{"id":"b","text":"more"}]})");

  // Only the remote turn has an outcome and the local one no summary.
  json bare = {{"id", "a"}};
  EXPECT_EQ(merge_turn_outcome(bare, remote["turns"][0]), (json{{"id", "a"}, {"agentSummary", {{"outcome", "applied"}}}}));
  EXPECT_EQ(merge_turn_outcome(bare, bare), bare);
}

// Once read, a conversation's documents, their merge and the text it seals
// are wiped before their memory goes. (The JSON parser's own scratch text is
// outside our reach, so the watch starts after the reads.)
TEST(ConversationMerge, TheMergeLeavesNoTurnInFreedMemory) {
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator keeps its own checks";
  // At 37 characters the marker is too long for the short-string buffer of the common standard
  // libraries, so its copies live on the heap, where the watch can see them freed.
  const std::string marker = "a turn the person typed, 9c2e5b8d4a1f";
  json local = {{"turns", {{{"id", "a"}, {"text", marker}}}}, {"title_derived_from", "mine"}};
  json remote = {{"turns", {{{"id", "a"}, {"text", marker}}, {{"id", "b"}, {"text", marker + " again"}}}}};
  auto local_doc = read_conversation_doc(local.dump());
  auto remote_doc = read_conversation_doc(remote.dump());
  ASSERT_TRUE(local_doc && remote_doc);
  zuvo::test::FreedMemoryWatch watch(marker);
  {
    // The inner scope makes the merged documents and the serialised text die while the watch is
    // still running.
    auto [merged, normal] = merge_conversation(local_doc, *remote_doc);
    EXPECT_NE(merged, normal);
    EXPECT_NE(serialize_conversation_doc(merged).text().find(marker), std::string_view::npos);
  }
  // The documents that were read are destroyed before the watch stops, so their own wiping is
  // covered too.
  local_doc.reset();
  remote_doc.reset();
  // Plain json values do not clear their memory when they go, so the test wipes its own two trees
  // by hand.
  wipe_json(local);
  wipe_json(remote);
  EXPECT_EQ(watch.stop(), 0);
}

TEST(ConversationMerge, AnUnreadableDocumentIsRefused) {
  // In order: not JSON, not an object, turns that is not an array, a turn without an id, and an id
  // that is not a string.
  for (const char* bad : {"not json", "[]", R"({"turns":{}})", R"({"turns":[{"text":"no id"}]})", R"({"turns":[{"id":5}]})"})
    EXPECT_FALSE(read_conversation_doc(bad)) << bad;
  // A title of the wrong type does not cost the whole document. It reads as having no title, while
  // a bad turn id is refused.
  auto ok = read_conversation_doc(R"({"turns":[{"id":"x"}],"title_derived_from":7})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->title);
}

}  // namespace
}  // namespace zuvo::sync
