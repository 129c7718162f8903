// The vault-indices command table over real vault folders: persist and
// hydrate against the notes on disk, the per-vault rule, the slot check and
// argument errors, the calendar commands and the event-note write check.
#include <gtest/gtest.h>

#include "core/plugins/vault_indices/commands.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "store_fixture.h"

namespace zuvo::store_test {
namespace {

using vault_indices::IndicesReply;
using vault_indices::VaultIndicesContext;
using vault_indices::VaultIndicesState;
using J = nlohmann::json;

J entry(const std::string& id, const std::string& title, std::vector<std::string> tags = {}) {
  J t = J::array();
  for (const auto& tag : tags) t.push_back({{"folded", tag}, {"display", tag}});
  return {{"noteId", id},       {"title", title},         {"wikilinks", J::array()}, {"tags", t},
          {"properties", J::array()}, {"live", false}, {"grantable", true},      {"template", false}};
}

class SearchIndicesCommands : public ::testing::Test {
 protected:
  IndicesReply call(std::string_view command, const J& args = J::object()) {
    return run(vault_indices::vault_indices_commands().invoke(ctx, command, args));
  }
  std::vector<std::string> note_ids() {
    auto r = call("vault_indices_notes");
    std::vector<std::string> ids;
    if (r)
      for (const auto& n : *r) ids.push_back(n["noteId"].get<std::string>());
    return ids;
  }
  static std::string kind_of(const IndicesReply& r) {
    if (r) return "ok";
    return r.error().is_object() ? r.error().value("kind", "") : r.error().dump();
  }

  StoreVaults v;
  VaultIndicesState indices;
  VaultIndicesContext ctx{v.state, indices, v.io, v.paths};
};

TEST_F(SearchIndicesCommands, PersistThenHydrateFollowsTheNotesOnDisk) {
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  const std::string n1 = v.create_note("# One\n\nfirst");
  const std::string n2 = v.create_note("# Two\n\nsecond");
  ASSERT_FALSE(n1.empty());
  ASSERT_FALSE(n2.empty());
  for (const auto& [id, title] : {std::pair{n1, "One"}, {n2, "Two"}, {std::string("ghost"), "Ghost"}})
    ASSERT_TRUE(call("vault_indices_apply", entry(id, title, {"work"}))) << id;

  // Without a file the table starts empty and every note is stale.
  auto first = call("vault_indices_hydrate");
  ASSERT_TRUE(first) << first.error().dump();
  std::vector<std::string> both = {n1, n2};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(first->get<std::vector<std::string>>(), both);
  EXPECT_TRUE(note_ids().empty());

  for (const auto& [id, title] : {std::pair{n1, "One"}, {n2, "Two"}, {std::string("ghost"), "Ghost"}})
    ASSERT_TRUE(call("vault_indices_apply", entry(id, title, {"work"})));
  ASSERT_TRUE(call("vault_indices_persist"));
  const Bytes sealed = read_bytes(a.root / "vault.indices");
  ASSERT_GE(sealed.size(), 4u);
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "ZUI1");
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("Ghost"), std::string::npos);

  auto same = call("vault_indices_hydrate");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(note_ids().size(), 3u);

  // A changed note is stale and keeps its old entry; a deleted note's entry
  // goes; an entry that never had a file stays.
  ASSERT_TRUE(v.update_note(n1, "# One\n\nchanged"));
  ASSERT_TRUE(v.notes_call("note_delete", {{"noteId", n2}}));
  auto later = call("vault_indices_hydrate");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->get<std::vector<std::string>>(), std::vector<std::string>{n1});
  std::vector<std::string> kept = {n1, "ghost"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(note_ids(), kept);
  auto again = call("vault_indices_hydrate");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *later);
}

