// Search and vault indices through the real command boundary: zuvo_headless
// unlocks a vault written by the protocol codecs; the unlock hydrates the
// search index, the exit persists it, and the next process finds the notes
// without indexing them again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Gives each test its own root folder, removed at the end. What one batch of calls leaves for the
// next is what lies on disk under this root: each batch starts with no vault unlocked, so a test
// shows that something was saved by reading it back in a later batch.
class SearchHostBoundary : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("search-e2e"); }
  // The overload without an error code throws when the folder cannot be removed, so a failed
  // cleanup shows up as a test failure.
  void TearDown() override { fs::remove_all(root_); }

  // Answers come back in the order of the calls, so the tests pick them by position. A call put
  // into the middle of a batch shifts the index of each check after it.
  std::vector<json> run(const std::vector<json>& calls) { return headless_test::run_calls(root_, calls); }

  // Appended to failed checks, because an answer that is missing altogether leaves nothing else to
  // print.
  std::string log() const { return headless_test::read_log(root_); }

  fs::path root_;
};

// Builds the index entry the tests apply. Its single tag is folded as "port" and shown as "Port";
// the by-tag lookups below ask for the folded form, so changing the tag here changes what they
// find.
json entry(const std::string& id, const std::string& title) {
  return {{"noteId", id},       {"title", title},         {"wikilinks", json::array()},
          {"tags", json::array({{{"folded", "port"}, {"display", "Port"}}})},
          {"properties", json::array()}, {"live", false}, {"grantable", true},
          {"template", false}};
}

// Works through three batches: the first writes a note and leaves saving to the exit, the second
// never unlocks, and the third unlocks again and must find the note without creating it anew.
TEST_F(SearchHostBoundary, UnlockHydratesExitPersistsNextProcessFinds) {
  const VaultId id = *new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  const fs::path vault = headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "correct horse"));
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}});
  // The first two calls come before the unlock on purpose and pin what a locked host answers. The
  // sixth passes a number where the query text belongs. Nothing in this batch asks for the search
  // index to be saved.
  auto first = run({
      call("notes|note_search", {{"query", "harbour"}}),
      call("vault-indices|vault_indices_notes"),
      unlock,
      call("notes|note_create", {{"plaintext", "# Harbour\n\nCranes unload the lighthouse timber."}}),
      call("notes|note_search", {{"query", "lighthouse"}}),
      call("notes|note_search", {{"query", 3}}),
      call("vault-indices|vault_indices_hydrate"),
  });
  // The batch must have answered in full before any answer is indexed, since reading past the end
  // of the vector is undefined.
  ASSERT_EQ(first.size(), 7u) << log();
  // While locked, a search answers an empty list, whereas the indices call beside it answers a
  // SlotNotUnlocked error. The two are pinned apart.
  EXPECT_EQ(first[0]["ok"], json::array()) << first[0].dump();
  EXPECT_EQ(first[1]["error"], json({{"kind", "SlotNotUnlocked"}})) << first[1].dump();
  ASSERT_FALSE(first[2].contains("error")) << first[2].dump();
  ASSERT_TRUE(first[3]["ok"].is_string()) << first[3].dump();
  const std::string note_id = first[3]["ok"].get<std::string>();
  ASSERT_EQ(first[4]["ok"].size(), 1u) << first[4].dump();
  EXPECT_EQ(first[4]["ok"][0]["note_id"], note_id);
  // An argument of the wrong type gives a plain string as the error, not an object with a "kind"
  // like the SlotNotUnlocked answer above.
  EXPECT_TRUE(first[5]["error"].is_string()) << first[5].dump();
  // Hydration answers the ids of notes that have no index entry yet. The note was created but no
  // entry was applied for it, so it is listed here; after the apply in the third batch the same
  // call answers an empty list.
  EXPECT_EQ(first[6]["ok"], json::array({note_id})) << first[6].dump();
  EXPECT_TRUE(fs::exists(vault / "vault.search")) << "the exit persists the index";

  // There is no unlock in this batch, so both calls must fail even though the vault was open in
  // the batch before.
  auto second = run({
      call("vault-indices|vault_indices_apply", entry(note_id, "Harbour")),
      call("vault-indices|vault_indices_persist"),
  });
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].contains("error")) << "no vault unlocked in this process";
  EXPECT_EQ(second[1]["error"], json({{"kind", "SlotNotUnlocked"}}));

  // "timber" stands in the note's body and not in the title that the applied entry carries, so the
  // hit comes from the saved search index. The entry is applied before the persist, and the
  // persist before the hydration that must find nothing missing.
  auto third = run({
      unlock,
      call("notes|note_search", {{"query", "timber"}, {"pass", "exact"}}),
      call("vault-indices|vault_indices_apply", entry(note_id, "Harbour")),
      call("vault-indices|vault_indices_persist"),
      call("vault-indices|vault_indices_hydrate"),
      call("vault-indices|vault_indices_by_tag", {{"foldedTag", "port"}}),
  });
  ASSERT_EQ(third.size(), 6u) << log();
  ASSERT_EQ(third[1]["ok"].size(), 1u) << third[1].dump() << log();
  EXPECT_EQ(third[1]["ok"][0]["note_id"], note_id);
  EXPECT_TRUE(third[2]["ok"].is_null()) << third[2].dump();
  EXPECT_TRUE(third[3]["ok"].is_null()) << third[3].dump();
  EXPECT_EQ(third[4]["ok"], json::array()) << third[4].dump();
  EXPECT_EQ(third[5]["ok"], json::array({note_id}));
  EXPECT_TRUE(fs::exists(vault / "vault.search"));
  EXPECT_TRUE(fs::exists(vault / "vault.indices"));

  // Nothing the stores wrote holds the note text or its title in the clear.
  for (const char* name : {"vault.search", "vault.search.delta", "vault.indices"}) {
    // A file that does not exist reads as an empty string and passes. The existence checks above
    // make this meaningful for vault.search and vault.indices; vault.search.delta may be absent.
    std::ifstream f(vault / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("timber"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("Harbour"), std::string::npos) << name;
  }
}

