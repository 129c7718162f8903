// GCC 12 gives false maybe-uninitialized reports on optional members here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "protocol/prefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zuvo {
namespace {

// Texts, lists and map keys are checked with both spellings of one letter: a test stores the
// three-byte form and expects the two-byte NFC form in the document.
const std::string kDecomposedE = "e\xCC\x81";
const std::string kComposedE = "\xC3\xA9";
// The shortest document these tests have the reader accept. The member is required and written for
// either value, so even default preferences produce it.
constexpr std::string_view kOnlyScp = "{\"screen_capture_protection\":true}";

// A plain view; its filter nests a not inside an and, so that a round trip has to carry a tree and
// not just a single node.
SavedView sample_view(std::string id) {
  SavedView v;
  v.id = std::move(id);
  v.name = "Name";
  v.view_type = ViewType::Board;
  v.filters = FilterNode::and_of({FilterNode::has_tag("t"), FilterNode::not_of(FilterNode::all())});
  return v;
}

// Every field away from its absent value, every value already canonical
// (NFC texts, sets sorted and unique), so reading back gives it unchanged.
Prefs full_prefs() {
  Prefs p;
  p.active_workspace = "ws";
  p.ai_enabled = true;
  p.ai_excluded_folders = {"a", "b"};
  p.ai_provider = "prov";
  p.ai_provider_consent = "yes";
  p.ai_provider_key = "key";
  p.ai_provider_model = "model";
  p.archive_disabled = false;
  p.archived_folders = {"old", "older"};
  // True is the absent value of this switch, so only false reaches the document. Setting it to
  // true here would leave the member unwritten and untested.
  p.attachment_compression_enabled = false;
  p.attachment_ocr_enabled = false;
  p.auto_lock_seconds = 300;
  p.auto_tag_enabled = true;
  // An order list keeps its sequence and its duplicate z. The set fields around it must already be
  // sorted and unique, because they come back that way and the struct comparison would fail.
  p.bar_items_order = {"z", "a", "z"};
  p.calendar_settings = {{"first_day", "monday"}, {"week", "iso"}};
  p.chat_history_budget = 0;
  p.cli_enabled = true;
  p.cli_excluded_folders = {"private"};
  p.cli_rate_limit_disabled = true;
  // Ids g2, g1 stay in list order; sorting them would break the comparison with the original.
  p.color_groups = {{"g2", "Second", "#f00", true, FilterNode::all()},
                    {"g1", "First", "blue", false,
                     FilterNode::property("status", PropertyOp::Contains, "done")}};
  // A text that happens to look like JSON. It has to be written as an escaped string, not as a
  // nested object.
  p.custom_theme = "{\"css\":\"x\"}";
  p.daily_date_format = "YYYY-MM-DD";
  p.daily_folder = "daily";
  p.daily_template = "tpl";
  p.date_format = "DD.MM.YYYY";
  p.deliberate_attachment_folders = {"att"};
  p.deliberate_folders = {"d1", "d2"};
  p.developer_mode = true;
  p.device_names = {{"dev1", "Laptop"}};
  p.editor_content_width = "wide";
  p.editor_default_view_mode = "source";
  p.editor_focus_dim_inactive = true;
  p.editor_focus_typewriter = false;
  p.editor_font_family = "Mono";
  // The 240 is the left width and the 0 the right one. A layout that is present is written whole,
  // its zero and false values included.
  p.editor_layout = EditorLayout{240, 0, false, false};
  p.editor_line_numbers = true;
  p.editor_line_spacing = "1.5";
  p.editor_slash_hidden = {"h1"};
  p.editor_slash_order = {"table", "code"};
  p.editor_text_size = "16";
  p.editor_toolbar_hidden = {"bold"};
  p.editor_toolbar_order = {"italic", "bold"};
  p.editor_vim_mode = false;
  p.favorites = {"note-b", "note-a"};
  // The keys theme and view_order are also names of top-level members. The last count is the
  // largest a 64-bit unsigned number can hold, so a detour through a signed or floating type would
  // show.
  p.field_clocks = {{"archived_folders/old", 3}, {"theme", 9}, {"view_order", UINT64_MAX}};
  // The icon lies outside the basic plane. It must travel as raw UTF-8, since the reader refuses
  // an escaped surrogate pair.
  p.folder_icons = {{"inbox", "📥"}};
  p.folder_notes_enabled = true;
  p.hidden_bar_items = {"graph"};
  // The second card has span 1, which the writer leaves out and the reader has to restore. The
  // options are sorted by key for the same reason as the sets.
  p.home_cards = std::vector<HomeCard>{{"c1", "recent", {{"a", "1"}, {"b", "2"}}, 2}, {"c2", "tasks", {}, 1}};
  p.home_open_on_start = true;
  p.icon = "star";
  p.item_colors = {{"x", "red"}};
  p.item_order = {{"root", {"b", "a"}}};
  // Lists under keymap are sets, sorted and unique, unlike those under item_order, where b, a
  // stays as it is.
  p.keymap = {{"save", {"Ctrl+S", "Mod+S"}}};
  p.label = "My vault";
  p.last_backup_at = 1700000000000ULL;
  // One grant of each scope model is needed, because the reader allows different members in each:
  // write folders and disabled verbs are refused in a folders grant, so only the exclude grant
  // carries them.
  McpConnectionGrant folders_grant;
  folders_grant.approved_at = 5;
  McpConnectionGrant exclude_grant;
  exclude_grant.approved_at = 7;
  exclude_grant.last_used_at = 8;
  exclude_grant.model = McpScopeModel::Exclude;
  exclude_grant.excluded_folders = {"secret"};
  exclude_grant.write_folders = {"out"};
  exclude_grant.disabled_verbs = {"delete"};
  p.mcp_connections = {{"claude", folders_grant}, {"other", exclude_grant}};
  // The verbs differ, so the two requests do not merge. Their times run 4, 3: a writer that sorted
  // by rising time would swap them and break the comparison.
  p.mcp_write_requests = {{"claude", "notes", "wants to read", "read_note", 4, McpRequestKind::Read},
                          {"claude", "notes", "", "write_note", 3, McpRequestKind::Write}};
  p.meeting_ai_prompt = "summarise";
  p.new_note_location = "folder";
  p.new_note_location_folder = "inbox";
  p.paired_extensions = {{"ext-a", "tok", false, std::nullopt}, {"ext-b", "tok2", true, UINT64_MAX}};
  p.periodic_notes = {{"weekly", "on"}};
  p.reminder_horizon_days = 14;
  p.reminder_show_text = false;
  p.reminders_enabled = false;
  p.ribbon_items = std::vector<std::string>{"search", "graph"};
  p.ribbon_visible = false;
  p.right_panel_active_tab = "outline";
  p.right_panel_hidden_tabs = {"backlinks"};
  p.right_panel_tab_order = {"outline", "backlinks"};
  // This view fills in many more fields, while the second one keeps their defaults, so both forms
  // are written and read back.
  SavedView rich = sample_view("a");
  rich.sort = ViewSort{"updated", SortDirection::Desc};
  rich.group_by = "";
  rich.lanes = {"todo", "done"};
  rich.columns = {"title"};
  rich.card_size = 3;
  rich.image = "cover";
  rich.image_aspect_ratio = "16/9";
  rich.version = 2;
  rich.write_fields = {"status"};
  rich.template_ = "tpl";
  p.saved_views.views = {rich, sample_view("view_order")};
  // A view of unknown type is kept as its raw text, including the two spaces after the comma.
  // Parsing and rewriting it compactly would change the stored text and fail the struct
  // comparison.
  p.saved_views.unknown_views = {{"b", "{\"id\":\"b\",  \"view_type\":\"timeline\"}"}};
  p.screen_capture_protection = false;
  p.show_note_timestamps = false;
  p.show_task_marker = false;
  p.spell_enabled = true;
  p.spell_languages = {"de", "en"};
  p.startup_open = "last";
  p.startup_open_note = "note-1";
  p.theme = ThemeChoice::Amoled;
  p.time_format = "24h";
  p.timezone = "Europe/Berlin";
  p.transcription_enabled = false;
  // Saved-view ids as keys: one of them is the name of a tail key.
  p.view_approvals = {{"screen_capture_protection", 1}, {"spell_languages", 2}, {"view_order", 3}};
  p.view_order = {"view_order", "a"};
  return p;
}

TEST(CanonicalPrefsDocument, FullDocumentRoundTripsByteForByte) {
  const Prefs p = full_prefs();
  const JsonBuffer first = write_prefs_canonical_json(p);
  auto read = parse_prefs_canonical_json(first);
  ASSERT_TRUE(read) << first;
  // Equal bytes alone do not prove the round trip: a field the writer forgot would be missing from
  // both texts. The struct comparison after it catches that loss.
  EXPECT_EQ(write_prefs_canonical_json(*read), first);
  EXPECT_TRUE(*read == p);
  // No whitespace outside the one retained unknown view.
  EXPECT_EQ(first.find('\n'), std::string::npos);
  // The retained view has its spaces after a comma, not after a colon, so this search finds
  // nothing even there.
  EXPECT_EQ(first.find(": "), std::string::npos);
}

TEST(CanonicalPrefsDocument, DefaultDocumentIsTheRequiredMemberAlone) {
  // Everything but the required member is at its absent value, so the document and the default
  // struct map onto each other in both directions.
  EXPECT_EQ(write_prefs_canonical_json(Prefs{}), kOnlyScp);
  auto read = parse_prefs_canonical_json(kOnlyScp);
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == Prefs{});
}