// A note marked deleted (a deletion pulled from another device keeps its
// file) is in no entry: its stored entry goes at hydration, and applying
// one for it removes rather than adds; a malformed mark does not count.
TEST_F(SearchIndicesCommands, ANoteMarkedDeletedIsInNoEntry) {
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  const std::string n1 = v.create_note("# One\n\nfirst");
  const std::string n2 = v.create_note("# Two\n\nsecond");
  ASSERT_TRUE(call("vault_indices_hydrate"));
  ASSERT_TRUE(call("vault_indices_apply", entry(n1, "One", {"kept"})));
  ASSERT_TRUE(call("vault_indices_apply", entry(n2, "Two", {"gone"})));
  ASSERT_TRUE(call("vault_indices_persist"));
  ASSERT_TRUE(v.update_note(n2, "---\ndeleted: \"2026-12-01T10:00:00Z\"\n---\n# Two\n\nsecond"));
  auto hydrated = call("vault_indices_hydrate");
  ASSERT_TRUE(hydrated) << hydrated.error().dump();
  EXPECT_TRUE(hydrated->empty()) << hydrated->dump();
  EXPECT_EQ(note_ids(), std::vector<std::string>{n1});

  auto flagged = [&](const std::string& mark) {
    J e = entry(n2, "Two", {"gone"});
    e["flags"] = {{"kind", nullptr}, {"done", nullptr}, {"archived", nullptr}, {"trashed", nullptr},
                  {"deleted", mark}, {"conflict", false}};
    return e;
  };
  ASSERT_TRUE(call("vault_indices_apply", entry(n2, "Two", {"gone"})));
  for (const std::string mark : {"2026-12-01T10:00:00Z", "\"2026-12-01T10:00:00+01:00\""}) {
    ASSERT_TRUE(call("vault_indices_apply", flagged(mark))) << mark;
    EXPECT_EQ(note_ids(), std::vector<std::string>{n1}) << mark;
    auto tagged = call("vault_indices_by_tag", {{"foldedTag", "gone"}});
    ASSERT_TRUE(tagged);
    EXPECT_TRUE(tagged->empty()) << mark;
  }
  ASSERT_TRUE(call("vault_indices_apply", flagged("yesterday")));
  EXPECT_EQ(note_ids().size(), 2u);
}

// A persist that runs after a save but before the saved text is applied must
// not vouch for the old entry: the next hydration names the note stale, and
// the entry applied afterwards is trusted again.
TEST_F(SearchIndicesCommands, AnEntryBehindItsFileIsPersistedStale) {
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  const std::string n1 = v.create_note("# One\n\nfirst");
  const std::string n2 = v.create_note("# Two\n\nsecond");
  ASSERT_TRUE(call("vault_indices_hydrate"));
  ASSERT_TRUE(call("vault_indices_apply", entry(n1, "One")));
  ASSERT_TRUE(call("vault_indices_apply", entry(n2, "Two")));
  ASSERT_TRUE(v.update_note(n1, "# One\n\nfirst #harbour"));
  ASSERT_TRUE(call("vault_indices_persist"));
  auto after_save = call("vault_indices_hydrate");
  ASSERT_TRUE(after_save) << after_save.error().dump();
  EXPECT_EQ(after_save->get<std::vector<std::string>>(), std::vector<std::string>{n1});

  ASSERT_TRUE(call("vault_indices_apply", entry(n1, "One", {"harbour"})));
  ASSERT_TRUE(call("vault_indices_persist"));
  auto applied = call("vault_indices_hydrate");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->empty()) << applied->dump();
  // Hydrated entries keep their standing through the next persist.
  ASSERT_TRUE(call("vault_indices_persist"));
  auto again = call("vault_indices_hydrate");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << again->dump();
  auto tagged = call("vault_indices_by_tag", {{"foldedTag", "harbour"}});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->get<std::vector<std::string>>(), std::vector<std::string>{n1});
}

TEST_F(SearchIndicesCommands, FileOfAnotherVaultOrDamagedReadsAsAbsent) {
  const TestVault a = v.make_vault(1);
  const TestVault b = v.make_vault(2);
  v.unlock(a);
  const std::string n = v.create_note("# A note");
  ASSERT_TRUE(call("vault_indices_apply", entry(n, "A note")));
  ASSERT_TRUE(call("vault_indices_persist"));
  Bytes file = read_bytes(a.root / "vault.indices");

  file.back() ^= 1;
  write_bytes(a.root / "vault.indices", file);
  auto damaged = call("vault_indices_hydrate");
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->get<std::vector<std::string>>(), std::vector<std::string>{n});
  EXPECT_TRUE(note_ids().empty());

  file.back() ^= 1;
  fs::create_directories(b.root);
  write_bytes(b.root / "vault.indices", file);
  v.unlock(b);
  auto copied = call("vault_indices_hydrate");
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->empty());
  EXPECT_TRUE(note_ids().empty());
}