TEST_F(SearchHostBoundary, UnlockingVaultBLeavesNothingOfVaultA) {
  std::vector<std::pair<std::string, fs::path>> vaults;
  // Both vaults share a password but are written with different seeds, 1 and 2.
  for (std::uint8_t seed : {1, 2}) {
    const std::string id_text = vault_id_to_string(*new_uuid_v7());
    const fs::path dir = headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "pw", smallest_kdf(), seed));
    vaults.emplace_back(id_text, dir);
  }
  const auto& [a, a_dir] = vaults[0];
  const auto& [b, b_dir] = vaults[1];
  // B is unlocked with no lock call in between, so the switch itself has to drop A's search index
  // and entries. The same query runs on both sides of it: one hit at position 5, none at position
  // 7. "a-note" is not the id of the created note, which makes the applied entry easy to tell
  // apart later.
  auto answers = run({
      call("vault-unlock|unlock", {{"vaultId", a}, {"password", "pw"}}),
      call("notes|note_create", {{"plaintext", "# Ledger\n\nzeppelin accounts"}}),
      call("vault-indices|vault_indices_hydrate"),
      call("vault-indices|vault_indices_apply", entry("a-note", "Ledger")),
      call("vault-indices|vault_indices_persist"),
      call("notes|note_search", {{"query", "zeppelin"}}),
      call("vault-unlock|unlock", {{"vaultId", b}, {"password", "pw"}}),
      call("notes|note_search", {{"query", "zeppelin"}}),
      call("vault-indices|vault_indices_notes"),
      call("vault-indices|vault_indices_persist"),
  });
  ASSERT_EQ(answers.size(), 10u) << log();
  for (const auto& r : answers) EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(answers[5]["ok"].size(), 1u) << answers[5].dump();
  EXPECT_EQ(answers[7]["ok"], json::array()) << answers[7].dump();
  EXPECT_EQ(answers[8]["ok"], json::array()) << answers[8].dump();
  // B's persist writes its file even though its list of entries is empty.
  EXPECT_TRUE(fs::exists(b_dir / "vault.indices"));
  // Passes when B has no notes folder or an empty one; it fails once a note file has landed in B.
  EXPECT_FALSE(fs::exists(b_dir / "notes") && !fs::is_empty(b_dir / "notes"));

  // A later process finds A's note in A only.
  auto later = run({
      call("vault-unlock|unlock", {{"vaultId", b}, {"password", "pw"}}),
      call("notes|note_search", {{"query", "zeppelin"}}),
      call("vault-indices|vault_indices_hydrate"),
      call("vault-indices|vault_indices_notes"),
      call("vault-unlock|unlock", {{"vaultId", a}, {"password", "pw"}}),
      call("notes|note_search", {{"query", "zeppelin"}}),
      call("vault-indices|vault_indices_hydrate"),
      call("vault-indices|vault_indices_notes"),
  });
  ASSERT_EQ(later.size(), 8u) << log();
  EXPECT_EQ(later[1]["ok"], json::array());
  EXPECT_EQ(later[3]["ok"], json::array());
  EXPECT_EQ(later[5]["ok"].size(), 1u) << later[5].dump();
  ASSERT_EQ(later[7]["ok"].size(), 1u) << later[7].dump();
  EXPECT_EQ(later[7]["ok"][0]["noteId"], "a-note");
}

