// Tests of the note indices table, its commands and its stored file.
#include <gtest/gtest.h>

#include "core/plugins/vault_indices/indices_json.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/plugins/vault_indices/indices_store.h"

namespace zuvo::vault_indices {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// Drives a table of per-note index entries in three stages: the in-memory store functions, the
// JSON decoders, commands and writers, and the binary payload with its hydration. Each test
// creates its own VaultIndicesState, so no test relies on another having run. The helpers build
// small live entries, which a test fills in and hands to apply_note_indices; it then reads the
// result back through queries or a snapshot. Commands decode JSON before they touch the table,
// while hydration replaces the whole table from a decoded payload and reports which notes need
// indexing again.
NoteIndices note(std::optional<std::string> title_key = std::nullopt) {
  NoteIndices n;
  n.titleKey = std::move(title_key);
  n.live = true;
  return n;
}

// Fills target by copy before title_key is moved into titleKey; the other order would read a
// moved-from string. The byte range and the optional members keep their defaults.
WikilinkEdge link(std::string title_key) {
  WikilinkEdge e;
  e.target = title_key;
  e.targetKind = "note";
  e.titleKey = std::move(title_key);
  return e;
}

// Each pair is the folded form followed by the display form. Without a folder argument the note
// has no folder at all, which the folder queries treat as the vault root.
NoteIndices tagged(std::vector<std::pair<std::string, std::string>> tags, std::optional<std::string> folder = {}) {
  NoteIndices n = note();
  n.folder = std::move(folder);
  for (auto& [f, d] : tags) n.tags.push_back({f, d});
  return n;
}

// Queries on a fresh state answer with empty results, not errors. Applying an id that is already
// present replaces the entry as a whole: the title and the tags a and b of the first apply must
// not survive into the second.
TEST(SearchIndicesStore, ApplyReplaceRemoveAndEmptyAnswers) {
  VaultIndicesState state;
  EXPECT_TRUE(list_note_summaries(state).empty());
  EXPECT_TRUE(indices_snapshot(state).empty());
  EXPECT_TRUE(forward_edges(state, "x").empty());

  NoteIndices first = note("k");
  first.title = "First";
  first.tags = {{"a", "A"}, {"b", "B"}};
  apply_note_indices(state, "n", first);
  NoteIndices second = note();
  second.tags = {{"c", "C"}};
  apply_note_indices(state, "n", second);
  apply_note_indices(state, "N", note());
  auto snap = indices_snapshot(state);
  // Three applies leave two entries, because "n" was replaced while "N" is an id of its own: ids
  // are compared with their case.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("n"), second);
  EXPECT_EQ(list_note_summaries(state)[0].noteId, "N");  // byte order

  // Removing an id that was never stored changes nothing, so only "N" goes and one entry is left.
  remove_note_indices(state, "missing");
  remove_note_indices(state, "N");
  EXPECT_EQ(indices_snapshot(state).size(), 1u);
  clear_vault_indices(state);
  EXPECT_TRUE(indices_snapshot(state).empty());
}

TEST(SearchIndicesStore, WipeClearsEveryText) {
  NoteIndices n = note("key");
  n.title = "a title long enough to live on the heap, not in the object";
  n.wikilinks = {link("x")};
  n.properties = {{"k", "list", std::nullopt, std::vector<PropertyScalar>{{"text", "v"}}}};
  n.tasks = {{1, "- [ ] task", false, false, "2024-01-01", {}, {}, {}, {}}};
  // The pointer and the capacity have to be taken before the wipe. The bytes are inspected through
  // this pointer afterwards, which works only as long as the wipe keeps the string's buffer
  // allocated.
  const char* heap = n.title->data();
  const std::size_t capacity = n.title->capacity();
  wipe_note_indices(n);
  EXPECT_TRUE(n.title->empty());
  // Covers the full capacity, not just the title's former length, since a string may hold
  // leftovers of an earlier value past its end.
  EXPECT_TRUE(std::all_of(heap, heap + capacity, [](char c) { return c == 0; }));
  EXPECT_TRUE(n.wikilinks.empty() && n.properties.empty() && n.tasks.empty());
}

TEST(SearchIndicesStore, TagQueries) {
  VaultIndicesState state;
  apply_note_indices(state, "n1", tagged({{"a", "a"}}));
  apply_note_indices(state, "n2", tagged({{"a/b", "a/b"}, {"a", "a"}}));
  apply_note_indices(state, "n3", tagged({{"ab", "ab"}}));
  // n2 carries both "a" and "a/b" but is listed once. "ab" in n3 merely starts with the same
  // letter; a tag relation needs the slash, so n3 is left out.
  EXPECT_EQ(notes_by_tag(state, "a"), (Ids{"n1", "n2"}));

  VaultIndicesState tree;
  apply_note_indices(tree, "x", tagged({{"a/b/c", "A/B/C"}}));
  // "///" consists of empty segments only and therefore adds no node. y also carries "a" itself,
  // which gives that node one direct note, while x reaches it through "a/b/c": direct count 1,
  // subtree count 2.
  apply_note_indices(tree, "y", tagged({{"a", "a"}, {"a-b", "a-b"}, {"///", "///"}}));
  const auto nodes = build_tag_tree(tree, std::nullopt);
  const std::vector<TagTreeNode> want = {
      {"a", "A", 1, 1, 2},     {"a-b", "a-b", 1, 1, 1}, {"a/b", "B", 2, 0, 1},
      {"a/b/c", "C", 3, 1, 1},
  };
  // Nodes come in byte order of their folded path. "-" sorts before "/", so "a-b" stands between
  // "a" and its child "a/b", and a reader of the list can't assume that children follow their
  // parent directly. "a/b" exists only as a step on the way to "a/b/c", hence direct count 0.
  EXPECT_EQ(nodes, want);

  VaultIndicesState display;
  apply_note_indices(display, "p", tagged({{"work/meetings", "Work/Meetings"}}));
  apply_note_indices(display, "q", tagged({{"work/meetings", "work/meetings"}}));
  const auto d = build_tag_tree(display, std::nullopt);
  // Two spellings with one folded form share their nodes. The size is asserted first because the
  // next lines index into the list.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].display, "Work");
  EXPECT_EQ(d[1].display, "Meetings");
  EXPECT_EQ(d[1].directCount, 2u);

  // An empty segment names no node, in the display form as in the folded one.
  VaultIndicesState gaps;
  // Folded and display forms must skip empty segments in step. "Work//Meetings" splits into Work,
  // an empty piece and Meetings; with the empty piece dropped on both sides, Meetings lands on
  // "work/meetings" at depth 2 rather than on a wrong neighbour.
  apply_note_indices(gaps, "r", tagged({{"work//meetings", "Work//Meetings"}, {"/inbox", "/Inbox"}}));
  const std::vector<TagTreeNode> named = {
      {"inbox", "Inbox", 1, 1, 1}, {"work", "Work", 1, 0, 1}, {"work/meetings", "Meetings", 2, 1, 1}};
  EXPECT_EQ(build_tag_tree(gaps, std::nullopt), named);
}

// All five notes carry the same tag, so the subtree count of its single node tells how many notes
// a folder filter let through.
TEST(SearchIndicesStore, TagTreeFolderScope) {
  VaultIndicesState state;
  apply_note_indices(state, "root", tagged({{"t", "t"}}));
  apply_note_indices(state, "p", tagged({{"t", "t"}}, "Projects"));
  apply_note_indices(state, "px", tagged({{"t", "t"}}, "Projects/x"));
  apply_note_indices(state, "p2", tagged({{"t", "t"}}, "Projects2"));
  apply_note_indices(state, "slashes", tagged({{"t", "t"}}, "//"));
  // at(0) throws on an empty tree, so a filter that matches nothing fails the test instead of
  // reading past the end.
  auto count = [&](std::optional<std::string> folder) { return build_tag_tree(state, folder).at(0).subtreeCount; };
  EXPECT_EQ(count(std::nullopt), 5u);
  // Slashes around the filter are trimmed. "Projects" and "Projects/x" match, but "Projects2"
  // doesn't: a match has to end at a segment border.
  EXPECT_EQ(count("/Projects/"), 2u);
  // An empty filter means the root, not "no filter": it finds the note without a folder and the
  // one whose folder "//" trims to nothing, 2 of 5. Only nullopt counts them all.
  EXPECT_EQ(count(""), 2u);
  EXPECT_EQ(count("/"), 2u);
}

// An orphan has no links in either direction. a only links out, b is only linked to, and s links
// to itself and to a key that no note has; none of them counts, which leaves c.
TEST(SearchIndicesStore, LinksOrphansAndLimits) {
  VaultIndicesState state;
  NoteIndices a = note("ka");
  a.wikilinks = {link("kb"), link("kz")};
  NoteIndices b = note("kb");
  NoteIndices c = note();
  NoteIndices self = note("ks");
  self.wikilinks = {link("ks"), link("kq")};
  apply_note_indices(state, "a", a);
  apply_note_indices(state, "b", b);
  apply_note_indices(state, "c", c);
  apply_note_indices(state, "s", self);
  auto orphans = orphan_notes(state);
  // Sorting first keeps the check independent of the order in which the orphans are returned.
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (Ids{"c"}));