// Each row: the field moved off its absent value must give exactly this
// member; at its absent value (the default Prefs) it is left out.
TEST(CanonicalPrefsDocument, OmissionRulesOfEveryKey) {
  struct Row {
    // Besides naming the row in a failure, the key decides below on which side of
    // screen_capture_protection the member is expected.
    const char* key;
    // Changes a single field of a fresh Prefs, so nothing else but the required member can appear
    // in the result.
    std::function<void(Prefs&)> set;
    std::string member;
  };
  // The rows also tell the field kinds apart. Optional fields are written even when empty or zero:
  // active_workspace set to "" gives "active_workspace":"" and auto_lock_seconds set to 0 gives 0.
  // Several set fields go in unsorted with repeats and come out canonical, as ai_excluded_folders
  // does with b, a, a becoming a, b. Order lists such as those in item_order keep b, a, b. A new
  // key needs a row of its own to be covered.
  const std::vector<Row> rows = {
      {"active_workspace", [](Prefs& p) { p.active_workspace = ""; }, "\"active_workspace\":\"\""},
      {"ai_enabled", [](Prefs& p) { p.ai_enabled = true; }, "\"ai_enabled\":true"},
      {"ai_excluded_folders", [](Prefs& p) { p.ai_excluded_folders = {"b", "a", "a"}; },
       "\"ai_excluded_folders\":[\"a\",\"b\"]"},
      {"ai_provider", [](Prefs& p) { p.ai_provider = "x"; }, "\"ai_provider\":\"x\""},
      {"ai_provider_consent", [](Prefs& p) { p.ai_provider_consent = "x"; }, "\"ai_provider_consent\":\"x\""},
      {"ai_provider_key", [](Prefs& p) { p.ai_provider_key = "x"; }, "\"ai_provider_key\":\"x\""},
      {"ai_provider_model", [](Prefs& p) { p.ai_provider_model = "x"; }, "\"ai_provider_model\":\"x\""},
      {"archive_disabled", [](Prefs& p) { p.archive_disabled = false; }, "\"archive_disabled\":false"},
      {"archived_folders", [](Prefs& p) { p.archived_folders = {"a", "a"}; }, "\"archived_folders\":[\"a\"]"},
      {"attachment_compression_enabled", [](Prefs& p) { p.attachment_compression_enabled = false; },
       "\"attachment_compression_enabled\":false"},
      {"attachment_ocr_enabled", [](Prefs& p) { p.attachment_ocr_enabled = false; },
       "\"attachment_ocr_enabled\":false"},
      {"auto_lock_seconds", [](Prefs& p) { p.auto_lock_seconds = 0; }, "\"auto_lock_seconds\":0"},
      {"auto_tag_enabled", [](Prefs& p) { p.auto_tag_enabled = true; }, "\"auto_tag_enabled\":true"},
      {"bar_items_order", [](Prefs& p) { p.bar_items_order = {"b", "a"}; }, "\"bar_items_order\":[\"b\",\"a\"]"},
      {"calendar_settings", [](Prefs& p) { p.calendar_settings = {{"k", "v"}}; },
       "\"calendar_settings\":{\"k\":\"v\"}"},
      {"chat_history_budget", [](Prefs& p) { p.chat_history_budget = 9; }, "\"chat_history_budget\":9"},
      {"cli_enabled", [](Prefs& p) { p.cli_enabled = true; }, "\"cli_enabled\":true"},
      {"cli_excluded_folders", [](Prefs& p) { p.cli_excluded_folders = {"x"}; }, "\"cli_excluded_folders\":[\"x\"]"},
      {"cli_rate_limit_disabled", [](Prefs& p) { p.cli_rate_limit_disabled = true; },
       "\"cli_rate_limit_disabled\":true"},
      {"color_groups", [](Prefs& p) { p.color_groups = {{"i", "n", "c", true, FilterNode::all()}}; },
       "\"color_groups\":[{\"color\":\"c\",\"enabled\":true,\"filter\":{\"kind\":\"all\"},\"id\":\"i\",\"name\":\"n\"}]"},
      {"custom_theme", [](Prefs& p) { p.custom_theme = "x"; }, "\"custom_theme\":\"x\""},
      {"daily_date_format", [](Prefs& p) { p.daily_date_format = "x"; }, "\"daily_date_format\":\"x\""},
      {"daily_folder", [](Prefs& p) { p.daily_folder = "x"; }, "\"daily_folder\":\"x\""},
      {"daily_template", [](Prefs& p) { p.daily_template = "x"; }, "\"daily_template\":\"x\""},
      {"date_format", [](Prefs& p) { p.date_format = "x"; }, "\"date_format\":\"x\""},
      {"deliberate_attachment_folders", [](Prefs& p) { p.deliberate_attachment_folders = {"x"}; },
       "\"deliberate_attachment_folders\":[\"x\"]"},
      {"deliberate_folders", [](Prefs& p) { p.deliberate_folders = {"x"}; }, "\"deliberate_folders\":[\"x\"]"},
      {"developer_mode", [](Prefs& p) { p.developer_mode = true; }, "\"developer_mode\":true"},
      {"device_names", [](Prefs& p) { p.device_names = {{"d", "n"}}; }, "\"device_names\":{\"d\":\"n\"}"},
      {"editor_content_width", [](Prefs& p) { p.editor_content_width = "x"; }, "\"editor_content_width\":\"x\""},
      {"editor_default_view_mode", [](Prefs& p) { p.editor_default_view_mode = "x"; },
       "\"editor_default_view_mode\":\"x\""},
      {"editor_focus_dim_inactive", [](Prefs& p) { p.editor_focus_dim_inactive = false; },
       "\"editor_focus_dim_inactive\":false"},
      {"editor_focus_typewriter", [](Prefs& p) { p.editor_focus_typewriter = true; },
       "\"editor_focus_typewriter\":true"},
      {"editor_font_family", [](Prefs& p) { p.editor_font_family = "x"; }, "\"editor_font_family\":\"x\""},
      {"editor_layout", [](Prefs& p) { p.editor_layout = EditorLayout{240, 0, false, false}; },
       "\"editor_layout\":{\"left_collapsed\":false,\"left_width\":240,\"right_collapsed\":false,\"right_width\":0}"},
      {"editor_line_numbers", [](Prefs& p) { p.editor_line_numbers = true; }, "\"editor_line_numbers\":true"},
      {"editor_line_spacing", [](Prefs& p) { p.editor_line_spacing = "x"; }, "\"editor_line_spacing\":\"x\""},
      {"editor_slash_hidden", [](Prefs& p) { p.editor_slash_hidden = {"b", "a"}; },
       "\"editor_slash_hidden\":[\"a\",\"b\"]"},
      {"editor_slash_order", [](Prefs& p) { p.editor_slash_order = {"b", "a"}; },
       "\"editor_slash_order\":[\"b\",\"a\"]"},
      {"editor_text_size", [](Prefs& p) { p.editor_text_size = "x"; }, "\"editor_text_size\":\"x\""},
      {"editor_toolbar_hidden", [](Prefs& p) { p.editor_toolbar_hidden = {"x"}; },
       "\"editor_toolbar_hidden\":[\"x\"]"},
      {"editor_toolbar_order", [](Prefs& p) { p.editor_toolbar_order = {"x"}; }, "\"editor_toolbar_order\":[\"x\"]"},
      {"editor_vim_mode", [](Prefs& p) { p.editor_vim_mode = true; }, "\"editor_vim_mode\":true"},
      {"favorites", [](Prefs& p) { p.favorites = {kDecomposedE}; }, "\"favorites\":[\"" + kComposedE + "\"]"},
      {"field_clocks", [](Prefs& p) { p.field_clocks = {{"theme", 2}, {"archived_folders/x", 1}}; },
       "\"field_clocks\":{\"archived_folders/x\":1,\"theme\":2}"},
      {"folder_icons", [](Prefs& p) { p.folder_icons = {{"f", "i"}}; }, "\"folder_icons\":{\"f\":\"i\"}"},
      {"folder_notes_enabled", [](Prefs& p) { p.folder_notes_enabled = true; }, "\"folder_notes_enabled\":true"},
      {"hidden_bar_items", [](Prefs& p) { p.hidden_bar_items = {"b", "a", "b"}; },
       "\"hidden_bar_items\":[\"a\",\"b\"]"},
      {"home_cards", [](Prefs& p) { p.home_cards = std::vector<HomeCard>{}; }, "\"home_cards\":[]"},
      {"home_open_on_start", [](Prefs& p) { p.home_open_on_start = true; }, "\"home_open_on_start\":true"},
      {"icon", [](Prefs& p) { p.icon = "x"; }, "\"icon\":\"x\""},
      {"item_colors", [](Prefs& p) { p.item_colors = {{"i", "c"}}; }, "\"item_colors\":{\"i\":\"c\"}"},
      {"item_order", [](Prefs& p) { p.item_order = {{"k", {"b", "a", "b"}}}; },
       "\"item_order\":{\"k\":[\"b\",\"a\",\"b\"]}"},
      {"keymap", [](Prefs& p) { p.keymap = {{"k", {"b", "a", "b"}}}; }, "\"keymap\":{\"k\":[\"a\",\"b\"]}"},
      {"label", [](Prefs& p) { p.label = kDecomposedE; }, "\"label\":\"" + kComposedE + "\""},
      {"last_backup_at", [](Prefs& p) { p.last_backup_at = UINT64_MAX; }, "\"last_backup_at\":18446744073709551615"},
      {"mcp_connections", [](Prefs& p) { p.mcp_connections = {{"c", McpConnectionGrant{}}}; },
       "\"mcp_connections\":{\"c\":{\"approved_at\":0,\"folders\":[]}}"},
      {"mcp_write_requests", [](Prefs& p) { p.mcp_write_requests = {{"c", "f", "", "v", 1, McpRequestKind::Write}}; },
       "\"mcp_write_requests\":[{\"connection\":\"c\",\"folder\":\"f\",\"requested_at\":1,\"verb\":\"v\"}]"},
      {"meeting_ai_prompt", [](Prefs& p) { p.meeting_ai_prompt = "x"; }, "\"meeting_ai_prompt\":\"x\""},
      {"new_note_location", [](Prefs& p) { p.new_note_location = "x"; }, "\"new_note_location\":\"x\""},
      {"new_note_location_folder", [](Prefs& p) { p.new_note_location_folder = "x"; },
       "\"new_note_location_folder\":\"x\""},
      {"paired_extensions", [](Prefs& p) { p.paired_extensions = {{"e", "t", false, std::nullopt}}; },
       "\"paired_extensions\":[{\"extension_id\":\"e\",\"revoked\":false,\"token_value\":\"t\"}]"},
      {"periodic_notes", [](Prefs& p) { p.periodic_notes = {{"k", "v"}}; }, "\"periodic_notes\":{\"k\":\"v\"}"},
      {"reminder_horizon_days", [](Prefs& p) { p.reminder_horizon_days = 1; }, "\"reminder_horizon_days\":1"},
      {"reminder_show_text", [](Prefs& p) { p.reminder_show_text = false; }, "\"reminder_show_text\":false"},
      {"reminders_enabled", [](Prefs& p) { p.reminders_enabled = false; }, "\"reminders_enabled\":false"},
      {"ribbon_items", [](Prefs& p) { p.ribbon_items = std::vector<std::string>{}; }, "\"ribbon_items\":[]"},
      {"ribbon_visible", [](Prefs& p) { p.ribbon_visible = false; }, "\"ribbon_visible\":false"},
      {"right_panel_active_tab", [](Prefs& p) { p.right_panel_active_tab = "x"; },
       "\"right_panel_active_tab\":\"x\""},
      {"right_panel_hidden_tabs", [](Prefs& p) { p.right_panel_hidden_tabs = {"x"}; },
       "\"right_panel_hidden_tabs\":[\"x\"]"},
      {"right_panel_tab_order", [](Prefs& p) { p.right_panel_tab_order = {"x"}; },
       "\"right_panel_tab_order\":[\"x\"]"},
      {"saved_views (unknown only)", [](Prefs& p) { p.saved_views.unknown_views = {{"", "{\"view_type\":\"x\"}"}}; },
       "\"saved_views\":[{\"view_type\":\"x\"}]"},
      {"show_note_timestamps", [](Prefs& p) { p.show_note_timestamps = false; }, "\"show_note_timestamps\":false"},
      {"show_task_marker", [](Prefs& p) { p.show_task_marker = false; }, "\"show_task_marker\":false"},
      {"spell_enabled", [](Prefs& p) { p.spell_enabled = false; }, "\"spell_enabled\":false"},
      {"spell_languages", [](Prefs& p) { p.spell_languages = {"en", "de", "en"}; },
       "\"spell_languages\":[\"de\",\"en\"]"},
      {"startup_open", [](Prefs& p) { p.startup_open = "x"; }, "\"startup_open\":\"x\""},
      {"startup_open_note", [](Prefs& p) { p.startup_open_note = "x"; }, "\"startup_open_note\":\"x\""},
      {"theme", [](Prefs& p) { p.theme = ThemeChoice::Dark; }, "\"theme\":\"dark\""},
      {"time_format", [](Prefs& p) { p.time_format = "x"; }, "\"time_format\":\"x\""},
      {"timezone", [](Prefs& p) { p.timezone = "x"; }, "\"timezone\":\"x\""},
      {"transcription_enabled", [](Prefs& p) { p.transcription_enabled = false; },
       "\"transcription_enabled\":false"},
      {"view_approvals", [](Prefs& p) { p.view_approvals = {{"v", 1}}; }, "\"view_approvals\":{\"v\":1}"},
      {"view_order", [](Prefs& p) { p.view_order = {"b", "a"}; }, "\"view_order\":[\"b\",\"a\"]"},
  };
  const std::string scp = "\"screen_capture_protection\":true";
  for (const auto& row : rows) {
    Prefs p;
    row.set(p);
    // Members are sorted by name, so keys after screen_capture_protection follow it.
    // show_task_marker is a tail key because h comes after c; saved_views is not, since a comes
    // before c, and the note in brackets after its name does not change that. The string_view
    // makes this a comparison of contents; two plain pointers would compare addresses.
    const bool tail = std::string_view(row.key) > "screen_capture_protection";
    const std::string want = tail ? "{" + scp + "," + row.member + "}" : "{" + row.member + "," + scp + "}";
    const JsonBuffer got = write_prefs_canonical_json(p);
    EXPECT_EQ(got, want) << row.key;
    auto back = parse_prefs_canonical_json(got);
    ASSERT_TRUE(back) << row.key;
    // The second writing is compared, not the struct, since rows with repeated or unsorted sets
    // come back in canonical form.
    EXPECT_EQ(write_prefs_canonical_json(*back), got) << row.key;
  }
  // Values equal to the absent value are left out.
  Prefs p;
  p.ai_excluded_folders = {};
  p.favorites = {};
  // True is the absent value here and false the one for auto_tag_enabled, so neither is written.
  p.attachment_compression_enabled = true;
  p.auto_tag_enabled = false;
  // Resetting is what makes these two absent; assigning an empty list would write [], as the rows
  // above show.
  p.home_cards.reset();
  p.ribbon_items.reset();
  EXPECT_EQ(write_prefs_canonical_json(p), kOnlyScp);
  // The required member has no absent value: false is written out like true.
  p.screen_capture_protection = false;
  EXPECT_EQ(write_prefs_canonical_json(p), "{\"screen_capture_protection\":false}");
}