// The flush that a normal start sets going saves a changed index while the
// program runs: at its tick 30 s on the host's clock after the start, not
// before.
TEST_F(SearchHostBoundary, TheFlushSavesAChangedIndexAtItsTick) {
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "pw"));
  // The process stays open between calls, so files can be looked at while it runs. With the manual
  // clock, time moves by the advances below.
  headless_test::HeadlessProcess host(root_, {"ZUVO_TEST_CLOCK=manual"});
  // This message goes to the driver and is not a vault command; it moves the host's clock forward
  // by the given milliseconds.
  const auto advance = [&](uint64_t ms) { return host.send(json{{"driver", "advance"}, {"ms", ms}}); };
  ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "pw"}}).contains("ok")) << log();
  ASSERT_TRUE(host.call("notes|note_create", {{"plaintext", "# Quay\n\nbollards"}})["ok"].is_string()) << log();
  // 29,999 ms is one short of the tick, and the next advance of 1 ms makes 30,000. The note
  // already exists, so the missing file below is due to the time and not to an unchanged index.
  ASSERT_TRUE(advance(29'999).contains("ok"));
  EXPECT_FALSE(fs::exists(vault / "vault.search"));
  ASSERT_TRUE(advance(1).contains("ok"));
  // Checked before the host finishes, because an exit saves the index as well and would hide a
  // flush that never ran.
  EXPECT_TRUE(fs::exists(vault / "vault.search"));
  EXPECT_EQ(host.finish(), 0);
}

// A note file that is there but does not read is not a note that is gone:
// the hydration, the indices persist and the search persist fail instead of
// taking the note out (the indices file keeps its bytes), and once the file
// reads again its saved entry is still there.
TEST_F(SearchHostBoundary, ANoteThatDoesNotReadFailsHydrationAndSearchPersist) {
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "pw"));
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "pw"}});
  auto first = run({unlock, call("notes|note_create", {{"plaintext", "# Harbour\n\nlighthouse timber"}})});
  ASSERT_EQ(first.size(), 2u) << log();
  const std::string note = first[1]["ok"].get<std::string>();
  // Puts a saved entry on disk first; it is what the failing persist must leave intact. Position 3
  // is the answer to the persist.
  ASSERT_EQ(run({unlock, call("vault-indices|vault_indices_hydrate"),
                 call("vault-indices|vault_indices_apply", entry(note, "Harbour")),
                 call("vault-indices|vault_indices_persist")})[3],
            (json{{"ok", nullptr}}));

  // The note's file is stood in for by something that lists but does not read.
  const fs::path file = vault / "notes" / (note + ".zuv"), aside = vault / "aside";
  // The note's bytes are moved out of the notes folder, and a directory takes over its name: a
  // listing still shows the name, but it cannot be read as a file.
  fs::rename(file, aside);
  fs::create_directory(file);
  const std::string saved = headless_test::slurp(vault / "vault.indices");
  // Creating another note still works beside the unreadable one, and it changes the search index,
  // so the exit has something to save.
  auto second = run({unlock, call("vault-indices|vault_indices_hydrate"),
                     call("notes|note_create", {{"plaintext", "# Quay\n\nbollards"}}),
                     call("vault-indices|vault_indices_persist")});
  ASSERT_EQ(second.size(), 4u) << log();
  EXPECT_EQ(second[1], (json{{"error", {{"kind", "PersistIo"}}}})) << second[1].dump();
  ASSERT_TRUE(second[2]["ok"].is_string()) << second[2].dump();
  EXPECT_EQ(second[3], (json{{"error", {{"kind", "PersistIo"}}}})) << second[3].dump();
  EXPECT_EQ(headless_test::slurp(vault / "vault.indices"), saved) << "a failed persist writes nothing";
  bool skipped = false;
  // Both pieces of text must stand on the same log line; an "io" from some other message does not
  // count.
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);)
    skipped |= line.find("search_index_persist_skipped") != std::string::npos && line.find("\"io\"") != std::string::npos;
  EXPECT_TRUE(skipped) << "the exit's search persist fails rather than leave the note out";

  // The directory has to go first, since a file cannot be renamed onto a directory.
  fs::remove(file);
  fs::rename(aside, file);
  auto third = run({unlock, call("vault-indices|vault_indices_hydrate"),
                    call("vault-indices|vault_indices_by_tag", {{"foldedTag", "port"}})});
  ASSERT_EQ(third.size(), 3u) << log();
  // The second note never had an entry applied, so it is the one listed as missing. The first is
  // not listed, because its saved entry survived the failures.
  EXPECT_EQ(third[1]["ok"], json::array({second[2]["ok"]})) << third[1].dump();
  EXPECT_EQ(third[2]["ok"], json::array({note})) << third[2].dump();
}

