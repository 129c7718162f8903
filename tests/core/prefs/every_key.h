// A preferences document with every key away from its default, and a table
// that copies one key from one document into another.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/prefs.h"

namespace zuvo::prefs::test {

// Supplies fixtures that let tests walk the preferences key by key. every_key_set builds the full
// sample document and takes its one saved view from sample_view, so a test can render that view
// separately and splice it into the expected text. key_copiers pairs a key's name with a function
// that assigns just that member, which lets a caller move a single key from the full document into
// a default one, or reset it by copying from the defaults. A new preference needs a sample value
// here and a table entry, and the table size asserted by the round-trip test has to grow with it.
inline SavedView sample_view() {
  SavedView v;
  v.id = "view-1";
  v.name = "Open tasks";
  v.view_type = ViewType::Board;
  // The filter is a conjunction over two leaves, so storing this view has to preserve a tree and
  // not just a single condition.
  v.filters = FilterNode::and_of({FilterNode::has_tag("todo"), FilterNode::in_folder("work/")});
  v.columns = {"title"};
  return v;
}

// Values are NFC and sets are sorted, so the document survives a store
// unchanged.
inline Prefs every_key_set() {
  // A member left unassigned below keeps its initial value. The round-trip test compares this
  // sample with the default for each key in the table and fails when they are equal, because
  // copying such a key would prove nothing.
  Prefs p;
  p.active_workspace = "ws";
  p.ai_enabled = true;
  p.ai_excluded_folders = {"private/"};
  p.ai_provider = "openai";
  p.ai_provider_consent = "openai@device";
  // The view tests search the rendered text for this exact value, so a change here must be made
  // there as well or that search stops checking anything.
  p.ai_provider_key = "sk-secret";
  p.ai_provider_model = "gpt";
  p.archive_disabled = true;
  p.archived_folders = {"old/"};
  // This switch is on by default, so its sample has to be false. The same goes for others that
  // start on, such as reminders_enabled and ribbon_visible.
  p.attachment_compression_enabled = false;
  p.attachment_ocr_enabled = false;
  p.auto_lock_seconds = 600;
  p.auto_tag_enabled = true;
  // Order is part of this value: b before a must come back as b, a. The list is therefore left
  // unsorted, unlike the sets.
  p.bar_items_order = {"b", "a"};
  p.calendar_settings = {{"calendars.work.name", "Work"}};
  p.chat_history_budget = 20;
  p.cli_enabled = true;
  p.cli_excluded_folders = {"secret/"};
  p.cli_rate_limit_disabled = true;
  p.color_groups = {ColorGroup{"g1", "Urgent", "#ff0000", true, FilterNode::has_tag("urgent")}};
  p.custom_theme = "midnight";
  p.daily_date_format = "YYYY-MM-DD";
  p.daily_folder = "Daily";
  p.daily_template = "018f1020-3040-7011-8001-020304050607";
  p.date_format = "DD/MM/YYYY";
  p.deliberate_attachment_folders = {"files/"};
  p.deliberate_folders = {"Daily", "Projects"};
  p.developer_mode = true;
  p.device_names = {{"0123456789abcdef0123456789abcdef", "Laptop"}};
  p.editor_content_width = "wide";
  p.editor_default_view_mode = "source";
  p.editor_focus_dim_inactive = true;
  // False still differs from the default here, since the default is unset and shows as null.
  p.editor_focus_typewriter = false;
  p.editor_font_family = "serif";
  p.editor_layout = EditorLayout{240, 300, true, false};
  p.editor_line_numbers = true;
  p.editor_line_spacing = "relaxed";
  p.editor_slash_hidden = {"table"};
  p.editor_slash_order = {"h1", "h2"};
  p.editor_text_size = "large";
  p.editor_toolbar_hidden = {"bold"};
  p.editor_toolbar_order = {"italic", "bold"};
  p.editor_vim_mode = true;
  p.favorites = {"note-b", "note-a"};
  // This clock is sample data for the field_clocks key itself; 5 is the number the round-trip test
  // looks for under "label".
  p.field_clocks = {{"label", 5}};
  p.folder_icons = {{"Projects", "rocket"}};
  p.folder_notes_enabled = true;
  p.hidden_bar_items = {"graph"};
  // The default is null, which is not the same as an empty list. The trailing 2 is the card's
  // span, which the view prints ahead of the options even though it follows them here.
  p.home_cards = std::vector<HomeCard>{HomeCard{"c1", "recent", {{"limit", "5"}}, 2}};
  p.home_open_on_start = true;
  p.icon = "star";
  p.item_colors = {{"note-a", "blue"}};
  p.item_order = {{"Projects", {"z", "a"}}};
  p.keymap = {{"note.new", {"Ctrl+N"}}};
  p.label = "Work vault";
  p.last_backup_at = 1'700'000'000;
  // The grant's folders and last_used_at are left alone, so the expected view shows an empty list
  // and null for them beside the filled fields.
  McpConnectionGrant grant;
  grant.approved_at = 11;
  grant.model = McpScopeModel::Exclude;
  grant.excluded_folders = {"private/"};
  grant.write_folders = {"inbox/"};
  grant.disabled_verbs = {"note_edit"};
  p.mcp_connections = {{"claude", grant}};
  McpAccessRequest req;
  req.connection = "claude";
  req.folder = "inbox/";
  req.summary = "wants to write";
  req.verb = "note_create";
  req.requested_at = 12;
  req.kind = McpRequestKind::Write;
  p.mcp_write_requests = {req};
  p.meeting_ai_prompt = "Summarise";
  p.new_note_location = "folder";
  p.new_note_location_folder = "Inbox";
  // The values are the extension id, its token, the revoked flag and the pairing time. The view
  // shows all of these except the token.
  p.paired_extensions = {PairedExtension{"ext-1", "token-1", false, 1'700'000'001}};
  p.periodic_notes = {{"weekly.folder", "Weekly"}};
  p.reminder_horizon_days = 14;
  p.reminder_show_text = false;
  p.reminders_enabled = false;
  p.ribbon_items = std::vector<std::string>{"search", "graph"};
  p.ribbon_visible = false;
  p.right_panel_active_tab = "outline";
  p.right_panel_hidden_tabs = {"tags"};
  p.right_panel_tab_order = {"outline", "links"};
  p.saved_views.views = {sample_view()};
  p.screen_capture_protection = false;
  p.show_note_timestamps = false;
  p.show_task_marker = false;
  p.spell_enabled = true;
  p.spell_languages = {"de", "en-US"};
  p.startup_open = "note";
  p.startup_open_note = "note-a";
  p.theme = ThemeChoice::Amoled;
  p.time_format = "HH:mm";
  p.timezone = "Europe/Berlin";
  p.transcription_enabled = false;
  // Refers to the id set in sample_view, as the order list below does; keep the three in step.
  p.view_approvals = {{"view-1", 3}};
  p.view_order = {"view-1"};
  return p;
}

// Builds the name and the assignment from the same token, so a key's text cannot drift from the
// member it copies, and a misspelt key does not compile. The lambda captures nothing and takes
// both documents as arguments.
#define ZUVO_PREFS_COPY(k) {#k, [](Prefs& d, const Prefs& s) { d.k = s.k; }}
// The table is built once, on the first call, and then shared by reference. Its string_view keys
// point at string literals made by the macro, so they stay valid for the whole run. The tests look
// entries up by name or visit them one after another, so the order of the entries carries no
// meaning.
inline const std::vector<std::pair<std::string_view, std::function<void(Prefs&, const Prefs&)>>>& key_copiers() {
  static const std::vector<std::pair<std::string_view, std::function<void(Prefs&, const Prefs&)>>> table = {
      ZUVO_PREFS_COPY(active_workspace), ZUVO_PREFS_COPY(ai_enabled), ZUVO_PREFS_COPY(ai_excluded_folders),
      ZUVO_PREFS_COPY(ai_provider), ZUVO_PREFS_COPY(ai_provider_consent), ZUVO_PREFS_COPY(ai_provider_key),
      ZUVO_PREFS_COPY(ai_provider_model), ZUVO_PREFS_COPY(archive_disabled), ZUVO_PREFS_COPY(archived_folders),
      ZUVO_PREFS_COPY(deliberate_attachment_folders), ZUVO_PREFS_COPY(attachment_compression_enabled),
      ZUVO_PREFS_COPY(attachment_ocr_enabled), ZUVO_PREFS_COPY(auto_lock_seconds), ZUVO_PREFS_COPY(auto_tag_enabled),
      ZUVO_PREFS_COPY(bar_items_order), ZUVO_PREFS_COPY(chat_history_budget), ZUVO_PREFS_COPY(cli_enabled),
      ZUVO_PREFS_COPY(cli_excluded_folders), ZUVO_PREFS_COPY(cli_rate_limit_disabled), ZUVO_PREFS_COPY(color_groups),
      ZUVO_PREFS_COPY(custom_theme), ZUVO_PREFS_COPY(daily_date_format), ZUVO_PREFS_COPY(daily_folder),
      ZUVO_PREFS_COPY(daily_template), ZUVO_PREFS_COPY(date_format), ZUVO_PREFS_COPY(deliberate_folders),
      ZUVO_PREFS_COPY(developer_mode), ZUVO_PREFS_COPY(device_names), ZUVO_PREFS_COPY(editor_content_width),
      ZUVO_PREFS_COPY(editor_default_view_mode), ZUVO_PREFS_COPY(editor_focus_dim_inactive),
      ZUVO_PREFS_COPY(editor_focus_typewriter), ZUVO_PREFS_COPY(editor_font_family), ZUVO_PREFS_COPY(editor_layout),
      ZUVO_PREFS_COPY(editor_line_numbers), ZUVO_PREFS_COPY(editor_line_spacing), ZUVO_PREFS_COPY(editor_slash_hidden),
      ZUVO_PREFS_COPY(editor_slash_order), ZUVO_PREFS_COPY(editor_text_size), ZUVO_PREFS_COPY(editor_toolbar_hidden),
      ZUVO_PREFS_COPY(editor_toolbar_order), ZUVO_PREFS_COPY(editor_vim_mode), ZUVO_PREFS_COPY(favorites),
      ZUVO_PREFS_COPY(field_clocks), ZUVO_PREFS_COPY(folder_icons), ZUVO_PREFS_COPY(folder_notes_enabled),
      ZUVO_PREFS_COPY(hidden_bar_items), ZUVO_PREFS_COPY(icon), ZUVO_PREFS_COPY(item_colors),
      ZUVO_PREFS_COPY(item_order), ZUVO_PREFS_COPY(keymap), ZUVO_PREFS_COPY(label), ZUVO_PREFS_COPY(last_backup_at),
      ZUVO_PREFS_COPY(mcp_connections), ZUVO_PREFS_COPY(mcp_write_requests), ZUVO_PREFS_COPY(meeting_ai_prompt),
      ZUVO_PREFS_COPY(new_note_location), ZUVO_PREFS_COPY(new_note_location_folder),
      ZUVO_PREFS_COPY(paired_extensions), ZUVO_PREFS_COPY(periodic_notes), ZUVO_PREFS_COPY(calendar_settings),
      ZUVO_PREFS_COPY(reminder_horizon_days), ZUVO_PREFS_COPY(reminder_show_text), ZUVO_PREFS_COPY(reminders_enabled),
      ZUVO_PREFS_COPY(ribbon_items), ZUVO_PREFS_COPY(home_cards), ZUVO_PREFS_COPY(home_open_on_start),
      ZUVO_PREFS_COPY(ribbon_visible), ZUVO_PREFS_COPY(right_panel_active_tab),
      ZUVO_PREFS_COPY(right_panel_hidden_tabs), ZUVO_PREFS_COPY(right_panel_tab_order), ZUVO_PREFS_COPY(saved_views),
      ZUVO_PREFS_COPY(screen_capture_protection), ZUVO_PREFS_COPY(show_note_timestamps),
      ZUVO_PREFS_COPY(show_task_marker), ZUVO_PREFS_COPY(spell_enabled), ZUVO_PREFS_COPY(spell_languages),
      ZUVO_PREFS_COPY(startup_open), ZUVO_PREFS_COPY(startup_open_note), ZUVO_PREFS_COPY(theme),
      ZUVO_PREFS_COPY(time_format), ZUVO_PREFS_COPY(timezone), ZUVO_PREFS_COPY(transcription_enabled),
      ZUVO_PREFS_COPY(view_approvals), ZUVO_PREFS_COPY(view_order),
  };
  return table;
}
#undef ZUVO_PREFS_COPY

}  // namespace zuvo::prefs::test