  // A note's link to its own title key is reported as a backlink too, with the note itself as
  // source.
  const auto back = backlink_candidates(state, "ks");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].source, "s");
  EXPECT_EQ(forward_edges(state, "a").size(), 2u);

  // Limit 3 over 2 + 2 edges: 2, then 1, then nothing more.
  const auto edges = list_all_edges(state, 3);
  // Counts non-empty lists instead of the size of the result, so the check holds whether or not
  // notes past the limit appear with an empty list.
  std::size_t total = 0, with_links = 0;
  for (const auto& [id, list] : edges) {
    total += list.size();
    if (!list.empty()) ++with_links;
  }
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(with_links, 2u);

  VaultIndicesState tasks;
  NoteIndices many = note();
  for (std::uint32_t i = 0; i < 150; ++i) many.tasks.push_back({i, "- [ ] t", false, false, {}, {}, {}, {}, {}});
  apply_note_indices(tasks, "m", many);
  apply_note_indices(tasks, "n", many);
  // The limit runs across notes, not per note: 200 takes all 150 tasks of one note and 50 of the
  // other. With 1000 the limit isn't reached and all 300 come back.
  EXPECT_EQ(list_tasks(tasks, 200).size(), 200u);
  EXPECT_EQ(list_tasks(tasks, 1000).size(), 300u);
}