TEST(CanonicalPrefsDocument, SetsSortedOnEveryWriteWithoutChangingMemory) {
  Prefs a;
  a.archived_folders = {"b", "a", "a"};
  Prefs b;
  b.archived_folders = {"a", "b"};
  EXPECT_EQ(write_prefs_canonical_json(a), write_prefs_canonical_json(b));
  // Still three entries: the writer has to sort and deduplicate without touching the caller's
  // list.
  EXPECT_EQ(a.archived_folders.size(), 3u);
}

TEST(CanonicalPrefsDocument, TextMapNfcCollisionKeepsValueOfLastKey) {
  Prefs p;
  // U+00E9 (C3 A9) sorts after e + U+0301 (65 CC 81): its value wins.
  p.device_names = {{kDecomposedE, "first"}, {kComposedE, "second"}};
  // Both keys normalise to the same text, and a single member may remain, as a repeated key would
  // not be canonical.
  EXPECT_EQ(write_prefs_canonical_json(p),
            "{\"device_names\":{\"" + kComposedE + "\":\"second\"},\"screen_capture_protection\":true}");
}

// The mend: a saved-view id used as a map key must not be taken for a
// top-level key. Before, "view_order" inside view_approvals was read as the
// view_order list, failing the read and resetting the whole document.
TEST(CanonicalPrefsReader, KeyNamesInsideValuesDoNotFoolTheTailKeys) {
  Prefs p;
  p.label = "kept";
  // This writes the map as {"spell_languages":6,"theme":7,"view_order":5} after
  // screen_capture_protection, ahead of the place where a real view_order would stand. A plain
  // search for "view_order" would land inside it and meet a number where a list belongs.
  p.view_approvals = {{"view_order", 5}, {"spell_languages", 6}, {"theme", 7}};
  const JsonBuffer text = write_prefs_canonical_json(p);
  auto back = parse_prefs_canonical_json(text);
  ASSERT_TRUE(back) << text;
  // The label shows that the document was read and not replaced by defaults.
  EXPECT_EQ(back->label, "kept");
  EXPECT_TRUE(back->view_order.empty());
  EXPECT_TRUE(back->spell_languages.empty());
  EXPECT_FALSE(back->theme.has_value());
  EXPECT_EQ(back->view_approvals.at("view_order"), 5u);

  // With the real members present as well, the top-level ones are read.
  p.view_order = {"x"};
  p.theme = ThemeChoice::Light;
  // The real theme now stands before the map and the real view_order after it, so a nested name
  // occurs on either side of the member it resembles.
  back = parse_prefs_canonical_json(write_prefs_canonical_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view_order, std::vector<std::string>{"x"});
  EXPECT_EQ(back->theme, ThemeChoice::Light);

  // The required member is found at the top level only, too.
  const std::string hidden =
      "{\"zz_newer\":{\"screen_capture_protection\":false},\"screen_capture_protection\":true}";
  // The nested false comes first in the text. Taking it would turn the protection off for a
  // document that asks for it.
  back = parse_prefs_canonical_json(hidden);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->screen_capture_protection);
}