TEST_F(SearchIndicesCommands, PersistWithVaultBActiveNeverWritesVaultA) {
  const TestVault a = v.make_vault(1);
  const TestVault b = v.make_vault(2, false);
  v.unlock(a);
  ASSERT_TRUE(call("vault_indices_hydrate"));
  ASSERT_TRUE(call("vault_indices_apply", entry("a-note", "secret of A")));
  ASSERT_TRUE(call("vault_indices_persist"));
  const Bytes a_file = read_bytes(a.root / "vault.indices");

  // B displaces A without a lock: the table still holds A's entries.
  v.unlock(b);
  auto refused = call("vault_indices_persist");
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), "PersistIo");
  EXPECT_FALSE(fs::exists(b.root / "vault.indices"));
  EXPECT_EQ(read_bytes(a.root / "vault.indices"), a_file);

  // Once hydrated for B, persists go to B's folder under B's key only.
  ASSERT_TRUE(call("vault_indices_hydrate"));
  EXPECT_TRUE(note_ids().empty());
  ASSERT_TRUE(call("vault_indices_apply", entry("b-note", "of B")));
  ASSERT_TRUE(call("vault_indices_persist"));
  EXPECT_TRUE(fs::exists(b.root / "vault.indices"));
  EXPECT_EQ(read_bytes(a.root / "vault.indices"), a_file);
  ASSERT_TRUE(call("vault_indices_hydrate"));
  EXPECT_EQ(note_ids(), std::vector<std::string>{"b-note"});

  // A's file opens only for A.
  v.unlock(a);
  ASSERT_TRUE(call("vault_indices_hydrate"));
  EXPECT_EQ(note_ids(), std::vector<std::string>{"a-note"});
}

TEST_F(SearchIndicesCommands, UnlockOfAnotherVaultDropsEntriesNotHydratedForIt) {
  const TestVault a = v.make_vault(1);
  const TestVault b = v.make_vault(2);
  v.unlock(a);
  // Applied without a hydration: the table is not yet tied to a vault.
  ASSERT_TRUE(call("vault_indices_apply", entry("a-note", "of A")));
  run(vault_indices::drop_indices_of_other_vault(ctx));
  EXPECT_TRUE(note_ids().empty()) << "untied entries are not kept at an unlock";

  ASSERT_TRUE(call("vault_indices_hydrate"));
  ASSERT_TRUE(call("vault_indices_apply", entry("a-note", "of A")));
  run(vault_indices::drop_indices_of_other_vault(ctx));
  EXPECT_EQ(note_ids(), std::vector<std::string>{"a-note"}) << "the same vault keeps its table";

  v.unlock(b);
  run(vault_indices::drop_indices_of_other_vault(ctx));
  EXPECT_TRUE(note_ids().empty());
  ASSERT_TRUE(call("vault_indices_persist"));
  ASSERT_TRUE(call("vault_indices_hydrate"));
  EXPECT_TRUE(note_ids().empty()) << "nothing of A went into B's file";
}

TEST_F(SearchIndicesCommands, SlotCheckArgumentsAndMetaErrors) {
  // Nothing unlocked: every command refuses, argument errors come first.
  for (const char* c : {"vault_indices_persist", "vault_indices_hydrate", "vault_indices_notes",
                        "vault_indices_orphans", "vault_indices_tasks", "vault_indices_tag_tree"}) {
    auto r = call(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), J({{"kind", "SlotNotUnlocked"}})) << c;
  }
  for (const char* c : {"vault_indices_forward", "vault_indices_remove", "vault_indices_by_tag",
                        "vault_indices_property_values", "vault_indices_backlink_candidates"}) {
    auto r = call(c, J::object());
    ASSERT_FALSE(r) << c;
    EXPECT_TRUE(r.error().is_string()) << c << " " << r.error().dump();
  }
  auto bad_folder = call("vault_indices_tag_tree", {{"folder", 3}});
  ASSERT_FALSE(bad_folder);
  EXPECT_TRUE(bad_folder.error().is_string());

  const TestVault a = v.make_vault(1);
  v.unlock(a);
  EXPECT_TRUE(call("vault_indices_tag_tree", {{"folder", nullptr}}));
  EXPECT_EQ(*call("vault_indices_forward", {{"noteId", "none"}}), J::array());
  fs::remove(a.root / "vault.meta");
  EXPECT_EQ(kind_of(call("vault_indices_persist")), "InvalidVaultMeta");
  EXPECT_EQ(kind_of(call("vault_indices_hydrate")), "InvalidVaultMeta");
  EXPECT_FALSE(fs::exists(a.root / "vault.indices"));
  write_bytes(a.root / "vault.meta", ByteView(reinterpret_cast<const uint8_t*>("ZUV5x"), 5));
  EXPECT_EQ(kind_of(call("vault_indices_persist")), "InvalidVaultMeta");
}

TEST_F(SearchIndicesCommands, CommandTableMatchesNamesExactly) {
  for (const char* c : {"vault_indices_apply", "vault_indices_remove", "vault_indices_persist", "vault_indices_hydrate",
                        "vault_indices_notes", "vault_indices_tag_tree", "vault_indices_by_tag",
                        "vault_indices_property_keys", "vault_indices_property_values", "vault_indices_all_edges",
                        "vault_indices_forward", "vault_indices_backlink_candidates", "vault_indices_orphans",
                        "vault_indices_tasks", "vault_indices_headings", "vault_indices_block_anchors",
                        "vault_indices_calendar_range", "vault_indices_calendar_series"})
    EXPECT_TRUE(vault_indices::vault_indices_commands().handles(c)) << c;
  for (const char* c : {"Vault_indices_notes", "vault_indices_note", "vault_indices_notes ", "note_search"})
    EXPECT_FALSE(vault_indices::vault_indices_commands().handles(c)) << c;
}

