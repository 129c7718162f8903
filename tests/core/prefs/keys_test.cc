// Every key of the preferences document: its default, the shape its stored
// value must have, a round trip through the read-modify-write, and the
// interface view of a default document and of one with every key set.
#include <gtest/gtest.h>

#include "protocol/saved_view_interface.h"

#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/view.h"
#include "every_key.h"
#include "prefs_fixture.h"
#include "protocol/saved_view.h"

namespace zuvo::prefs::test {
namespace {

using namespace prefs_classification;

// Checks the preferences document from two sides. The PrefsView tests compare the rendered
// interface text byte for byte, so member order, null against empty, and escaping all count, and
// they make sure secrets stay out of it. The PrefsKeys tests loop over key_copiers: one sends each
// key through prefs_read_modify_write and reads it back from a fresh vault, the other damages its
// stored value and parses the result. This constant is the expected text for a default document,
// and its members must stand in the order the view writes them.
const char* kDefaultView =
    R"({"screen_capture_protection":true,"show_note_timestamps":true,"reminders_enabled":true,)"
    R"("ribbon_items":null,"ribbon_visible":true,"reminder_horizon_days":null,"reminder_show_text":true,)"
    R"("show_task_marker":true,"deliberate_folders":[],"developer_mode":false,"device_names":{},)"
    R"("auto_lock_seconds":null,"ai_provider":null,"ai_provider_consent":null,"ai_provider_model":null,)"
    R"("auto_tag_enabled":false,"custom_theme":null,"daily_date_format":null,"daily_folder":null,)"
    R"("daily_template":null,"date_format":null,"favorites":[],"field_clocks":{},"item_order":{},)"
    R"("active_workspace":null,"ai_enabled":false,"ai_excluded_folders":[],"archive_disabled":null,)"
    R"("archived_folders":[],"deliberate_attachment_folders":[],"attachment_compression_enabled":true,)"
    R"("attachment_ocr_enabled":true,"editor_layout":null,"editor_line_numbers":null,"editor_slash_hidden":[],)"
    R"("editor_slash_order":[],"editor_toolbar_hidden":[],"editor_toolbar_order":[],"editor_content_width":null,)"
    R"("editor_default_view_mode":null,"editor_focus_dim_inactive":null,"editor_focus_typewriter":null,)"
    R"("editor_font_family":null,"editor_line_spacing":null,"editor_text_size":null,"editor_vim_mode":null,)"
    R"("theme":null,"time_format":null,"timezone":null,"transcription_enabled":true,"folder_icons":{},)"
    R"("folder_notes_enabled":false,"hidden_bar_items":[],"home_cards":null,"home_open_on_start":false,)"
    R"("bar_items_order":[],"calendar_settings":{},"chat_history_budget":null,"cli_enabled":false,)"
    R"("cli_excluded_folders":[],"cli_rate_limit_disabled":null,"color_groups":[],"icon":null,"item_colors":{},)"
    R"("keymap":{},"label":null,"last_backup_at":null,"mcp_connections":{},"mcp_write_requests":[],)"
    R"("meeting_ai_prompt":null,"new_note_location":null,"new_note_location_folder":null,"spell_enabled":null,)"
    R"("spell_languages":[],"startup_open":null,"startup_open_note":null,"paired_extensions":[],)"
    R"("periodic_notes":{},"right_panel_active_tab":null,"right_panel_hidden_tabs":[],"right_panel_tab_order":[],)"
    R"("saved_views":[],"view_approvals":{},"view_order":[]})";

TEST(PrefsView, DefaultDocumentShowsEveryKeyAtItsDefault) {
  // Unset optional values appear as null, while lists and maps appear as [] or {}. For example,
  // home_cards is null but favorites is [].
  EXPECT_EQ(serialize_prefs_json(default_prefs()), kDefaultView);
  // One fewer than the 85 entries of key_copiers, because ai_provider_key has no place in the
  // view.
  EXPECT_EQ(kViewMembers.size(), 84u);
}

TEST(PrefsView, DocumentWithEveryKeySet) {
  // Saved views and colour-group filters in their interface form.
  const std::string filter = filter_node_interface_json(FilterNode::has_tag("urgent"));
  // The saved view and the filter are rendered by their own interface functions, so this test
  // fixes where they sit in the document and leaves their inner format to those functions.
  const std::string view = saved_view_interface_json(sample_view());
  // The first run of literals is wrapped in std::string because two plain literals cannot be
  // joined with +. Within a run, adjacent raw literals are merged by the compiler, so a missing
  // comma at a line end shows up only as a mismatch.
  const std::string expected =
      std::string(R"({"screen_capture_protection":false,"show_note_timestamps":false,"reminders_enabled":false,)"
                  R"("ribbon_items":["search","graph"],"ribbon_visible":false,"reminder_horizon_days":14,)"
                  R"("reminder_show_text":false,"show_task_marker":false,"deliberate_folders":["Daily","Projects"],)"
                  R"("developer_mode":true,"device_names":{"0123456789abcdef0123456789abcdef":"Laptop"},)"
                  R"("auto_lock_seconds":600,"ai_provider":"openai","ai_provider_consent":"openai@device",)"
                  R"("ai_provider_model":"gpt","auto_tag_enabled":true,"custom_theme":"midnight",)"
                  R"("daily_date_format":"YYYY-MM-DD","daily_folder":"Daily",)"
                  R"("daily_template":"018f1020-3040-7011-8001-020304050607","date_format":"DD/MM/YYYY",)"
                  R"("favorites":["note-b","note-a"],"field_clocks":{"label":5},"item_order":{"Projects":["z","a"]},)"
                  R"("active_workspace":"ws","ai_enabled":true,"ai_excluded_folders":["private/"],)"
                  R"("archive_disabled":true,"archived_folders":["old/"],"deliberate_attachment_folders":["files/"],)"
                  R"("attachment_compression_enabled":false,"attachment_ocr_enabled":false,)"
                  R"("editor_layout":{"left_width":240,"right_width":300,"left_collapsed":true,"right_collapsed":false},)"
                  R"("editor_line_numbers":true,"editor_slash_hidden":["table"],"editor_slash_order":["h1","h2"],)"
                  R"("editor_toolbar_hidden":["bold"],"editor_toolbar_order":["italic","bold"],)"
                  R"("editor_content_width":"wide","editor_default_view_mode":"source",)"
                  R"("editor_focus_dim_inactive":true,"editor_focus_typewriter":false,"editor_font_family":"serif",)"
                  R"("editor_line_spacing":"relaxed","editor_text_size":"large","editor_vim_mode":true,)"
                  R"("theme":"amoled","time_format":"HH:mm","timezone":"Europe/Berlin","transcription_enabled":false,)"
                  R"("folder_icons":{"Projects":"rocket"},"folder_notes_enabled":true,"hidden_bar_items":["graph"],)"
                  R"("home_cards":[{"id":"c1","kind":"recent","span":2,"options":{"limit":"5"}}],)"
                  R"("home_open_on_start":true,"bar_items_order":["b","a"],)"
                  R"("calendar_settings":{"calendars.work.name":"Work"},"chat_history_budget":20,"cli_enabled":true,)"
                  R"("cli_excluded_folders":["secret/"],"cli_rate_limit_disabled":true,)"
                  R"("color_groups":[{"id":"g1","name":"Urgent","color":"#ff0000","enabled":true,"filter":)") +
      filter +
      R"(}],"icon":"star","item_colors":{"note-a":"blue"},"keymap":{"note.new":["Ctrl+N"]},"label":"Work vault",)"
      R"("last_backup_at":1700000000,"mcp_connections":{"claude":{"model":"exclude","folders":[],)"
      R"("excluded_folders":["private/"],"approved_at":11,"last_used_at":null,"write_folders":["inbox/"],)"
      R"("disabled_verbs":["note_edit"]}},"mcp_write_requests":[{"connection":"claude","folder":"inbox/",)"
      R"("requested_at":12,"summary":"wants to write","verb":"note_create","kind":"write"}],)"
      R"("meeting_ai_prompt":"Summarise","new_note_location":"folder","new_note_location_folder":"Inbox",)"
      R"("spell_enabled":true,"spell_languages":["de","en-US"],"startup_open":"note","startup_open_note":"note-a",)"
      R"("paired_extensions":[{"extension_id":"ext-1","revoked":false,"paired_at":1700000001}],)"
      R"("periodic_notes":{"weekly.folder":"Weekly"},"right_panel_active_tab":"outline",)"
      R"("right_panel_hidden_tabs":["tags"],"right_panel_tab_order":["outline","links"],"saved_views":[)" +
      view + R"(],"view_approvals":{"view-1":3},"view_order":["view-1"]})";
  // As the whole text is compared, this also fixes the order of members inside nested objects,
  // such as left_width before right_width.
  EXPECT_EQ(serialize_prefs_json(every_key_set()), expected);
}

TEST(PrefsView, SecretsAndOpaqueViewsNeverShow) {
  Prefs p = every_key_set();
  // A view the document cannot interpret is kept as an id with its raw JSON. The word "timeline"
  // occurs nowhere else in the sample, so finding it in the output would mean the raw text leaked.
  p.saved_views.unknown_views.push_back({"zz", R"({"id":"zz","view_type":"timeline"})"});
  // The second extension is revoked and has no pairing time, which covers both the true flag and
  // the null that the full sample lacks.
  p.paired_extensions.push_back({"ext-2", "token-2", true, std::nullopt});
  const std::string text = serialize_prefs_json(p);
  EXPECT_EQ(text.find("ai_provider_key"), std::string::npos);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // The shared prefix covers token-1 from the sample and token-2 added above with one search.
  EXPECT_EQ(text.find("token-"), std::string::npos);
  EXPECT_EQ(text.find("timeline"), std::string::npos);
  // Shows that the second extension was rendered at all. Without this, the token search would also
  // pass if the whole entry had been dropped.
  EXPECT_NE(text.find(R"({"extension_id":"ext-2","revoked":true,"paired_at":null})"), std::string::npos);
}

TEST(PrefsView, OptionsAndMapsInByteOrderAndStringEscapes) {
  Prefs p;
  // Options may repeat a name. They come out sorted by name, with equal names in their given
  // order: zeta=1, alpha=2, alpha=3 becomes alpha 2, alpha 3, zeta 1. Neither duplicate is
  // dropped.
  p.home_cards = std::vector<HomeCard>{HomeCard{"c", "k", {{"zeta", "1"}, {"alpha", "2"}, {"alpha", "3"}}, 1}};
  // Byte order puts capitals first: B is 0x42 and b is 0x62, so B precedes b although it is
  // inserted second.
  p.item_colors = {{"b", "1"}, {"B", "2"}};
  // Mixes characters with a short escape (tab, quote, backslash, newline), a control byte without
  // one, and a two-byte UTF-8 character.
  p.label = std::string("tab\tquote\"back\\nl\n\x01\xC3\xA9");
  const std::string text = serialize_prefs_json(p);
  EXPECT_NE(text.find(R"("options":{"alpha":"2","alpha":"3","zeta":"1"})"), std::string::npos);
  EXPECT_NE(text.find(R"("item_colors":{"B":"2","b":"1"})"), std::string::npos);
  EXPECT_NE(text.find("\"label\":\"tab\\tquote\\\"back\\\\nl\\n\\u0001\xC3\xA9\""), std::string::npos);
}

// Takes one key at a time: the writer callback copies just that key from the full sample, then the
// test checks the value read back, the clocks it received, the change notice, and that no other
// key moved.
TEST(PrefsKeys, EveryKeyRoundTripsThroughTheWritePipeline) {
  const Prefs full = every_key_set();
  // Fails when a key is added to or removed from the table without this count being revisited.
  ASSERT_EQ(key_copiers().size(), 85u);
  for (const auto& [key, copy] : key_copiers()) {
    // The classification row decides which clocks and notices are expected below, so a key without
    // a row cannot be tested further.
    const ClassRow* row = find_row(key);
    ASSERT_NE(row, nullptr) << key;
    // A sample equal to the default would make the round trip pass even if nothing were stored.
    // The Full form has to tell values apart for ai_provider_key too, which the interface view
    // leaves out.
    EXPECT_NE(prefs_member_value(default_prefs(), key, ValueForm::Full),
              prefs_member_value(full, key, ValueForm::Full))
        << key << " has a non-default sample";
    // A new vault for each key means the file starts missing and the notice counter starts at
    // zero, so the exact counts below hold.
    PrefsVault v;
    // The capture copy = copy makes a new variable from the structured binding, since capturing a
    // binding directly is not allowed before C++20.
    auto w = run(prefs_read_modify_write(v.ctx, v.root(),
                                         PrefsWrite{std::string(key),
                                                    [&, copy = copy](Prefs& d, PrefsLoadStatus) {
                                                      copy(d, full);
                                                      return MutationDecision{};
                                                    },
                                                    nullptr}));
    ASSERT_TRUE(w) << key;
    auto back = run(read_prefs(v.root(), v.state, v.io));
    ASSERT_TRUE(back) << key;
    // The clock map is the value under test here, so the checks below, which look for clocks of
    // the key inside that same map, do not fit. It is enough that the stored label clock of 5
    // survives the write.
    if (key == "field_clocks") {
      EXPECT_EQ(back->field_clocks.at("label"), 5u);
      continue;
    }
    EXPECT_EQ(prefs_member_value(*back, key, ValueForm::Full), prefs_member_value(full, key, ValueForm::Full))
        << key;
    // Only shared keys are expected to get clocks and to raise the change notice; a device-local
    // key gets neither.
    const bool shared = row->klass.kind == KeyClassKind::Shared;
    // Whole values get a clock under their key; map members and travelling
    // set elements get their own clocks and none under the bare key.
    const MergeStrategy& strategy = row->klass.strategy;
    // Map and set strategies merge by member. Any other shared key is treated as one whole value.
    const bool members = shared && (strategy.kind == MergeStrategyKind::PerKeyMapMerge ||
                                    strategy.kind == MergeStrategyKind::SetUnion);
    // Sets get clocks for their elements only when removals travel. A set whose removals do not
    // propagate therefore ends up with no clock at all, neither under the bare key nor under its
    // elements.
    const bool member_clocks = members && (strategy.kind == MergeStrategyKind::PerKeyMapMerge ||
                                           strategy.removals_propagate);
    // For example, writing label leaves a clock named "label", while writing item_colors with
    // note-a leaves "item_colors/note-a" and nothing under "item_colors".
    EXPECT_EQ(back->field_clocks.contains(std::string(key)), shared && !members) << key;
    // The clock map is ordered, so lower_bound finds the first entry at or after "key/". That
    // entry may belong to a later key, which is why the prefix is tested as well.
    auto first = back->field_clocks.lower_bound(std::string(key) + "/");
    EXPECT_EQ(first != back->field_clocks.end() && first->first.starts_with(std::string(key) + "/"), member_clocks)
        << key;
    // One write of a shared key raises exactly one notice, however many clocks it stamped.
    EXPECT_EQ(v.hooks->bumps.load(), shared ? 1 : 0) << key;
    // Nothing else moved.
    Prefs others = *back;
    // Puts the tested key back to its default and drops the clocks, which were checked above.
    // Whatever still differs from a default document is a side effect of the write.
    copy(others, default_prefs());
    others.field_clocks.clear();
    EXPECT_TRUE(prefs_eq(others, default_prefs())) << key;
  }
}

// A stored value of the wrong shape never reads as a value: either the whole
// document is refused (the readers then fall back to the defaults without
// touching the file), or, for the members the reader takes leniently, that
// key reads as its default.
TEST(PrefsKeys, StoredValuesOfTheWrongShapeAreRefused) {
  const Prefs full = every_key_set();
  for (const auto& [key, copy] : key_copiers()) {
    Prefs only;
    copy(only, full);
    // Only the key under test is set, so a refusal or a changed reading further down can be traced
    // to that key.
    const std::string valid = write_prefs_canonical_json(only);
    ASSERT_TRUE(parse_prefs_canonical_json(valid)) << key;
    nlohmann::ordered_json tree = nlohmann::ordered_json::parse(valid);
    ASSERT_TRUE(tree.contains(std::string(key))) << key << " is written when set";
    // The ordered tree must print back to the same bytes. Then the broken text made below differs
    // from a valid document in the one replaced value, and not in member order or spacing.
    ASSERT_EQ(tree.dump(), valid) << key;
    const auto& good = tree[std::string(key)];
    // A value of another JSON type than the one stored.
    std::vector<nlohmann::ordered_json> bad = {nlohmann::ordered_json::array({1})};
    // The array [1] is tried for each key and is wrong even for lists of strings, as its element
    // is a number. Scalars are added only where the type differs: label gets 7 and true, while
    // auto_lock_seconds gets "yes" and true.
    if (!good.is_number()) bad.push_back(7);
    if (!good.is_string()) bad.push_back("yes");
    if (!good.is_boolean()) bad.push_back(true);
    // Here the JSON type is right but the sign is wrong, so a number such as 600 is also tried as
    // -1.
    if (good.is_number()) bad.push_back(-1);
    for (const auto& b : bad) {
      if (b == good) continue;
      nlohmann::ordered_json broken = tree;
      broken[std::string(key)] = b;
      auto parsed = parse_prefs_canonical_json(broken.dump());
      // Refusing the whole document is an accepted outcome, so nothing is left to compare.
      if (!parsed) continue;
      // Home cards that are not well formed are dropped one by one.
      if (key == "home_cards" && parsed->home_cards && parsed->home_cards->empty()) continue;
      // The document was accepted, so the key must have fallen back to its default and must not
      // hold a converted form of the bad value.
      EXPECT_EQ(prefs_member_value(*parsed, key, ValueForm::Full),
                prefs_member_value(default_prefs(), key, ValueForm::Full))
          << key << " read " << b.dump() << " as a value";
    }
  }
}

}  // namespace
}  // namespace zuvo::prefs::test