TEST(CanonicalPrefsReader, Refusals) {
  // These defects must fail the whole document. 4294967296 is 2 to the 32nd, one more than 32 bits
  // can hold. Spaces within maps and lists are refused, as only compact text is canonical. A
  // switch such as developer_mode needs a comma after it: in a sorted document it has one, because
  // screen_capture_protection comes later, so standing last it is an error even in well-formed
  // JSON.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty object", "{}"},
      {"too short", "{"},
      {"not an object", "[\"screen_capture_protection\":true]"},
      {"trailing bytes after the object", std::string(kOnlyScp) + " "},
      {"leading whitespace", " " + std::string(kOnlyScp)},
      {"scp as number", "{\"screen_capture_protection\":1}"},
      {"scp followed by junk", "{\"screen_capture_protection\":truex}"},
      {"auto_lock_seconds too big", "{\"auto_lock_seconds\":4294967296,\"screen_capture_protection\":true}"},
      {"anchored without comma", "{\"archive_disabled\":true\"screen_capture_protection\":true}"},
      {"searched bool without comma", "{\"screen_capture_protection\":true,\"developer_mode\":true}"},
      {"last member is searched bool",
       "{\"label\":\"x\",\"screen_capture_protection\":true}{\"developer_mode\":true}"},
      {"map with space", "{\"device_names\":{ \"a\":\"b\"},\"screen_capture_protection\":true}"},
      {"list with space", "{\"favorites\":[ \"a\"],\"screen_capture_protection\":true}"},
      {"view_order not a list", "{\"screen_capture_protection\":true,\"view_order\":\"a\"}"},
      {"spell_languages malformed", "{\"screen_capture_protection\":true,\"spell_languages\":[1]}"},
      {"escaped surrogate in text", "{\"label\":\"\\ud83d\\ude00\",\"screen_capture_protection\":true}"},
      {"ai_enabled as text", "{\"ai_enabled\":\"true\",\"screen_capture_protection\":true}"},
      {"saved view element a number", "{\"saved_views\":[1],\"screen_capture_protection\":true}"},
      {"home_cards an object", "{\"home_cards\":{},\"screen_capture_protection\":true}"},
      {"colour group enabled as text",
       "{\"color_groups\":[{\"color\":\"c\",\"enabled\":\"true\",\"filter\":{\"kind\":\"all\"},\"id\":\"i\","
       "\"name\":\"n\"}],\"screen_capture_protection\":true}"},
      {"colour group without enabled",
       "{\"color_groups\":[{\"color\":\"c\",\"filter\":{\"kind\":\"all\"},\"id\":\"i\",\"name\":\"n\"}],"
       "\"screen_capture_protection\":true}"},
      {"colour group unknown filter kind",
       "{\"color_groups\":[{\"color\":\"c\",\"enabled\":true,\"filter\":{\"kind\":\"nope\"},\"id\":\"i\","
       "\"name\":\"n\"}],\"screen_capture_protection\":true}"},
      {"paired_at as text",
       "{\"paired_extensions\":[{\"extension_id\":\"e\",\"paired_at\":\"1\",\"revoked\":false,\"token_value\":\"t\"}],"
       "\"screen_capture_protection\":true}"},
      {"paired extensions nested 9 deep",
       "{\"paired_extensions\":[{\"extension_id\":\"e\",\"revoked\":false,\"token_value\":\"t\",\"x\":[[[[[[[[1]]]]]]]]}],"
       "\"screen_capture_protection\":true}"},
      {"item_order value a text", "{\"item_order\":{\"k\":\"v\"},\"screen_capture_protection\":true}"},
      {"folders grant without folders",
       "{\"mcp_connections\":{\"c\":{\"approved_at\":1}},\"screen_capture_protection\":true}"},
      {"folders grant with write_folders",
       "{\"mcp_connections\":{\"c\":{\"approved_at\":1,\"folders\":[],\"write_folders\":[\"w\"]}},"
       "\"screen_capture_protection\":true}"},
      {"grant approved_at twice",
       "{\"mcp_connections\":{\"c\":{\"approved_at\":1,\"approved_at\":2,\"folders\":[]}},"
       "\"screen_capture_protection\":true}"},
      {"grant negative approved_at",
       "{\"mcp_connections\":{\"c\":{\"approved_at\":-1,\"folders\":[]}},\"screen_capture_protection\":true}"},
      {"request with extra member",
       "{\"mcp_write_requests\":[{\"connection\":\"c\",\"folder\":\"f\",\"requested_at\":1,\"verb\":\"v\",\"x\":\"y\"}],"
       "\"screen_capture_protection\":true}"},
  };
  for (const auto& c : cases) {
    // A bad element inside colour groups, pairings or grants is enough for a refusal, unlike a bad
    // home card, which is only dropped.
    auto r = parse_prefs_canonical_json(c.text);
    // An assertion, because asking a successful result for its error is not allowed.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), PrefsParseError::Decode);
    // Pins the numeric value too, so that reordering the enum shows up as a failure.
    EXPECT_EQ(static_cast<int>(r.error()), 7);
  }
}