// Keys are compared with their case, and the key list names each one once. The values query keeps
// repeats: the note has two entries under "status" and both are returned.
TEST(SearchIndicesStore, Properties) {
  VaultIndicesState state;
  NoteIndices n = note();
  n.properties = {{"Status", "text", "a", {}}, {"status", "text", "b", {}}, {"status", "text", "c", {}}};
  apply_note_indices(state, "n", n);
  EXPECT_EQ(list_property_keys(state), (Ids{"Status", "status"}));
  EXPECT_EQ(list_property_values(state, "status").size(), 2u);
}

// With the table's lock poisoned, reads answer as if nothing were stored, although "n" was applied
// before.
TEST(SearchIndicesStore, FailedLockReadsEmpty) {
  VaultIndicesState state;
  apply_note_indices(state, "n", note());
  state.table.poison_for_testing();
  EXPECT_TRUE(indices_snapshot(state).empty());
  EXPECT_TRUE(list_note_summaries(state).empty());
  // The two writes carry no expectation of their own; the test passes when they return without
  // throwing.
  apply_note_indices(state, "m", note());
  replace_note_indices(state, {}, std::nullopt);
}

// --- JSON records -------------------------------------------------------------

TEST(SearchIndicesJson, RecordForms) {
  // A tag decodes from an object or from a two-element array. Unknown object members such as "x"
  // are skipped, but an array must have exactly the expected length, so one and three elements
  // both fail.
  EXPECT_EQ(decode_tag_entry(json::parse(R"({"folded":"a","display":"A","x":1})")).value(), (TagEntry{"a", "A"}));
  EXPECT_EQ(decode_tag_entry(json::parse(R"(["a","A"])")).value(), (TagEntry{"a", "A"}));
  EXPECT_FALSE(decode_tag_entry(json::parse(R"(["a"])")).has_value());
  EXPECT_FALSE(decode_tag_entry(json::parse(R"(["a","A","B"])")).has_value());
  EXPECT_FALSE(decode_tag_entry(json::parse(R"("a")")).has_value());

  const auto edge = decode_wikilink_edge(json::parse(
      R"({"target":"t","targetKind":"note","titleKey":"k","embed":false,"byteStart":4294967295,"byteEnd":0})"));
  ASSERT_TRUE(edge.has_value());
  // 4294967295 is 2^32 - 1, the largest value the field holds. The byteEnd of 0 lies before
  // byteStart and still decodes: the decoder doesn't compare the two.
  EXPECT_EQ(edge->byteStart, 4294967295u);
  EXPECT_FALSE(edge->anchor.has_value());
  // In turn: embed is missing, byteStart is 2^32 and so one too large, byteStart is negative, and
  // byteStart is written as 1.0, which counts as a float even though its value is whole.
  for (const char* bad : {R"({"target":"t","targetKind":"n","titleKey":"k","byteStart":0,"byteEnd":0})",
                          R"({"target":"t","targetKind":"n","titleKey":"k","embed":true,"byteStart":4294967296,"byteEnd":0})",
                          R"({"target":"t","targetKind":"n","titleKey":"k","embed":true,"byteStart":-1,"byteEnd":0})",
                          R"({"target":"t","targetKind":"n","titleKey":"k","embed":true,"byteStart":1.0,"byteEnd":0})"})
    EXPECT_FALSE(decode_wikilink_edge(json::parse(bad)).has_value()) << bad;

  // This line reads the decoded flag, which is false when the member is absent. The next two test
  // the result itself: an explicit null for oversized is an error, and so is a missing completed.
  EXPECT_FALSE(decode_task_record(json::parse(R"({"lineIndex":1,"rawLine":"x","completed":true})"))->oversized);
  EXPECT_FALSE(decode_task_record(json::parse(R"({"lineIndex":1,"rawLine":"x","completed":true,"oversized":null})")));
  EXPECT_FALSE(decode_task_record(json::parse(R"({"lineIndex":1,"rawLine":"x"})")));
  // The level must fit in 8 bits: 0 is accepted, 256 is one past the largest value.
  EXPECT_EQ(decode_heading_entry(json::parse(R"({"text":"h","level":0})"))->level, 0);
  EXPECT_FALSE(decode_heading_entry(json::parse(R"({"text":"h","level":256})")));

  // A null list and an empty list are different values: null decodes to no list, [] to a list
  // without elements. The writer and the stored payload keep the same difference.
  EXPECT_FALSE(decode_property_entry(json::parse(R"({"key":"k","type":"t","elements":null})"))->elements);
  EXPECT_TRUE(decode_property_entry(json::parse(R"({"key":"k","type":"t","elements":[]})"))->elements->empty());

  // Every flag is optional, so an empty object and an empty array both decode to the defaults. In
  // the array form position decides, and the first element is trashed.
  EXPECT_EQ(decode_display_flags(json::parse("{}")).value(), NoteDisplayFlags{});
  EXPECT_EQ(decode_display_flags(json::parse("[]")).value(), NoteDisplayFlags{});
  EXPECT_EQ(decode_display_flags(json::parse(R"(["t"])"))->trashed, "t");
  // The smallest 64-bit signed value is accepted; the next line's 2^63 is one more than the
  // largest and is rejected rather than wrapped to a negative number.
  EXPECT_EQ(decode_display_flags(json::parse(R"({"updated":-9223372036854775808})"))->updated, INT64_MIN);
  EXPECT_FALSE(decode_display_flags(json::parse(R"({"updated":9223372036854775808})")));
}