// A tag path with an empty segment gives nodes that all have a name.
TEST_F(SearchHostBoundary, TagTreeNodesOfPathsWithEmptySegmentsHaveNames) {
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "pw"));
  json tagged = entry("a-note", "Agenda");
  // Replaces the "port" tag from entry(). One path has its empty segment in the middle, the other
  // at the start.
  tagged["tags"] = json::array({{{"folded", "work//meetings"}, {"display", "Work//Meetings"}},
                                {{"folded", "/inbox"}, {"display", "/Inbox"}}});
  auto answers = run({call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "pw"}}),
                      call("vault-indices|vault_indices_apply", tagged),
                      call("vault-indices|vault_indices_tag_tree")});
  ASSERT_EQ(answers.size(), 3u) << log();
  ASSERT_EQ(answers[1], (json{{"ok", nullptr}})) << answers[1].dump();
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const auto& n : answers[2]["ok"]) nodes.emplace_back(n["key"], n["display"]);
  // "work//meetings" gives "work" and "work/meetings", and "/inbox" gives "inbox": empty segments
  // add no node and no extra slash to a key. The display text is split the same way, so
  // "Work//Meetings" ends in "Meetings". The comparison also fixes the order of the nodes.
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, std::string>>{
                       {"inbox", "Inbox"}, {"work", "Work"}, {"work/meetings", "Meetings"}}))
      << answers[2].dump();
}

// An update's search document is analysed while the note is written and
// installed before the update answers: the next search finds the new text
// (by its stems, in the language the new text is in) and not the old.
TEST_F(SearchHostBoundary, AnUpdatedNoteIsFoundByItsNewTextAtOnce) {
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "correct horse"));
  // One process serves the whole test, so the hits come from the running index and not from one
  // loaded after a restart.
  headless_test::HeadlessProcess host(root_);
  ASSERT_FALSE(host.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("error"));
  const json created = host.call("notes|note_create", {{"plaintext", "# Harbour\n\nCranes unload the lighthouse timber."}});
  ASSERT_TRUE(created["ok"].is_string()) << created.dump();
  const std::string note = created["ok"].get<std::string>();
  // Returns the ids of the hits. It checks with EXPECT because a fatal gtest assertion cannot be
  // used in a function that returns a value.
  auto found = [&](const std::string& query) {
    const json hits = host.call("notes|note_search", {{"query", query}});
    EXPECT_TRUE(hits["ok"].is_array()) << hits.dump();
    std::vector<std::string> ids;
    for (const auto& h : hits["ok"]) ids.push_back(h.value("note_id", ""));
    return ids;
  };
  // The vault holds a single note, so a query gives either exactly this id or nothing.
  const std::vector<std::string> just_it{note}, none{};

  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Ferries\n\nThe ferries were running late again."}}),
            json({{"ok", nullptr}}));
  // The new text has "Ferries" and "ferries" but not "ferry", so this hit depends on both forms
  // sharing a stem.
  EXPECT_EQ(found("ferry"), just_it);
  EXPECT_EQ(found("Ferries"), just_it);
  // The update replaced title and body, so a word from each of the old ones must find nothing.
  EXPECT_EQ(found("lighthouse"), none);
  EXPECT_EQ(found("Harbour"), none);

  const std::string german =
      "# Hafen\n\nDie Fischer bringen am Morgen ihre Boote in den Hafen, und die kleinen Häuser am Ufer "
      "stehen noch im Nebel, während die Kinder zur Schule gehen.";
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", german}}), json({{"ok", nullptr}}));
  EXPECT_EQ(found("Haus"), just_it);  // "Häuser" under the German stemmer
  EXPECT_EQ(found("Hafen"), just_it);
  // The words of the English text must go even though the new text is analysed in another
  // language.
  EXPECT_EQ(found("ferries"), none);
}

}  // namespace
}  // namespace zuvo::unlock_test