TEST(CanonicalPrefsReader, LenientValues) {
  // The lambda returns a value, so it cannot use ASSERT; on a failed read it records the failure
  // and hands back defaults, and the checks that follow still run.
  const auto read = [](std::string_view text) {
    auto r = parse_prefs_canonical_json(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value_or(Prefs{});
  };
  // Too large a horizon is clamped to the 32-bit maximum, whereas auto_lock_seconds with the same
  // number fails the read.
  EXPECT_EQ(read("{\"reminder_horizon_days\":4294967296,\"screen_capture_protection\":true}").reminder_horizon_days,
            4294967295u);
  // An unknown theme name counts as absent and does not cost the rest of the document.
  EXPECT_FALSE(read("{\"screen_capture_protection\":true,\"theme\":\"system\"}").theme);
  // A number falls back to the default true; the same mistake in screen_capture_protection is a
  // refusal.
  EXPECT_TRUE(read("{\"screen_capture_protection\":true,\"show_task_marker\":1}").show_task_marker);
  // The reader goes by the leading false and ignores the y after it, where truex in the required
  // member is refused.
  EXPECT_FALSE(read("{\"screen_capture_protection\":true,\"show_task_marker\":falsey}").show_task_marker);
  // The quote is never closed, so the text has no end; the member counts as absent and the read
  // still succeeds.
  EXPECT_FALSE(read("{\"screen_capture_protection\":true,\"timezone\":\"unterminated}").timezone);
  // A wrong type leaves the approvals empty, while a view_order that is not a list refuses the
  // document.
  EXPECT_TRUE(read("{\"screen_capture_protection\":true,\"view_approvals\":[1]}").view_approvals.empty());
  EXPECT_TRUE(read("{\"screen_capture_protection\":false}").screen_capture_protection == false);
  // A repeated map key keeps the later value.
  EXPECT_EQ(read("{\"device_names\":{\"a\":\"1\",\"a\":\"2\"},\"screen_capture_protection\":true}").device_names.at("a"),
            "2");
  // An unknown key between searched keys is passed over; an out-of-order key
  // reads as absent.
  const Prefs p = read("{\"developer_mode\":true,\"zz\":[\"cli_enabled\":true],\"cli_enabled\":true,"
                       "\"screen_capture_protection\":true}");
  // The search for these top-level names only moves forward, in key order. cli_enabled inside zz
  // is skipped as nested, the outer one is found, and developer_mode, which is looked for later,
  // already lies behind that point.
  EXPECT_TRUE(p.cli_enabled);
  EXPECT_FALSE(p.developer_mode);
  // Another writer's "ai_enabled":false reads as false.
  EXPECT_FALSE(read("{\"ai_enabled\":false,\"screen_capture_protection\":true}").ai_enabled);
  // Anchored keys out of place read as absent.
  EXPECT_FALSE(read("{\"label\":\"x\",\"active_workspace\":\"w\",\"screen_capture_protection\":true}")
                   .active_workspace);
}

}  // namespace
}  // namespace zuvo