// Parses a fresh value on each call, so a test can erase or append members without affecting later
// calls. blockAnchors, updated and conflict are left out on purpose of the defaults checked below.
json apply_args() {
  return json::parse(R"({"noteId":"n","wikilinks":[],"tags":[{"folded":"a","display":"A"}],
                         "properties":[],"live":true,"grantable":false,"template":false})");
}

// The command works in a fixed order: decode the arguments, check the unlocked flag, then store. A
// failure in the first two steps leaves the table as it was.
TEST(SearchIndicesJson, ApplyCommand) {
  VaultIndicesState state;
  auto args = apply_args();
  args.erase("wikilinks");
  auto r = vault_indices_apply(state, false, args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ArgumentError>(r.error()));  // arguments first, even when locked

  r = vault_indices_apply(state, false, apply_args());
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<VaultIndicesError>(r.error()).kind, VaultIndicesErrorKind::SlotNotUnlocked);
  EXPECT_TRUE(indices_snapshot(state).empty());

  ASSERT_TRUE(vault_indices_apply(state, true, apply_args()));
  const auto entry = indices_snapshot(state).at("n");
  // Members absent from the arguments take their empty value: no anchors, no time, no conflict.
  EXPECT_TRUE(entry.blockAnchors.empty());
  EXPECT_FALSE(entry.updated.has_value());
  EXPECT_FALSE(entry.conflict);

  args = apply_args();
  args["tags"].push_back({{"folded", 1}});
  EXPECT_FALSE(vault_indices_apply(state, true, args));
  // The good tag in front of the bad one isn't stored either, since the entry is decoded
  // completely before the table changes. The single tag seen here is from the earlier apply.
  EXPECT_EQ(indices_snapshot(state).at("n").tags.size(), 1u);  // the bad apply stored nothing

  // A list element of a property: a member of the wrong type is named before
  // a missing one, and an array's elements before its length.
  const std::pair<json, std::string> unreadable[] = {
      {json{{"value", 7}}, "invalid type for `value`: expected a string"},
      {json{{"value", "v"}}, "missing field `type`"},
      {json::array({1, "v", "w"}), "invalid type for `type`: expected a string"},
      {json::array({"t", "v", "w"}), "invalid length 3, expected PropertyScalar with 2 elements"},
      {json::array({"t"}), "invalid length 1, expected PropertyScalar with 2 elements"},
  };
  // Some elements are wrong in two ways, which fixes what is reported first. [1, "v", "w"] has a
  // bad type and a bad length, and the type is named; {"value": 7} also lacks type, yet value is
  // named.
  for (const auto& [element, message] : unreadable) {
    args = apply_args();
    // json::array is spelled out because nlohmann reads a plain braced list as an object when its
    // items are pairs that begin with a string.
    args["properties"].push_back({{"key", "k"}, {"type", "list"}, {"value", nullptr}, {"elements", json::array({element})}});
    r = vault_indices_apply(state, true, args);
    ASSERT_FALSE(r) << element.dump();
    EXPECT_EQ(std::get<ArgumentError>(r.error()).message, "invalid args `properties`: `properties`: `elements`: " + message);
  }
  EXPECT_TRUE(indices_snapshot(state).at("n").properties.empty());

  // Removal of an unknown id succeeds, and "N" doesn't match the stored "n". A call without noteId
  // fails even when unlocked.
  EXPECT_TRUE(vault_indices_remove(state, true, json{{"noteId", "N"}}));
  EXPECT_EQ(indices_snapshot(state).size(), 1u);
  EXPECT_FALSE(vault_indices_remove(state, true, json::object()));
}