TEST_F(SearchIndicesCommands, CalendarThroughTheTable) {
  const J window = {{"windowStart", "2024-01-01"}, {"windowEnd", "2025-01-01"}, {"bounded", true}};
  EXPECT_EQ(kind_of(call("vault_indices_calendar_range", window)), "SlotNotUnlocked");
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  J event = entry("ev", "Standup");
  event["live"] = true;
  event["properties"] = J::array({{{"key", "kind"}, {"type", "text"}, {"value", "event"}},
                                  {{"key", "start"}, {"type", "text"}, {"value", "2024-03-10 09:00"}},
                                  {{"key", "timezone"}, {"type", "text"}, {"value", "Europe/Berlin"}},
                                  {{"key", "repeat"}, {"type", "text"}, {"value", "every week"}}});
  ASSERT_TRUE(call("vault_indices_apply", event));
  auto range = call("vault_indices_calendar_range", window);
  ASSERT_TRUE(range) << range.error().dump();
  EXPECT_EQ((*range)["windowZone"], "UTC");
  EXPECT_GT((*range)["rows"].size(), 40u) << range->dump();
  EXPECT_EQ((*range)["rows"][0]["noteId"], "ev");

  J wide = window;
  wide["windowEnd"] = "2025-01-02";
  auto too_wide = call("vault_indices_calendar_range", wide);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().dump(), R"({"kind":"CalendarWindowTooWide","detail":{"max_days":366}})");
  wide["bounded"] = false;
  EXPECT_TRUE(call("vault_indices_calendar_range", wide));
  auto series = call("vault_indices_calendar_series", {{"windowStart", "2024-03-01"}, {"windowEnd", "2024-03-31"},
                                                       {"zone", "America/New_York"}});
  ASSERT_TRUE(series) << series.error().dump();
  EXPECT_EQ((*series)["windowZone"], "America/New_York");
  EXPECT_EQ(kind_of(call("vault_indices_calendar_series",
                         {{"windowStart", "x"}, {"windowEnd", "y"}, {"zone", "Nowhere/City"}})),
            "CalendarZoneUnreadable");
  auto missing = call("vault_indices_calendar_range", {{"windowStart", "2024-01-01"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_string());
}

TEST(SearchNoteCalendarEntry, EventNotesNeedTheirFields) {
  using R = vault_indices::EventWriteRefusal;
  struct Case {
    const char* text;
    std::optional<R> refusal;
  };
  const Case cases[] = {
      {"# plain note", std::nullopt},
      {"---\ntitle: x\n---\nbody", std::nullopt},
      {"---\nkind: task\n---\n", std::nullopt},
      {"---\nkind: \"event\"\n---\n", std::nullopt},
      {"---\nkind: Event\n---\n", std::nullopt},
      {"---\nkind: event\n---\n", R::StartMissing},
      {"---\nkind: event # a comment\nstart: soon\n---\n", R::StartUnreadable},
      {"---\nkind: event\nstart: 2024-05-01\nend: later\n---\n", R::EndUnreadable},
      {"---\nkind: event\nstart: 2024-05-01\nend: 2024-05-01 10:00\n---\n", R::EndTimeWithoutStartTime},
      {"---\nkind: event\nstart: 2024-05-02\nend: 2024-05-01\n---\n", R::EndBeforeStart},
      {"---\nkind: event\nstart: 2024-05-01 10:00\nend: 2024-05-01\n---\n", R::EndBeforeStart},
      {"---\nkind: event\nstart: 2024-05-01 10:00\ncalendar: Work\n---\n", R::TimezoneMissing},
      {"---\nkind: event\nstart: 2024-05-01 10:00\ntimezone: Mars/Base\ncalendar: Work\n---\n",
       R::TimezoneUnreadable},
      {"---\nkind: event\nstart: 2024-05-01\n---\n", R::CalendarMissing},
      {"---\nkind: event\nstart: 2024-05-01\ncalendar: a/b\n---\n", R::CalendarUnreadable},
      {"---\nkind: event\nstart: 2024-05-01\nend: 2024-05-01\ncalendar: Work\n---\n", std::nullopt},
      {"---\n  kind : event\nstart: 2024-05-01 10:00\ntimezone: Europe/Istanbul\ncalendar: Work\n---\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_indices::note_calendar_entry(c.text), c.refusal) << c.text;
}

}  // namespace
}  // namespace zuvo::store_test
