// Value checks, folder keys, set mutations and the outside-access questions.
// GCC 12 reports the optional<string> members of a test document as maybe
// uninitialized (a false positive inside <optional>).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/grants.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/plugins/prefs/view.h"

namespace zuvo::prefs {
namespace {

// Runs one check over both lists and prints the value that went wrong. f may return a bool or an
// optional, since the result is only tested for truth.
template <typename F>
void check_table(const char* name, F f, std::initializer_list<const char*> valid,
                 std::initializer_list<const char*> invalid) {
  for (const char* v : valid) EXPECT_TRUE(f(v)) << name << " refused '" << v << "'";
  for (const char* v : invalid) EXPECT_FALSE(f(v)) << name << " accepted '" << v << "'";
}

TEST(PrefsValueChecks, TablesOfValidAndInvalidValues) {
  // Blanks around the text and upper-case digits are accepted, while braces, missing hyphens, a
  // short last group or a letter past f are refused.
  check_table("is_uuid_text", is_uuid_text,
              {"018f1020-3040-7011-8001-020304050607", "  018F1020-3040-7011-8001-02030405060A\n",
               "\t018f1020-3040-7011-8001-020304050607 "},
              {"018f102030407011800102030405060", "{018f1020-3040-7011-8001-020304050607}",
               "018f1020-3040-7011-8001-0203040506", "018f1020x3040-7011-8001-020304050607",
               "018f1020-3040-7011-8001-02030405060g", ""});
  // The id may be 1 to 64 characters long, and a hyphen may not come first. The std::string
  // temporaries live until the whole call ends, so the pointers taken from them stay valid inside
  // check_table.
  check_table("is_valid_setting_id", is_valid_setting_id, {"work-2", "a", "0", std::string(64, 'a').c_str()},
              {"Work", "-work", "", std::string(65, 'a').c_str(), "wo rk", "w_k"});
  // Inner blanks and dots pass, but a leading blank, a trailing dot, a slash, control characters
  // and a length of 256 are refused.
  check_table("calendar_setting_forward", calendar_setting_forward, {"Work 2024", "a", "x.y"},
              {" Work", "Work.", "a/b", ".", "..", "", "tab\there", "del\x7f", std::string(256, 'a').c_str()});
  // One to four digits and one unit letter in either case. Leading zeros are allowed, but the
  // amount must not be zero: "05m" passes and "0m" does not.
  check_table("is_valid_offset_text", is_valid_offset_text, {"15M", "2h", "9999d", "05m", "1D"},
              {"0m", "m", "15", "15s", "10000m", "1.5h", "-1h", ""});
  check_table("is_valid_hhmm", is_valid_hhmm, {"00:00", "23:59", "07:30"},
              {"24:00", "7:30", "07:60", "07-30", "0730", ""});
  // The two ends of the signed 64-bit range pass and one past the upper end fails. "0" is listed
  // as valid, so what is tested is whether parsing succeeded and not the number itself.
  check_table("parse_signed_int", parse_signed_int, {"-9223372036854775808", "+7", "0", "9223372036854775807"},
              {"9223372036854775808", "-", "", " 7", "7 ", "1e3", "--1"});
}

TEST(PrefsValueChecks, CalendarKeysDeviceNamesAndNames) {
  EXPECT_EQ(split_calendar_setting_key("calendars.work.name"), std::make_pair(std::string("work"), std::string("name")));
  // The split falls at the last dot, so a calendar id may contain dots: "work.a.b" gives "work.a"
  // and "b". The setting part may be empty, the id may not.
  EXPECT_EQ(split_calendar_setting_key("calendars.work.a.b"), std::make_pair(std::string("work.a"), std::string("b")));
  EXPECT_EQ(split_calendar_setting_key("calendars.work."), std::make_pair(std::string("work"), std::string()));
  EXPECT_FALSE(split_calendar_setting_key("calendars..name"));
  EXPECT_FALSE(split_calendar_setting_key("calendars.work"));
  EXPECT_FALSE(split_calendar_setting_key("calendar.work.name"));

  // A device id is exactly 32 lower-case hex characters. The cases below miss that by one
  // character in length or by one capital letter.
  const std::string id(32, 'a');
  auto ok = device_name_fields(id, "  Laptop \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, "Laptop");
  EXPECT_FALSE(device_name_fields(std::string(31, 'a'), "x"));
  EXPECT_FALSE(device_name_fields(std::string(33, 'a'), "x"));
  EXPECT_FALSE(device_name_fields(std::string(31, 'a') + "A", "x"));
  // The no-break space and the ideographic space below count as blank, so a name made only of them
  // is refused like an empty one.
  EXPECT_FALSE(device_name_fields(id, " \t\u00a0"));
  EXPECT_FALSE(device_name_fields(id, "\xE3\x80\x80"));  // ideographic space

  // A stored name that is only blanks counts as no name at all, the same as an id that is absent
  // from the map.
  Prefs p;
  p.device_names[id] = "  ";
  EXPECT_FALSE(device_has_name(p, id));
  p.device_names[id] = " Phone ";
  EXPECT_TRUE(device_has_name(p, id));
  EXPECT_FALSE(device_has_name(p, std::string(32, 'b')));

  EXPECT_FALSE(fold_name(""));
  // A letter followed by a combining accent and the single accented letter fold to the same name,
  // so the two spellings cannot stand as different names.
  EXPECT_EQ(fold_name("e\xCC\x81"), fold_name("\xC3\xA9"));
  EXPECT_EQ(append_device_suffix("openai"), "openai@device");
}

TEST(PrefsValueChecks, HomeCards) {
  // The option keys are numbered k0, k1 and so on, so they never repeat. A refusal of 9 options
  // therefore comes from the count and not from the duplicate check.
  auto card = [](uint8_t span, size_t options) {
    HomeCard c{"id", "kind", {}, span};
    for (size_t i = 0; i < options; ++i) c.options.emplace_back("k" + std::to_string(i), "v");
    return c;
  };
  EXPECT_TRUE(validate_home_cards({}));
  // Both limits are met at once: a span of 1 and of 4, and 8 options. The next three lines step
  // just outside them.
  EXPECT_TRUE(validate_home_cards({card(1, 8), card(4, 0)}));
  EXPECT_FALSE(validate_home_cards({card(0, 0)}));
  EXPECT_FALSE(validate_home_cards({card(5, 0)}));
  EXPECT_FALSE(validate_home_cards({card(1, 9)}));
  HomeCard dup{"id", "kind", {{"a", "1"}, {"a", "2"}}, 1};
  EXPECT_FALSE(validate_home_cards({dup}));
  // Each card has a one-byte option key and a 1023-byte value, 1024 together. Id and kind are not
  // counted, or eight cards would already exceed the 8192 bytes allowed for the whole list.
  HomeCard big1{"a", "k", {{"x", std::string(1023, 'v')}}, 1};
  std::vector<HomeCard> many(8, big1);  // 8 * 1024 = 8192 bytes
  EXPECT_TRUE(validate_home_cards(many));
  many[0].options[0].second.push_back('v');  // 8193
  EXPECT_FALSE(validate_home_cards(many));
  EXPECT_FALSE(validate_home_cards(std::vector<HomeCard>(65, card(1, 0))));
}

TEST(PrefsFolderKeys, CanonicalFormAndRenames) {
  // Outer blanks are trimmed, case is folded, repeated and leading slashes go, and one slash ends
  // the key. Text of only blanks becomes the empty key, which stands for the root.
  EXPECT_EQ(folder_key_for("  /Work//Notes/ "), "work/notes/");
  EXPECT_EQ(folder_key_for("   "), "");
  EXPECT_EQ(normalize_folder_prefix(" a "), " a /");  // no trimming here
  EXPECT_EQ(normalize_folder_prefix("\xC3\x89t\xC3\xA9"), "\xC3\xA9t\xC3\xA9/");
  EXPECT_EQ(normalize_folder_prefix("E\xCC\x81"), "\xC3\xA9/");
  EXPECT_EQ(rewrite_folder_prefix("a/b/", "a/", "c/"), "c/b/");
  EXPECT_EQ(rewrite_folder_prefix("a/", "a/", "c/"), "c/");
  // The slash at the end of each key keeps "a/" from matching "ab/", so a plain prefix comparison
  // respects folder borders.
  EXPECT_EQ(rewrite_folder_prefix("ab/", "a/", "c/"), "ab/");
  // The root's key is empty, and renaming it gives just the new prefix.
  EXPECT_EQ(rewrite_folder_prefix("", "", "c/"), "c/");
}

SetMutation add(std::vector<std::string> entries) {
  SetMutation m;
  m.add = std::move(entries);
  return m;
}

TEST(PrefsSetMutation, FoldedAdditionsRemovalsAndRenames) {
  Prefs p;
  p.deliberate_folders = {"work/projects/"};
  // The new entry folds to a key that is already present, so nothing is added and the stored
  // spelling stays. The result counts refused additions, and a duplicate is not one of them.
  EXPECT_EQ(apply_set_mutation(p, "deliberate_folders", add({"Work/Projects"})), 0u);
  EXPECT_EQ(p.deliberate_folders, (std::vector<std::string>{"work/projects/"}));

  Prefs q;
  // When two additions of one call fold to the same key, one member results, in the spelling of
  // the later one.
  EXPECT_EQ(apply_set_mutation(q, "archived_folders", add({"Work/", "work"})), 0u);
  EXPECT_EQ(q.archived_folders, (std::vector<std::string>{"work"}));

  Prefs r;
  // The prefix takes the folder itself and everything below it, whatever the case. "Archived/"
  // stays, since its key does not begin with "archive/".
  r.archived_folders = {"archive/2024", "Archive", "Archived/"};
  SetMutation prefix;
  prefix.remove_prefix = {"Archive"};
  apply_set_mutation(r, "archived_folders", prefix);
  EXPECT_EQ(r.archived_folders, (std::vector<std::string>{"Archived/"}));

  Prefs s;
  // Entries are matched by folded key, but the new prefix keeps its capitals. Renamed entries gain
  // a closing slash, while "keep", which does not match, stays exactly as it was spelled.
  s.deliberate_folders = {"old/sub", "Old", "keep"};
  SetMutation rename;
  rename.rename_prefix = {{"Old", "New"}};
  apply_set_mutation(s, "deliberate_folders", rename);
  EXPECT_EQ(s.deliberate_folders, (std::vector<std::string>{"New/sub/", "New/", "keep"}));
  Prefs t;
  t.deliberate_folders = {"old/sub"};
  SetMutation to_root;
  // An empty target moves the contents to the root: "old/sub" loses its first part and becomes
  // "sub/".
  to_root.rename_prefix = {{"old", ""}};
  apply_set_mutation(t, "deliberate_folders", to_root);
  EXPECT_EQ(t.deliberate_folders, (std::vector<std::string>{"sub/"}));
  Prefs u;
  // Both renames end at c/x/, and the set holds that folder once.
  u.deliberate_folders = {"a/x", "b/x"};
  SetMutation merge;
  merge.rename_prefix = {{"a", "c"}, {"b", "c"}};
  apply_set_mutation(u, "deliberate_folders", merge);
  EXPECT_EQ(u.deliberate_folders, (std::vector<std::string>{"c/x/"}));

  Prefs langs;
  apply_set_mutation(langs, "spell_languages", add({"en-US", "en-us"}));
  EXPECT_EQ(langs.spell_languages.size(), 2u);
}

TEST(PrefsSetMutation, RemovalClocksHoldRemovedMembersBack) {
  Prefs before;
  before.deliberate_folders = {"Work"};
  // The mutation runs on a copy because stamp_field_clocks finds what changed by comparing the two
  // documents. Stamping has to come after the mutation.
  Prefs after = before;
  SetMutation rm;
  rm.remove = {"work/"};
  apply_set_mutation(after, "deliberate_folders", rm);
  stamp_field_clocks(before, after, 77);
  EXPECT_TRUE(after.deliberate_folders.empty());
  // The clock is stored under the set's name and the member's folded key, "deliberate_folders/"
  // plus "work/". No clock is written for the set as a whole.
  EXPECT_EQ(after.field_clocks.at("deliberate_folders/work/"), 77u);
  EXPECT_FALSE(after.field_clocks.contains("deliberate_folders"));
  EXPECT_TRUE(was_removed_from_set(after, "deliberate_folders", "WORK"));

  SetMutation unless;
  // addUnlessRemoved skips a member whose removal clock is present, and
  // add_deliberate_folder_unless_removed answers false for the same reason. A plain add, as
  // further down, brings the folder back despite the clock.
  unless.add_unless_removed = {"Work"};
  apply_set_mutation(after, "deliberate_folders", unless);
  EXPECT_TRUE(after.deliberate_folders.empty());
  EXPECT_FALSE(add_deliberate_folder_unless_removed(after, "work"));
  apply_set_mutation(after, "deliberate_folders", add({"Work"}));
  EXPECT_EQ(after.deliberate_folders, (std::vector<std::string>{"Work"}));

  // Sets without member clocks always take addUnlessRemoved.
  Prefs ex_before;
  ex_before.ai_excluded_folders = {"a"};
  Prefs ex = ex_before;
  SetMutation rm_a;
  rm_a.remove = {"a"};
  apply_set_mutation(ex, "ai_excluded_folders", rm_a);
  stamp_field_clocks(ex_before, ex, 5);
  EXPECT_FALSE(ex.field_clocks.contains("ai_excluded_folders/a/"));
  SetMutation again;
  again.add_unless_removed = {"a"};
  apply_set_mutation(ex, "ai_excluded_folders", again);
  EXPECT_EQ(ex.ai_excluded_folders, (std::vector<std::string>{"a"}));
}

TEST(PrefsSetMutation, BudgetRefusesCostlyAdditionsAndKeepsCheapOnes) {
  Prefs p;
  p.label = "";
  // Additions may fill the document up to 61,440 bytes. From 61,430 the long name would reach
  // 61,443 and is refused, while "ab" reaches 61,435 and fits. A refusal does not end the loop, so
  // a cheaper entry later in the list still gets in, and the result counts the one refused.
  p.label = std::string(61'430 - encoded_prefs_len(p), 'x');
  ASSERT_EQ(encoded_prefs_len(p), 61'430u);
  // Into a set without member clocks: "abcdefghij" costs 13 bytes, "ab" 5.
  EXPECT_EQ(apply_set_mutation(p, "cli_excluded_folders", add({"abcdefghij", "ab"})), 1u);
  EXPECT_EQ(p.cli_excluded_folders, (std::vector<std::string>{"ab"}));
}

TEST(PrefsSetMutation, OtherKeysStopTheTask) {
  Prefs p;
  // The exception is caught by hand because its text is checked too, and EXPECT_THROW compares
  // only the type. FAIL is reached when nothing is thrown.
  try {
    apply_set_mutation(p, "favorites", add({"x"}));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "apply_set_mutation called for favorites, which classifies as Shared(SequenceLww) rather than a "
              "set-union field");
  }
  EXPECT_THROW(set_members(p, "label"), std::logic_error);
}

TEST(PrefsSetMutation, ParsesTheInterfaceForm) {
  auto m = set_mutation_from_json(nlohmann::json::parse(
      R"({"add":["a"],"remove":["b"],"addUnlessRemoved":["c"],"removePrefix":["d"],"renamePrefix":[{"from":"e","to":"f"}]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rename_prefix, (std::vector<PrefixRename>{{"e", "f"}}));
  // Every part of the mutation is optional, so an empty object is valid. A part of the wrong type,
  // or a rename without its target, refuses the whole mutation.
  EXPECT_TRUE(set_mutation_from_json(nlohmann::json::object()));
  EXPECT_FALSE(set_mutation_from_json(nlohmann::json::parse(R"({"add":"a"})")));
  EXPECT_FALSE(set_mutation_from_json(nlohmann::json::parse(R"({"renamePrefix":[{"from":"e"}]})")));
}

TEST(PrefsGuards, HeadroomSheddingOrderAndIoClasses) {
  Prefs p;
  p.label = "";
  // 61,440 bytes still count as having headroom and one byte more does not. This is below the
  // 65,536-byte cap that sealing enforces.
  p.label = std::string(61'440 - encoded_prefs_len(p), 'x');
  EXPECT_TRUE(prefs_has_headroom(p));
  p.label->push_back('x');
  EXPECT_FALSE(prefs_has_headroom(p));

  Prefs at_cap;
  at_cap.label = "";
  at_cap.label = std::string(65'536 - encoded_prefs_len(at_cap), 'x');
  EXPECT_EQ(shed_removal_clocks(at_cap), 0u);

  // Two retained clocks with one value go in name order; a live member's
  // clock, plain field clocks and non-propagating sets are never shed.
  Prefs over;
  over.deliberate_folders = {"live"};
  over.field_clocks = {{"deliberate_folders/live/", 1},
                       {"deliberate_folders/b/", 2},
                       {"deliberate_folders/a/", 2},
                       {"spell_languages/xx", 3},
                       {"ai_excluded_folders/z/", 1},
                       {"label", 1}};
  over.label = "";
  const size_t base = encoded_prefs_len(over);
  over.label = std::string(65'536 - base + 1, 'x');  // one byte over
  // Dropping a single clock is enough to get back under the cap, so shedding stops there. The a
  // clock goes first: it shares the lowest sheddable value, 2, with b and comes before it by name.
  // The clocks of value 1 are passed over for the reasons given above.
  EXPECT_EQ(shed_removal_clocks(over), 1u);
  EXPECT_FALSE(over.field_clocks.contains("deliberate_folders/a/"));
  EXPECT_TRUE(over.field_clocks.contains("deliberate_folders/b/"));
  // The a clock freed 26 bytes, so the document now stands at 65,711. The b and xx clocks free 26
  // and 23 more, which still leaves it over the cap: shedding ends when nothing sheddable remains,
  // even if the document is too large.
  over.label->append(200, 'x');  // far over: everything sheddable goes
  shed_removal_clocks(over);
  EXPECT_EQ(over.field_clocks.size(), 3u);
  EXPECT_TRUE(over.field_clocks.contains("deliberate_folders/live/"));
  EXPECT_TRUE(over.field_clocks.contains("ai_excluded_folders/z/"));
  EXPECT_TRUE(over.field_clocks.contains("label"));

  // A write that stores no bytes is reported as lack of space, like a full disk. Kinds without a
  // class of their own, such as AlreadyExists, become Other.
  EXPECT_EQ(io_failure_kind(IoError{IoErrorKind::WriteZero, 0, {}}), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind(IoError{IoErrorKind::StorageFull, 0, {}}), IoFailureKind::NoSpace);
  EXPECT_EQ(io_failure_kind(IoError{IoErrorKind::AlreadyExists, 0, {}}), IoFailureKind::Other);
  EXPECT_EQ(io_failure_kind(IoError{IoErrorKind::NotFound, 0, {}}), IoFailureKind::NotFound);
  EXPECT_EQ(io_failure_kind(IoError{IoErrorKind::PermissionDenied, 0, {}}), IoFailureKind::PermissionDenied);
}

TEST(PrefsClocks, MapMembersAndSharedSubset) {
  Prefs before;
  before.device_names = {{"a", "1"}, {"b", "2"}};
  Prefs after = before;
  after.device_names.erase("a");
  after.device_names["b"] = "3";
  after.device_names["c"] = "4";
  after.developer_mode = true;
  stamp_field_clocks(before, after, 9);
  // Maps are stamped per key, and a removed, a changed and an added key each get a clock. The
  // whole clock map is compared, which also shows that the device-local developer_mode got none.
  EXPECT_EQ(after.field_clocks, (CounterMap{{"device_names/a", 9}, {"device_names/b", 9}, {"device_names/c", 9}}));
  Prefs local = before;
  local.developer_mode = true;
  local.mcp_connections["x"] = {};
  // Both edits touch device-local keys only, so the shared bytes must be identical to those of the
  // untouched document.
  EXPECT_EQ(shared_subset_bytes(local), shared_subset_bytes(before));
  // The provider key's text never stands in the subset (its digest and its
  // clock do).
  local.ai_provider_key = "k";
  EXPECT_NE(shared_subset_bytes(local), shared_subset_bytes(before));
  const Bytes subset = shared_subset_bytes(local);
  // The search includes the quotes, so it looks for the key's text as a complete JSON string and
  // is not misled by a k inside another word.
  EXPECT_EQ(std::string(subset.begin(), subset.end()).find("\"k\""), std::string::npos);
  stamp_field_clocks(before, local, 11);
  EXPECT_EQ(local.field_clocks.at("ai_provider_key"), 11u);
  EXPECT_NE(shared_subset_digest(local), shared_subset_digest(before));
}

TEST(PrefsGrants, ToolCatalogue) {
  EXPECT_FALSE(mcp_tool_index("Note_Search"));
  // The index covers vault_state as well, while the catalogue below leaves it out. Index 12 and a
  // listing of 12 rows therefore do not conflict.
  EXPECT_EQ(mcp_tool_index("view_list"), 12);
  McpConnectionGrant g;
  g.disabled_verbs = {"note_edit"};
  // The caller owns the cursor, and each call moves it on until an empty result ends the loop.
  size_t cursor = 0;
  std::vector<ToolCatalogueRow> rows;
  while (auto r = mcp_tool_catalogue_next(cursor, g)) rows.push_back(*r);
  // The length is asserted and not merely expected, because fixed positions are read from rows
  // further down.
  ASSERT_EQ(rows.size(), 12u);
  for (const auto& r : rows) {
    EXPECT_NE(r.tool, "vault_state");
    EXPECT_TRUE(r.available_in_build);
    if (r.tool == "note_edit") {
      EXPECT_FALSE(r.enabled);
      EXPECT_TRUE(r.is_write);
    }
  }
  EXPECT_EQ(rows[5].tool, "note_set_field");
  EXPECT_EQ(rows[6].tool, "note_move");
  EXPECT_EQ(rows[7].tool, "note_edit");
}

TEST(PrefsGrants, ReadRequestScopeAndReachability) {
  McpConnectionGrant ex;
  ex.model = McpScopeModel::Exclude;
  // The excluded entry is a parent of the requested folder. Opening only the child cannot be done
  // by dropping that entry, so the answer differs from a grant.
  ex.excluded_folders = {"projects"};
  EXPECT_EQ(mcp_request_scope_check(&ex, "Projects/Alpha", {}).kind, ReadRequestScopeKind::UnderExcludedFolder);
  // Now the folder itself is listed, so a grant is possible. new_excluded is the list without that
  // entry, with the remaining ones in canonical form: "b" comes back as "b/".
  ex.excluded_folders = {"Projects/Alpha/", "b"};
  auto grant = mcp_request_scope_check(&ex, "Projects/Alpha", {});
  EXPECT_EQ(grant.kind, ReadRequestScopeKind::Grant);
  EXPECT_EQ(grant.new_excluded, (std::vector<std::string>{"b/"}));
  // A folder closed for the whole vault wins over the connection's own list, although the same
  // request was grantable one step earlier.
  EXPECT_EQ(mcp_request_scope_check(&ex, "Projects/Alpha", {"projects"}).kind, ReadRequestScopeKind::ExcludedByVault);
  EXPECT_EQ(mcp_request_scope_check(&ex, "other", {}).kind, ReadRequestScopeKind::AlreadyReachable);
  // A default grant uses the legacy model, which has no exclusion list to take a folder from.
  McpConnectionGrant legacy;
  EXPECT_EQ(mcp_request_scope_check(&legacy, "x", {}).kind, ReadRequestScopeKind::LegacyModel);
  EXPECT_EQ(mcp_request_scope_check(nullptr, "x", {}).kind, ReadRequestScopeKind::NoConnection);

  // Stored entries fold as they stand: blanks around one make it another
  // folder, as in the connection's listing; a closed root covers every folder.
  struct Case {
    std::vector<std::string> excluded, closed;
    std::string folder;
    ReadRequestScopeKind kind;
  };
  // The requested folder is trimmed, but stored entries are not: " Private " in the closed list
  // folds to another key than "private/", so the first case remains a grant. "/" folds to the root
  // and closes everything. With "" and "a" both excluded, "a" can still be granted because it is
  // listed itself, whereas "/" alone only covers Work/Daily from above.
  const Case cases[] = {
      {{"private"}, {" Private "}, "Private", ReadRequestScopeKind::Grant},
      {{" private "}, {}, "private", ReadRequestScopeKind::AlreadyReachable},
      {{"private"}, {"PRIVATE//"}, " private ", ReadRequestScopeKind::ExcludedByVault},
      {{"", "a"}, {"/"}, "", ReadRequestScopeKind::ExcludedByVault},
      {{"", "a"}, {"/"}, "a", ReadRequestScopeKind::ExcludedByVault},
      {{"", "a"}, {}, "a", ReadRequestScopeKind::Grant},
      {{"/"}, {}, "Work/Daily", ReadRequestScopeKind::UnderExcludedFolder},
  };
  for (const auto& c : cases) {
    McpConnectionGrant g;
    g.model = McpScopeModel::Exclude;
    g.excluded_folders = c.excluded;
    EXPECT_EQ(mcp_request_scope_check(&g, c.folder, c.closed).kind, c.kind) << "folder '" << c.folder << "'";
    // The two questions must agree: a folder is reachable exactly when the scope check answers
    // AlreadyReachable. The folder is made canonical first, as the scope check accepts raw text.
    EXPECT_EQ(mcp_folder_reachable(mcp_grant_view("c", {{"c", g}}, c.closed), folder_key_for(c.folder)),
              c.kind == ReadRequestScopeKind::AlreadyReachable)
        << "folder '" << c.folder << "'";
  }

  // ex still excludes "Projects/Alpha/" and "b" from above. The vault's closed folder covers what
  // lies below it, and "B" is matched by its folded key.
  McpGrants grants = {{"c", ex}, {"old", legacy}};
  auto view = mcp_grant_view("c", grants, {"Vault/Secret"});
  EXPECT_TRUE(view.exclude_model);
  EXPECT_FALSE(mcp_folder_reachable(view, "vault/secret/deep"));
  EXPECT_FALSE(mcp_folder_reachable(view, "B"));
  EXPECT_TRUE(mcp_folder_reachable(view, "notes"));
  // A legacy grant and an unknown connection name both reach nothing, so a missing entry denies
  // access and does not open the vault.
  EXPECT_FALSE(mcp_folder_reachable(mcp_grant_view("old", grants, {}), "notes"));
  EXPECT_FALSE(mcp_folder_reachable(mcp_grant_view("none", grants, {}), "notes"));
}

TEST(PrefsGrants, PendingRequestsAndAgentReads) {
  McpAccessRequest a{"c", "inbox/", "first", "note_create", 1, McpRequestKind::Write};
  McpAccessRequest b{"c", "inbox/", "second", "note_create", 2, McpRequestKind::Write};
  McpAccessRequest other{"c", "inbox/", "read", "note_read", 3, McpRequestKind::Read};
  std::vector<McpAccessRequest> list = {a, other, b};
  // The folder is compared by its canonical key. The first match is returned, and every request
  // with the same connection, folder and kind leaves the list, so b goes too while the read
  // request stays.
  auto taken = take_pending_mcp_request(list, "c", " Inbox ", McpRequestKind::Write);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->summary, "first");
  EXPECT_EQ(list, (std::vector<McpAccessRequest>{other}));
  std::vector<McpAccessRequest> spelled = {{"c", "Inbox/Later", "", "note_create", 4, McpRequestKind::Write}};
  EXPECT_TRUE(take_pending_mcp_request(spelled, "c", "inbox/later/", McpRequestKind::Write))
      << "a request keeps the folder as the connection spelled it";
  EXPECT_TRUE(spelled.empty());

  Prefs p;
  p.new_note_location = "folder";
  p.new_note_location_folder = "Inbox";
  HostSetting weekly{HostSetting::Kind::PeriodicNote, "weekly", "template"};
  EXPECT_FALSE(host_prefs_lookup(p, weekly));
  // Periodic settings are stored under the period and the setting name joined by a dot. Until that
  // key exists the lookup has no answer.
  p.periodic_notes["weekly.template"] = "t";
  EXPECT_EQ(host_prefs_lookup(p, weekly), "t");
  HostSetting loc{HostSetting::Kind::NewNoteLocation, "", ""};
  // One setting answers two questions: the lookup gives the mode, "folder", and the text gives the
  // folder that goes with it. A periodic setting has no such second part.
  EXPECT_EQ(host_prefs_lookup(p, loc), "folder");
  EXPECT_EQ(host_prefs_text(p, loc), "Inbox");
  EXPECT_FALSE(host_prefs_text(p, weekly));

  Prefs ex;
  ex.ai_excluded_folders = {"a"};
  ex.cli_excluded_folders = {"b", "a"};
  // The assistant's list comes first and the command-line list follows in its own order.
  // Duplicates are kept, so "a" appears twice.
  EXPECT_EQ(outside_access_exclusions(ex), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace zuvo::prefs
