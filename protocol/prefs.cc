// GCC 12 reports moves of std::expected<std::optional<uint32_t>> as maybe
// uninitialized (a false positive inside <expected>).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "protocol/prefs.h"

#include <algorithm>

#include "protocol/prefs_ai.h"
#include "protocol/result.h"

namespace zuvo {
namespace {

// Writes a Prefs value as JSON with its members in one fixed order, and reads such text back. Up
// to "screen_capture_protection" the reader moves a single cursor forward through the text, so it
// has to ask for members in the order the writer emits them. After that required member each key
// is looked up on its own, in any order. Many members are left out when empty or at their default,
// and the reader fills the same value back in, so the defaults on both sides have to agree.
constexpr std::string_view kThemeTexts[] = {"light", "dark", "amoled"};

// Members of rows 1 to 72 end with ","; those after
// "screen_capture_protection" begin with one.
class DocWriter {
 public:
  explicit DocWriter(JsonBuffer& out) : out_(out) {}
  // Returns the buffer so that the value can be written straight after the colon. Each call needs
  // a value and then end(), or the commas go wrong. The key is written without escaping, so it has
  // to be a plain literal.
  JsonBuffer& begin(std::string_view key) {
    if (tail_) out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  void end() {
    if (!tail_) out_.push_back(',');
  }
  // Switches the comma from after a member to before it. With icon and timezone set, the text is
  // {"icon":"x","screen_capture_protection":false,"timezone":"UTC"}: the first comma belongs to
  // icon, the second to timezone, and none is left over at either end.
  void start_tail() { tail_ = true; }

  void text(std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    // NFC gives equivalent spellings the same bytes: an e followed by a combining acute accent is
    // written as the single character é. An empty string that is present is still written; only an
    // unset one is skipped.
    write_canonical_json_string(begin(key), normalize_nfc(*v));
    end();
  }
  // Keeps three states apart: unset is skipped, while true and false are both written. flag()
  // below has only two, because its absent value stands for one of them.
  void boolean(std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    begin(key).append(*v ? "true" : "false");
    end();
  }
  // A boolean written only when it differs from its absent value.
  void flag(std::string_view key, bool v, bool absent) {
    // The absent value has to equal the value_or default in parse_prefs_canonical_json. With
    // attachment_ocr_enabled the default is true on both sides, so true is left out and false is
    // written; if the two differed, a skipped value would read back inverted.
    if (v != absent) boolean(key, v);
  }
  void number(std::string_view key, const std::optional<uint64_t>& v) {
    if (!v) return;
    write_json_u64(begin(key), *v);
    end();
  }
  void set(std::string_view key, const std::vector<std::string>& v) {
    // An empty list is not written and reads back as empty through value_or_empty, so these
    // members cannot tell empty from absent. The list and map writers below follow the same rule.
    if (v.empty()) return;
    write_string_set_canonical_json(begin(key), v);
    end();
  }
  void ordered(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    write_string_list_canonical_json(begin(key), v);
    end();
  }
  void text_map(std::string_view key, const TextMap& v) {
    if (v.empty()) return;
    write_string_map_canonical_json(begin(key), v);
    end();
  }
  void counter_map(std::string_view key, const CounterMap& v) {
    if (v.empty()) return;
    write_counter_map_canonical_json(begin(key), v);
    end();
  }
  void list_map(std::string_view key, const ListMap& v, ListForm form) {
    if (v.empty()) return;
    write_string_list_map_canonical_json(begin(key), v, form);
    end();
  }

 private:
  JsonBuffer& out_;
  bool tail_ = false;
};

// Lets 32-bit fields go through number() while unset stays unset, so a stored 0 is still written.
std::optional<uint64_t> widen(const std::optional<uint32_t>& v) {
  if (!v) return std::nullopt;
  return *v;
}

// Tail lookups: the first top-level occurrence in the tail.
std::optional<size_t> tail_value(std::string_view tail, std::string_view key) {
  const std::string token = key_token(key);
  const auto off = find_top_level_key(tail, 0, token);
  if (!off) return std::nullopt;
  // The result is the offset in the tail of the first byte of the value, just past the key token.
  return *off + token.size();
}

template <typename T>
T value_or_empty(std::optional<T>&& v) {
  // Moves the value out, which is why the parameter is an rvalue; an absent member becomes an
  // empty container.
  return v ? std::move(*v) : T{};
}

}  // namespace

// The enum value is the table index, so the order of kThemeTexts has to follow the order of
// ThemeChoice. read_theme_field casts the index back, and a new theme needs the same position in
// both. There is no range check, so the value has to be one of the enumerators.
std::string_view theme_choice_text(ThemeChoice theme) { return kThemeTexts[static_cast<size_t>(theme)]; }

JsonBuffer write_prefs_canonical_json(const Prefs& p) {
  // The document holds the provider key near its start: a buffer that grew
  // would leave earlier copies of it in freed memory. This covers every
  // document the store seals (64 KiB at most) and what a setter holds over
  // that before it sheds clocks, so the buffer never moves.
  constexpr size_t kWriteReserve = 96 * 1024;
  JsonBuffer out;
  out.reserve(kWriteReserve);
  out.push_back('{');
  DocWriter w(out);
  // Keys go out in ascending byte order, where an underscore sorts before the lowercase letters:
  // archive_disabled comes before archived_folders, and reminder_show_text before
  // reminders_enabled. A new member needs its sorted place here and, if it falls before the tail,
  // the same place in the reader.
  w.text("active_workspace", p.active_workspace);
  // Writes to the buffer directly, not through w, so it has to leave a comma after each of its
  // members as w does at this stage. The same holds for write_editor_prefs further down.
  write_ai_members_canonical_json(out, p);
  w.boolean("archive_disabled", p.archive_disabled);
  w.set("archived_folders", p.archived_folders);
  w.flag("attachment_compression_enabled", p.attachment_compression_enabled, true);
  w.flag("attachment_ocr_enabled", p.attachment_ocr_enabled, true);
  w.number("auto_lock_seconds", widen(p.auto_lock_seconds));
  w.flag("auto_tag_enabled", p.auto_tag_enabled, false);
  w.ordered("bar_items_order", p.bar_items_order);
  w.text_map("calendar_settings", p.calendar_settings);
  w.number("chat_history_budget", widen(p.chat_history_budget));
  w.flag("cli_enabled", p.cli_enabled, false);
  w.set("cli_excluded_folders", p.cli_excluded_folders);
  w.boolean("cli_rate_limit_disabled", p.cli_rate_limit_disabled);
  // Members with a writer of their own call begin() and end() here. The emptiness test has to
  // enclose begin() too, or a key without a value would be left in the text.
  if (!p.color_groups.empty()) {
    write_color_groups_canonical_json(w.begin("color_groups"), p.color_groups);
    w.end();
  }
  w.text("custom_theme", p.custom_theme);
  w.text("daily_date_format", p.daily_date_format);
  w.text("daily_folder", p.daily_folder);
  w.text("daily_template", p.daily_template);
  w.text("date_format", p.date_format);
  w.set("deliberate_attachment_folders", p.deliberate_attachment_folders);
  w.set("deliberate_folders", p.deliberate_folders);
  w.flag("developer_mode", p.developer_mode, false);
  w.text_map("device_names", p.device_names);
  write_editor_prefs(out, p);
  w.ordered("favorites", p.favorites);
  w.counter_map("field_clocks", p.field_clocks);
  w.text_map("folder_icons", p.folder_icons);
  w.flag("folder_notes_enabled", p.folder_notes_enabled, false);
  w.set("hidden_bar_items", p.hidden_bar_items);
  // Tests for presence, not for emptiness, so cards that are set but empty are still written.
  if (p.home_cards) {
    write_home_cards_canonical_json(w.begin("home_cards"), *p.home_cards);
    w.end();
  }
  w.flag("home_open_on_start", p.home_open_on_start, false);
  w.text("icon", p.icon);
  w.text_map("item_colors", p.item_colors);
  w.list_map("item_order", p.item_order, ListForm::Ordered);
  w.list_map("keymap", p.keymap, ListForm::Set);
  w.text("label", p.label);
  w.number("last_backup_at", p.last_backup_at);
  if (!p.mcp_connections.empty()) {
    write_mcp_grants_canonical_json(w.begin("mcp_connections"), p.mcp_connections);
    w.end();
  }
  if (!p.mcp_write_requests.empty()) {
    write_mcp_requests_canonical_json(w.begin("mcp_write_requests"), p.mcp_write_requests);
    w.end();
  }
  w.text("meeting_ai_prompt", p.meeting_ai_prompt);
  w.text("new_note_location", p.new_note_location);
  w.text("new_note_location_folder", p.new_note_location_folder);
  if (!p.paired_extensions.empty()) {
    write_paired_extensions_canonical_json(w.begin("paired_extensions"), p.paired_extensions);
    w.end();
  }
  w.text_map("periodic_notes", p.periodic_notes);
  w.number("reminder_horizon_days", widen(p.reminder_horizon_days));
  w.flag("reminder_show_text", p.reminder_show_text, true);
  w.flag("reminders_enabled", p.reminders_enabled, true);
  // An empty list is written when it is set, so "no items" stays distinct from "never set". The
  // reader keeps the optional for the same reason and does not use value_or_empty.
  if (p.ribbon_items) {
    write_string_list_canonical_json(w.begin("ribbon_items"), *p.ribbon_items);
    w.end();
  }
  w.flag("ribbon_visible", p.ribbon_visible, true);
  w.text("right_panel_active_tab", p.right_panel_active_tab);
  w.set("right_panel_hidden_tabs", p.right_panel_hidden_tabs);
  w.ordered("right_panel_tab_order", p.right_panel_tab_order);
  if (!p.saved_views.empty()) {
    write_saved_views_canonical_json(w.begin("saved_views"), p.saved_views.views, p.saved_views.unknown_views);
    w.end();
  }
  // Written for both values, because the reader fails without it. It carries no comma of its own:
  // the member before it has already ended with one, and the first tail member begins with one.
  // That makes it the fixed point on which the comma scheme rests.
  out.append("\"screen_capture_protection\":");
  out.append(p.screen_capture_protection ? "true" : "false");
  // Has to come directly after the required member. Any earlier and members would begin with a
  // second comma; any later and the next one would follow the value with no comma between.
  w.start_tail();
  w.flag("show_note_timestamps", p.show_note_timestamps, true);
  w.flag("show_task_marker", p.show_task_marker, true);
  w.boolean("spell_enabled", p.spell_enabled);
  w.set("spell_languages", p.spell_languages);
  w.text("startup_open", p.startup_open);
  w.text("startup_open_note", p.startup_open_note);
  if (p.theme) {
    write_canonical_json_string(w.begin("theme"), theme_choice_text(*p.theme));
    w.end();
  }
  w.text("time_format", p.time_format);
  w.text("timezone", p.timezone);
  w.flag("transcription_enabled", p.transcription_enabled, true);
  w.counter_map("view_approvals", p.view_approvals);
  w.ordered("view_order", p.view_order);
  out.push_back('}');
  return out;
}

std::optional<ThemeChoice> read_theme_field(std::string_view tail) {
  const auto at = tail_value(tail, "theme");
  if (!at) return std::nullopt;
  const auto s = parse_prefs_string(tail.substr(*at));
  if (!s) return std::nullopt;
  for (size_t i = 0; i < std::size(kThemeTexts); ++i) {
    // The match gives the enum value through its index: "dark" is at index 1 and becomes the
    // ThemeChoice with value 1. A text outside the table reads as unset and does not fail the
    // document, so it is gone the next time the preferences are written.
    if (s->value == kThemeTexts[i]) return static_cast<ThemeChoice>(i);
  }
  return std::nullopt;
}

PrefsResult<Prefs> parse_prefs_canonical_json(std::string_view text) {
  const auto fail = std::unexpected(PrefsParseError::Decode);
  // The size test protects front() and back() on empty text and keeps size() - 2 from wrapping
  // around. The braces have to be the very first and last characters, so even a trailing newline
  // is refused.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return fail;
  const std::string_view inner = text.substr(1, text.size() - 2);
  // Offset into inner, not into text, at which the next member is looked for.
  size_t cur = 0;
  Prefs p;

  // Anchored keys.
  p.active_workspace = TRY(read_anchored(inner, cur, "active_workspace", parse_prefs_string));
  {
    auto ai = TRY(read_ai_members(inner, cur));
    // Readers that return a cursor need it stored back into cur. Without that, the next read would
    // start again in front of the members just consumed.
    cur = ai.cursor;
    p.ai_enabled = ai.value.ai_enabled;
    p.ai_excluded_folders = std::move(ai.value.ai_excluded_folders);
    p.ai_provider = std::move(ai.value.ai_provider);
    p.ai_provider_consent = std::move(ai.value.ai_provider_consent);
    p.ai_provider_key = std::move(ai.value.ai_provider_key);
    p.ai_provider_model = std::move(ai.value.ai_provider_model);
  }
  p.archive_disabled = TRY(read_anchored(inner, cur, "archive_disabled", parse_prefs_bool));
  p.archived_folders = value_or_empty(TRY(read_anchored(inner, cur, "archived_folders", parse_prefs_string_list)));
  // The true here mirrors the absent value that the writer passes to flag() for this key.
  p.attachment_compression_enabled =
      TRY(read_anchored(inner, cur, "attachment_compression_enabled", parse_prefs_bool)).value_or(true);
  p.attachment_ocr_enabled = TRY(read_anchored(inner, cur, "attachment_ocr_enabled", parse_prefs_bool)).value_or(true);
  p.auto_lock_seconds = TRY(read_anchored(inner, cur, "auto_lock_seconds", parse_prefs_u32));

  // Searched keys, in document order from the cursor.
  const auto str = parse_prefs_string;
  const auto list = parse_prefs_string_list;
  // The last argument is true with the boolean and number parsers and false with the string, list
  // and map parsers; a new key should follow the same pairing. The order of these calls matters as
  // well: a key asked for after a later one lies behind the cursor and would not be found.
  p.auto_tag_enabled = TRY(read_searched(inner, cur, "auto_tag_enabled", parse_prefs_bool, true)).value_or(false);
  p.bar_items_order = value_or_empty(TRY(read_searched(inner, cur, "bar_items_order", list, false)));
  p.calendar_settings =
      value_or_empty(TRY(read_searched(inner, cur, "calendar_settings", parse_prefs_string_map, false)));
  p.chat_history_budget = TRY(read_searched(inner, cur, "chat_history_budget", parse_prefs_u32, true));
  p.cli_enabled = TRY(read_searched(inner, cur, "cli_enabled", parse_prefs_bool, true)).value_or(false);
  p.cli_excluded_folders = value_or_empty(TRY(read_searched(inner, cur, "cli_excluded_folders", list, false)));
  p.cli_rate_limit_disabled = TRY(read_searched(inner, cur, "cli_rate_limit_disabled", parse_prefs_bool, true));
  {
    // color_groups has to be read between cli_rate_limit_disabled and custom_theme, its place in
    // the written text.
    auto groups = TRY(read_color_groups_member(inner, cur));
    p.color_groups = std::move(groups.value);
    cur = groups.cursor;
  }
  p.custom_theme = TRY(read_searched(inner, cur, "custom_theme", str, false));
  p.daily_date_format = TRY(read_searched(inner, cur, "daily_date_format", str, false));
  p.daily_folder = TRY(read_searched(inner, cur, "daily_folder", str, false));
  p.daily_template = TRY(read_searched(inner, cur, "daily_template", str, false));
  p.date_format = TRY(read_searched(inner, cur, "date_format", str, false));
  p.deliberate_attachment_folders =
      value_or_empty(TRY(read_searched(inner, cur, "deliberate_attachment_folders", list, false)));
  p.deliberate_folders = value_or_empty(TRY(read_searched(inner, cur, "deliberate_folders", list, false)));
  p.developer_mode = TRY(read_searched(inner, cur, "developer_mode", parse_prefs_bool, true)).value_or(false);
  p.device_names = value_or_empty(TRY(read_searched(inner, cur, "device_names", parse_prefs_string_map, false)));
  // Stores its values straight into p, so only success or failure comes back.
  TRY_VOID(read_editor_prefs(inner, cur, p));
  p.favorites = value_or_empty(TRY(read_searched(inner, cur, "favorites", list, false)));
  p.field_clocks = value_or_empty(TRY(read_searched(inner, cur, "field_clocks", parse_prefs_counter_map, false)));
  p.folder_icons = value_or_empty(TRY(read_searched(inner, cur, "folder_icons", parse_prefs_string_map, false)));
  p.folder_notes_enabled =
      TRY(read_searched(inner, cur, "folder_notes_enabled", parse_prefs_bool, true)).value_or(false);
  p.hidden_bar_items = value_or_empty(TRY(read_searched(inner, cur, "hidden_bar_items", list, false)));
  {
    auto cards = TRY(read_home_cards_member(inner, cur));
    p.home_cards = std::move(cards.value);
    cur = cards.cursor;
  }
  p.home_open_on_start = TRY(read_searched(inner, cur, "home_open_on_start", parse_prefs_bool, true)).value_or(false);
  p.icon = TRY(read_searched(inner, cur, "icon", str, false));
  p.item_colors = value_or_empty(TRY(read_searched(inner, cur, "item_colors", parse_prefs_string_map, false)));
  {
    // Both maps use one reader, though the writer gives item_order the Ordered form and keymap the
    // Set form. item_order comes first in the text, so its cursor has to be stored before keymap
    // is read.
    auto order = TRY(read_string_list_map_member(inner, cur, "item_order"));
    p.item_order = std::move(order.value);
    cur = order.cursor;
    auto keymap = TRY(read_string_list_map_member(inner, cur, "keymap"));
    p.keymap = std::move(keymap.value);
    cur = keymap.cursor;
  }
  p.label = TRY(read_searched(inner, cur, "label", str, false));
  p.last_backup_at = TRY(read_searched(inner, cur, "last_backup_at", parse_prefs_u64, true));
  {
    auto grants = TRY(read_mcp_grants_member(inner, cur));
    p.mcp_connections = std::move(grants.value);
    cur = grants.cursor;
    auto requests = TRY(read_mcp_requests_member(inner, cur));
    p.mcp_write_requests = std::move(requests.value);
    cur = requests.cursor;
  }
  p.meeting_ai_prompt = TRY(read_searched(inner, cur, "meeting_ai_prompt", str, false));
  p.new_note_location = TRY(read_searched(inner, cur, "new_note_location", str, false));
  p.new_note_location_folder = TRY(read_searched(inner, cur, "new_note_location_folder", str, false));
  {
    auto paired = TRY(read_paired_extensions_member(inner, cur));
    p.paired_extensions = std::move(paired.value);
    cur = paired.cursor;
  }
  p.periodic_notes = value_or_empty(TRY(read_searched(inner, cur, "periodic_notes", parse_prefs_string_map, false)));
  if (auto days = TRY(read_searched(inner, cur, "reminder_horizon_days", parse_prefs_u64, true))) {
    // Parsed as 64 bits and then capped, so an oversized number does not fail the read: 5000000000
    // becomes 4294967295. A later write stores the capped number.
    p.reminder_horizon_days = static_cast<uint32_t>(std::min<uint64_t>(*days, UINT32_MAX));
  }
  p.reminder_show_text = TRY(read_searched(inner, cur, "reminder_show_text", parse_prefs_bool, true)).value_or(true);
  p.reminders_enabled = TRY(read_searched(inner, cur, "reminders_enabled", parse_prefs_bool, true)).value_or(true);
  p.ribbon_items = TRY(read_searched(inner, cur, "ribbon_items", list, false));
  p.ribbon_visible = TRY(read_searched(inner, cur, "ribbon_visible", parse_prefs_bool, true)).value_or(true);
  p.right_panel_active_tab = TRY(read_searched(inner, cur, "right_panel_active_tab", str, false));
  p.right_panel_hidden_tabs = value_or_empty(TRY(read_searched(inner, cur, "right_panel_hidden_tabs", list, false)));
  p.right_panel_tab_order = value_or_empty(TRY(read_searched(inner, cur, "right_panel_tab_order", list, false)));
  {
    auto views = TRY(read_saved_views_member(inner, cur));
    p.saved_views = std::move(views.value);
    cur = views.cursor;
  }

  // The required member, found at the top level only (never inside a value).
  static constexpr std::string_view kScp = "\"screen_capture_protection\":";
  const auto scp = find_top_level_key(inner, cur, kScp);
  if (!scp) return fail;
  // find_top_level_key gives an offset relative to cur, so cur is added back. The token is 28
  // characters long with its quotes and colon: with cur at 40 and the key found right there, the
  // value starts at 68.
  const size_t value_at = cur + *scp + kScp.size();
  const std::string_view after = inner.substr(value_at);
  // The word has to end the document or be followed directly by a comma, so "true" with a space
  // after it, or any longer word, fails the read. There is no default for this member.
  if (after == "true" || after.starts_with("true,")) {
    p.screen_capture_protection = true;
  } else if (after == "false" || after.starts_with("false,")) {
    p.screen_capture_protection = false;
  } else {
    return fail;
  }

  // Tail keys, each looked up on its own at the top level of the tail.
  const std::string_view tail = after;
  const auto tail_bool = [&](std::string_view key) -> std::optional<bool> {
    const auto at = tail_value(tail, key);
    if (!at) return std::nullopt;
    if (tail.substr(*at).starts_with("true")) return true;
    if (tail.substr(*at).starts_with("false")) return false;
    // A value that is neither true nor false counts as absent, so the caller's default applies and
    // the document still reads.
    return std::nullopt;
  };
  const auto tail_text = [&](std::string_view key) -> std::optional<std::string> {
    const auto at = tail_value(tail, key);
    if (!at) return std::nullopt;
    auto s = parse_prefs_string(tail.substr(*at));
    // Malformed text is likewise treated as unset, in contrast to tail_list below.
    if (!s) return std::nullopt;
    return std::move(s->value);
  };
  // A list that is present but malformed fails the read.
  const auto tail_list = [&](std::string_view key) -> PrefsResult<std::vector<std::string>> {
    const auto at = tail_value(tail, key);
    if (!at) return std::vector<std::string>{};
    auto l = parse_prefs_string_list(tail.substr(*at));
    if (!l) return std::unexpected(PrefsParseError::Decode);
    return std::move(l->value);
  };
  p.theme = read_theme_field(tail);
  // Stays optional, so unset is kept apart from false; the three booleans after it fall back to
  // true, as in the writer.
  p.spell_enabled = tail_bool("spell_enabled");
  p.show_note_timestamps = tail_bool("show_note_timestamps").value_or(true);
  p.show_task_marker = tail_bool("show_task_marker").value_or(true);
  p.transcription_enabled = tail_bool("transcription_enabled").value_or(true);
  p.spell_languages = TRY(tail_list("spell_languages"));
  p.time_format = tail_text("time_format");
  p.timezone = tail_text("timezone");
  p.startup_open = tail_text("startup_open");
  p.startup_open_note = tail_text("startup_open_note");
  if (const auto at = tail_value(tail, "view_approvals")) {
    // A malformed map leaves view_approvals empty and the read goes on, while a malformed
    // view_order on the following line ends it with an error.
    if (auto m = parse_prefs_counter_map(tail.substr(*at))) p.view_approvals = std::move(m->value);
  }
  p.view_order = TRY(tail_list("view_order"));
  return p;
}

}  // namespace zuvo