TEST(SearchIndicesJson, Writers) {
  // The detail member is written only for a kind that carries a number; other kinds consist of the
  // kind alone.
  EXPECT_EQ(error_record({VaultIndicesErrorKind::PersistIo}), R"({"kind":"PersistIo"})");
  EXPECT_EQ(error_record({VaultIndicesErrorKind::CalendarWindowTooWide, 366}),
            R"({"kind":"CalendarWindowTooWide","detail":{"max_days":366}})");
  VaultIndicesState state;
  NoteIndices n = note();
  n.properties = {{"k", "t", std::nullopt, std::nullopt}, {"k", "t", "v", std::vector<PropertyScalar>{}}};
  apply_note_indices(state, "n", n);
  // Comparing the exact text pins the order of the members and the rule that an absent value is
  // written as null, not left out.
  EXPECT_EQ(write_note_summaries(list_note_summaries(state)),
            R"([{"noteId":"n","title":null,"folder":null,"live":true,"trashed":null,"deleted":null,)"
            R"("archived":null,"template":false,"folderIndex":false,"conflict":false,"conflictOf":null,)"
            R"("hasSource":false,"kind":null,"done":null,"updated":null,"tags":[]}])");
  EXPECT_EQ(write_property_pairs(list_property_values(state, "k")),
            R"([["n",{"key":"k","type":"t","value":null,"elements":null}],)"
            R"(["n",{"key":"k","type":"t","value":"v","elements":[]}]])");
  EXPECT_EQ(write_texts({}), "[]");
  WikilinkEdge e = link("k");
  // The largest 32-bit value must appear as an unsigned number; through a signed 32-bit type it
  // would come out as -1.
  e.byteEnd = 4294967295u;
  EXPECT_EQ(write_edges({e}), R"([{"target":"k","targetKind":"note","titleKey":"k","anchor":null,)"
                              R"("blockId":null,"alias":null,"embed":false,"byteStart":0,"byteEnd":4294967295}])");
}

// --- Persistence ----------------------------------------------------------------

wire::Nonce nonce(std::uint8_t b) {
  wire::Nonce n;
  n.fill(b);
  return n;
}

