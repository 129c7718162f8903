// The per-vault preferences document and its canonical text: 85 top-level
// keys written in ascending byte order, each left out when it holds its
// absent value, "screen_capture_protection" always present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/canonical_json.h"
#include "protocol/prefs_editor.h"
#include "protocol/prefs_embedded.h"
#include "protocol/prefs_mcp.h"
#include "protocol/prefs_text.h"
#include "protocol/secure.h"
#include "protocol/saved_view.h"

namespace zuvo {

enum class ThemeChoice : uint8_t { Light = 0, Dark = 1, Amoled = 2 };
std::string_view theme_choice_text(ThemeChoice theme);

// One field per key, named after it. Sets are plain lists in memory; the
// writer sorts and de-duplicates them on every write.
struct Prefs {
  std::optional<std::string> active_workspace;
  bool ai_enabled = false;
  std::vector<std::string> ai_excluded_folders;  // set
  std::optional<std::string> ai_provider;
  std::optional<std::string> ai_provider_consent;
  std::optional<SecretText> ai_provider_key;  // wipes itself
  std::optional<std::string> ai_provider_model;
  std::optional<bool> archive_disabled;
  std::vector<std::string> archived_folders;  // set
  bool attachment_compression_enabled = true;
  bool attachment_ocr_enabled = true;
  std::optional<uint32_t> auto_lock_seconds;
  bool auto_tag_enabled = false;
  std::vector<std::string> bar_items_order;
  TextMap calendar_settings;
  std::optional<uint32_t> chat_history_budget;
  bool cli_enabled = false;
  std::vector<std::string> cli_excluded_folders;  // set
  std::optional<bool> cli_rate_limit_disabled;
  std::vector<ColorGroup> color_groups;
  std::optional<std::string> custom_theme;
  std::optional<std::string> daily_date_format;
  std::optional<std::string> daily_folder;
  std::optional<std::string> daily_template;
  std::optional<std::string> date_format;
  std::vector<std::string> deliberate_attachment_folders;  // set
  std::vector<std::string> deliberate_folders;             // set
  bool developer_mode = false;
  TextMap device_names;
  std::optional<std::string> editor_content_width;
  std::optional<std::string> editor_default_view_mode;
  std::optional<bool> editor_focus_dim_inactive;
  std::optional<bool> editor_focus_typewriter;
  std::optional<std::string> editor_font_family;
  std::optional<EditorLayout> editor_layout;
  std::optional<bool> editor_line_numbers;
  std::optional<std::string> editor_line_spacing;
  std::vector<std::string> editor_slash_hidden;  // set
  std::vector<std::string> editor_slash_order;
  std::optional<std::string> editor_text_size;
  std::vector<std::string> editor_toolbar_hidden;  // set
  std::vector<std::string> editor_toolbar_order;
  std::optional<bool> editor_vim_mode;
  std::vector<std::string> favorites;
  // Field clocks keyed by key name; removal clocks keyed "<set key>/<element>".
  CounterMap field_clocks;
  TextMap folder_icons;
  bool folder_notes_enabled = false;
  std::vector<std::string> hidden_bar_items;  // set
  std::optional<std::vector<HomeCard>> home_cards;
  bool home_open_on_start = false;
  std::optional<std::string> icon;
  TextMap item_colors;
  ListMap item_order;  // lists ordered
  ListMap keymap;      // lists are sets
  std::optional<std::string> label;
  std::optional<uint64_t> last_backup_at;
  McpGrants mcp_connections;
  std::vector<McpAccessRequest> mcp_write_requests;
  std::optional<std::string> meeting_ai_prompt;
  std::optional<std::string> new_note_location;
  std::optional<std::string> new_note_location_folder;
  std::vector<PairedExtension> paired_extensions;
  TextMap periodic_notes;
  std::optional<uint32_t> reminder_horizon_days;
  bool reminder_show_text = true;
  bool reminders_enabled = true;
  std::optional<std::vector<std::string>> ribbon_items;
  bool ribbon_visible = true;
  std::optional<std::string> right_panel_active_tab;
  std::vector<std::string> right_panel_hidden_tabs;  // set
  std::vector<std::string> right_panel_tab_order;
  SavedViewList saved_views;
  bool screen_capture_protection = true;
  bool show_note_timestamps = true;
  bool show_task_marker = true;
  std::optional<bool> spell_enabled;
  std::vector<std::string> spell_languages;  // set
  std::optional<std::string> startup_open;
  std::optional<std::string> startup_open_note;
  std::optional<ThemeChoice> theme;
  std::optional<std::string> time_format;
  std::optional<std::string> timezone;
  bool transcription_enabled = true;
  CounterMap view_approvals;
  std::vector<std::string> view_order;

  bool operator==(const Prefs&) const = default;
};

// The canonical text. Never fails.
JsonBuffer write_prefs_canonical_json(const Prefs& prefs);

// Reads the writer's own output back (anchored, searched and tail keys). Every
// refusal is PrefsParseError::Decode; a failed read returns no document.
PrefsResult<Prefs> parse_prefs_canonical_json(std::string_view text);

// The theme found at the top level of the tail, or nothing.
std::optional<ThemeChoice> read_theme_field(std::string_view tail);

}  // namespace zuvo
