// The preferences document: defaults, copy, equality and merge classes.
#include "core/plugins/prefs/document.h"

#include "protocol/secure.h"

namespace zuvo::prefs {

// The defaults are the member initializers of Prefs itself, so a changed default belongs there and
// reaches every caller of this function.
Prefs default_prefs() { return Prefs{}; }

Prefs clone_prefs(const Prefs& prefs) { return prefs; }

// Uses the equality of Prefs, so clocks and the provider key count too: two documents with equal
// settings but different clocks are not equal.
bool prefs_eq(const Prefs& a, const Prefs& b) { return a == b; }

void wipe_provider_key(Prefs& prefs) { prefs.ai_provider_key.reset(); }  // the key wipes itself

namespace prefs_classification {
namespace {

// The strategy means nothing for a class that is not Shared, but KeyClass equality still compares
// it. Leaving it at its default keeps such classes equal to one another.
constexpr KeyClass L{KeyClassKind::DeviceLocal, {}};
constexpr KeyClass C{KeyClassKind::MergeMetadata, {}};
// The two flags after the strategy kind are folded and removals_propagate, in that order. Both
// describe set unions, so the other strategies leave them false.
constexpr KeyClass S{KeyClassKind::Shared, {MergeStrategyKind::ScalarLww, false, false}};
constexpr KeyClass Q{KeyClassKind::Shared, {MergeStrategyKind::SequenceLww, false, false}};
constexpr KeyClass W{KeyClassKind::Shared, {MergeStrategyKind::WholeValueLww, false, false}};
constexpr KeyClass M{KeyClassKind::Shared, {MergeStrategyKind::PerKeyMapMerge, false, false}};
// The three set classes differ in their flags. This one compares entries by folder key and gives
// them member clocks, as for "archived_folders".
constexpr KeyClass U_PROPAGATE{KeyClassKind::Shared, {MergeStrategyKind::SetUnion, true, true}};
// Folder keys without member clocks, used by the two lists of excluded folders.
constexpr KeyClass U_FOLDED{KeyClassKind::Shared, {MergeStrategyKind::SetUnion, true, false}};
// Member clocks without folder keys: the entries, such as those of "spell_languages", are plain
// texts and not paths.
constexpr KeyClass U_TEXT{KeyClassKind::Shared, {MergeStrategyKind::SetUnion, false, true}};

}  // namespace

// The order is not alphabetical: "calendar_settings" follows "periodic_notes". A new document key
// needs a row here and a higher kRowCount. Too many rows fail to compile, but too few compile and
// leave trailing rows with an empty key and the DeviceLocal class.
const std::array<ClassRow, kRowCount> CLASSIFICATION = {{
    {"active_workspace", L},
    {"ai_enabled", L},
    {"ai_excluded_folders", U_FOLDED},
    {"ai_provider", S},
    {"ai_provider_consent", L},
    {"ai_provider_key", S},
    {"ai_provider_model", S},
    {"archive_disabled", S},
    {"archived_folders", U_PROPAGATE},
    {"deliberate_attachment_folders", U_PROPAGATE},
    {"attachment_compression_enabled", S},
    {"attachment_ocr_enabled", L},
    {"auto_lock_seconds", L},
    {"auto_tag_enabled", S},
    {"bar_items_order", L},
    {"chat_history_budget", L},
    {"cli_enabled", L},
    {"cli_excluded_folders", U_FOLDED},
    {"cli_rate_limit_disabled", L},
    {"color_groups", W},
    {"custom_theme", L},
    {"daily_date_format", S},
    {"daily_folder", S},
    {"daily_template", S},
    {"date_format", S},
    {"deliberate_folders", U_PROPAGATE},
    {"developer_mode", L},
    {"device_names", M},
    {"editor_content_width", L},
    {"editor_default_view_mode", L},
    {"editor_focus_dim_inactive", L},
    {"editor_focus_typewriter", L},
    {"editor_font_family", L},
    {"editor_layout", L},
    {"editor_line_numbers", L},
    {"editor_line_spacing", L},
    {"editor_slash_hidden", L},
    {"editor_slash_order", L},
    {"editor_text_size", L},
    {"editor_toolbar_hidden", L},
    {"editor_toolbar_order", L},
    {"editor_vim_mode", L},
    {"favorites", Q},
    {"field_clocks", C},
    {"folder_icons", M},
    {"folder_notes_enabled", S},
    {"hidden_bar_items", L},
    {"icon", S},
    {"item_colors", M},
    {"item_order", M},
    {"keymap", L},
    {"label", S},
    {"last_backup_at", L},
    {"mcp_connections", L},
    {"mcp_write_requests", L},
    {"meeting_ai_prompt", S},
    {"new_note_location", S},
    {"new_note_location_folder", S},
    {"paired_extensions", L},
    {"periodic_notes", M},
    {"calendar_settings", M},
    {"reminder_horizon_days", L},
    {"reminder_show_text", L},
    {"reminders_enabled", L},
    {"ribbon_items", L},
    {"home_cards", Q},
    {"home_open_on_start", L},
    {"ribbon_visible", L},
    {"right_panel_active_tab", L},
    {"right_panel_hidden_tabs", L},
    {"right_panel_tab_order", L},
    {"saved_views", W},
    {"screen_capture_protection", L},
    {"show_note_timestamps", L},
    {"show_task_marker", S},
    {"spell_enabled", L},
    {"spell_languages", U_TEXT},
    {"startup_open", L},
    {"startup_open_note", L},
    {"theme", L},
    {"time_format", S},
    {"timezone", L},
    {"transcription_enabled", S},
    {"view_approvals", L},
    {"view_order", Q},
}};

// Scans from the start because the rows are not sorted, which rules out a binary search. Keys
// match exactly, including case. The pointer refers to the static table, so it stays valid and
// must not be freed.
const ClassRow* find_row(std::string_view key) {
  for (const auto& row : CLASSIFICATION)
    if (row.key == key) return &row;
  return nullptr;
}

// The class is decided first; Shared alone goes on to the strategy. The flags do not show in the
// name, so the three set classes all give "Shared(SetUnion)".
std::string_view key_class_name(const KeyClass& klass) {
  switch (klass.kind) {
    case KeyClassKind::DeviceLocal: return "DeviceLocal";
    case KeyClassKind::MergeMetadata: return "MergeMetadata";
    case KeyClassKind::Shared: break;
  }
  switch (klass.strategy.kind) {
    case MergeStrategyKind::ScalarLww: return "Shared(ScalarLww)";
    case MergeStrategyKind::SetUnion: return "Shared(SetUnion)";
    case MergeStrategyKind::SequenceLww: return "Shared(SequenceLww)";
    case MergeStrategyKind::WholeValueLww: return "Shared(WholeValueLww)";
    case MergeStrategyKind::PerKeyMapMerge: return "Shared(PerKeyMapMerge)";
  }
  // Reached for a strategy value outside the enumerators; a new strategy needs its own case above.
  return "Shared";
}

}  // namespace prefs_classification
}  // namespace zuvo::prefs