TEST(SearchIndicesPersist, RoundTripAndHydration) {
  // An empty payload is just its two counts, nonces and notes, at one byte each.
  EXPECT_EQ(encode_indices_payload_plaintext({}, {}).size(), 2u);

  // Mixes present and absent optional members, a negative time and the highest heading level, so
  // that both marker values and the number limits pass through the round trip.
  NoteIndices full = note("k");
  full.title = "T";
  full.wikilinks = {link("x")};
  full.properties = {{"p", "list", std::nullopt, std::vector<PropertyScalar>{{"a", "b"}}}};
  full.tasks = {{3, "- [x] t", true, true, "d", std::nullopt, "x", std::nullopt, "r"}};
  full.headings = {{"H", 255}};
  full.updated = -5;
  full.kind = "event";
  const IndicesMap notes = {{"a", full}, {"b", note()}, {"c", note()}};
  const NonceMap nonces = {{"a", nonce(1)}, {"b", nonce(2)}, {"c", nonce(3)}};
  const auto bytes = encode_indices_payload_plaintext(nonces, notes);
  auto payload = decode_indices_payload_plaintext(bytes.view());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->notes, notes);
  EXPECT_EQ(payload->nonces, nonces);

  // b deleted, c rewritten, d new.
  const NonceMap current = {{"a", nonce(1)}, {"c", nonce(9)}, {"d", nonce(4)}};
  VaultIndicesState state;
  // This entry is in neither the payload nor the current nonces; it has to disappear, because
  // hydration replaces the table instead of merging into it.
  apply_note_indices(state, "old", note());
  // c is stale because its stored nonce 3 differs from the current 9, d because the payload has no
  // entry for it. The payload is moved away here, so it must be compared before this call.
  const auto stale = hydrate_indices(state, std::move(*payload), current, IndicesVaultTag{1});
  EXPECT_EQ(stale, (Ids{"c", "d"}));
  EntryNonces made_from;
  // The nonces are filled in by the same call that copies the entries, so both describe one state
  // of the table.
  const auto snap = indices_snapshot(state, &made_from);
  EXPECT_EQ(snap.size(), 2u);  // a and c (c keeps its old entry)
  EXPECT_TRUE(snap.contains("c"));
  EXPECT_EQ(indices_vault(state), IndicesVaultTag{1});
  // Only a is known to match its file: c's old entry gets no marker until
  // it is applied again, and then the nonce it was made from.
  EXPECT_EQ(indexed_note_nonces(current, snap, made_from), (NonceMap{{"a", nonce(1)}}));
  apply_note_indices(state, "c", note(), nonce(9));
  EXPECT_EQ(indexed_note_nonces(current, indices_snapshot(state, &made_from), made_from),
            (NonceMap{{"a", nonce(1)}, {"c", nonce(9)}}));
  // The entry for a is now made from nonce 2 while the current file has 1, so a loses its marker;
  // c is unaffected.
  apply_note_indices(state, "a", note(), nonce(2));
  EXPECT_EQ(indexed_note_nonces(current, indices_snapshot(state, &made_from), made_from),
            (NonceMap{{"c", nonce(9)}}));
}

TEST(SearchIndicesPersist, DecodingRules) {
  const IndicesMap notes = {{"a", note()}};
  const auto good = encode_indices_payload_plaintext({}, notes);
  Bytes bytes(good.view().begin(), good.view().end());
  bytes.push_back(0x55);  // trailing bytes are ignored
  EXPECT_TRUE(decode_indices_payload_plaintext(bytes).has_value());
  // Restores the exact payload, so the altered copies below each differ from a valid one in a
  // single byte.
  bytes.pop_back();

  // Bytes: 00 (no nonces) 01 (one note) 01 'a', then the entry; byte 4 is
  // the title marker; a bool or marker of 2 fails the whole payload.
  Bytes marker = bytes;
  marker[4] = 2;
  EXPECT_EQ(decode_indices_payload_plaintext(marker).error(), wire::DecodeError::InvalidMarker);
  Bytes utf8 = bytes;
  // Byte 3 is the note id's only character. 0xC0 never occurs in valid UTF-8.
  utf8[3] = 0xC0;
  EXPECT_EQ(decode_indices_payload_plaintext(utf8).error(), wire::DecodeError::InvalidUtf8);

  // The same note id twice: the later one wins.
  NoteIndices titled = note();
  titled.title = "later";
  // The encoder takes a map and can't emit an id twice, so this payload is assembled by hand: no
  // nonces, two notes, then both entries. subspan(2) cuts off the two count bytes with which each
  // encoded payload begins.
  wire::Writer w;
  w.varint(0);
  w.varint(2);
  const auto one = encode_indices_payload_plaintext({}, {{"a", note()}});
  const auto two = encode_indices_payload_plaintext({}, {{"a", titled}});
  w.raw(one.view().subspan(2));
  w.raw(two.view().subspan(2));
  const auto twice = w.finish();
  EXPECT_EQ(decode_indices_payload_plaintext(twice.view())->notes.at("a").title, "later");
}

}  // namespace
}  // namespace zuvo::vault_indices
