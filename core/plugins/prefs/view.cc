// JSON views of the preferences document for the interface and the clocks.
#include "core/plugins/prefs/view.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/set_mutation.h"
#include "protocol/hex.h"
#include "protocol/wipe.h"
#include "protocol/saved_view.h"
#include "protocol/saved_view_interface.h"

namespace zuvo::prefs {
namespace {

using J = nlohmann::ordered_json;
using namespace prefs_classification;

// Turns a Prefs document into JSON, both for the interface and for comparing and hashing shared
// settings. The function member maps a key name to its value in one of two forms, and the others
// build on it: serialize_prefs_json walks kViewMembers in the interface form, while
// shared_subset_bytes and stamp_field_clocks walk CLASSIFICATION in the full form. Those tables
// fix which keys are visited and in what order, so the same document gives the same output. Text
// is written through dump, which replaces invalid UTF-8 instead of throwing.
std::string dump(const J& value) { return value.dump(-1, ' ', false, J::error_handler_t::replace); }

// An unset optional becomes null rather than a missing member, so a reader finds the key either
// way.
J opt(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }
// Copies the secret into an ordinary JSON string, which does not wipe itself; stamp_field_clocks
// therefore keeps such values in WipedJson.
J opt(const std::optional<SecretText>& v) { return v ? J(v->str()) : J(nullptr); }
J opt(const std::optional<bool>& v) { return v ? J(*v) : J(nullptr); }
J opt(const std::optional<uint32_t>& v) { return v ? J(*v) : J(nullptr); }
J opt(const std::optional<uint64_t>& v) { return v ? J(*v) : J(nullptr); }
J list(const std::vector<std::string>& v) {
  J a = J::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
// Appends a member without the ordered object's linear key search; the
// callers walk maps whose keys are unique and already in order.
void append_member(J& o, const std::string& key, J value) {
  using Members = std::vector<std::pair<const std::string, J>>;
  // ordered_json keeps an object as a vector of pairs, and its own insert scans that vector for
  // the key, so filling a large map would take quadratic time. Going through the vector base skips
  // the scan; the price is that a repeated key would be stored twice instead of being merged.
  static_cast<Members&>(o.get_ref<J::object_t&>()).emplace_back(key, std::move(value));
}
template <typename V>
J map_of(const std::map<std::string, V>& m) {
  J o = J::object();
  for (const auto& [k, v] : m) append_member(o, k, J(v));
  return o;
}
J list_map(const ListMap& m) {
  J o = J::object();
  for (const auto& [k, v] : m) append_member(o, k, list(v));
  return o;
}

J parsed(const std::string& text) {
  // With exceptions switched off, bad text gives a discarded value instead of a throw; the text
  // itself then stands in as a JSON string.
  J v = J::parse(text, nullptr, false);
  return v.is_discarded() ? J(text) : v;
}

// The interface form (kind first, texts as stored) for the interface; the
// value tree (members sorted) for the comparisons of shared settings.
J filter_value(const FilterNode& node, ValueForm form) {
  // Both forms pass through text, so the result is an ordered value whose members keep the order
  // in which the chosen writer put them.
  return parsed(form == ValueForm::Full ? filter_node_value(node).dump() : filter_node_interface_json(node));
}

J saved_view_json(const SavedView& view, ValueForm form) {
  return parsed(form == ValueForm::Full ? zuvo::saved_view_value(view).dump() : saved_view_interface_json(view));
}

std::vector<std::pair<std::string, std::string>> sorted_options(const HomeCard& card) {
  // Sorts a copy, so the card keeps its stored order. The sort is stable, which matters for
  // options sharing a name: b=1, a=2, b=3 becomes a=2, b=1, b=3.
  auto options = card.options;
  std::stable_sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return options;
}

J home_card_value(const HomeCard& card, ValueForm form) {
  J c = J::object();
  c["id"] = card.id;
  c["kind"] = card.kind;
  if (form == ValueForm::Full) {
    // The array of pairs keeps the stored order and repeated names, so a reordered or dropped
    // option counts as a change when full values are compared.
    J pairs = J::array();
    for (const auto& [k, v] : card.options) pairs.push_back(J::array({k, v}));
    c["options"] = pairs;
  } else {
    J o = J::object();
    // A repeated name ends up with its last value: b=1 followed by b=3 leaves only b=3 in the
    // object. home_cards_text writes both.
    for (const auto& [k, v] : sorted_options(card)) o[k] = v;
    c["options"] = o;
  }
  c["span"] = card.span;
  return c;
}

// The interface view writes these records' members in table order; the
// full form is their value form (members in name order).
J grant_value(const McpConnectionGrant& g) {
  J o = J::object();
  o["model"] = std::string(mcp_scope_model_text(g.model));
  o["folders"] = list(g.folders);
  o["excluded_folders"] = list(g.excluded_folders);
  o["approved_at"] = g.approved_at;
  o["last_used_at"] = opt(g.last_used_at);
  o["write_folders"] = list(g.write_folders);
  o["disabled_verbs"] = list(g.disabled_verbs);
  return o;
}

J request_value(const McpAccessRequest& r) {
  J o = J::object();
  o["connection"] = r.connection;
  o["folder"] = r.folder;
  o["requested_at"] = r.requested_at;
  o["summary"] = r.summary;
  o["verb"] = r.verb;
  o["kind"] = std::string(mcp_request_kind_text(r.kind));
  return o;
}

// A chain of name tests that falls through to null when no name matches. A new preference needs a
// branch here besides its table entries: without one the view shows null, and stamp_field_clocks
// reads null on both sides, finds them equal and gives the change no clock.
J member(const Prefs& p, std::string_view key, ValueForm form) {
  const bool full = form == ValueForm::Full;
  if (key == "screen_capture_protection") return p.screen_capture_protection;
  if (key == "show_note_timestamps") return p.show_note_timestamps;
  if (key == "reminders_enabled") return p.reminders_enabled;
  // Null means the list is unset and [] means it was set to nothing; the two must stay apart.
  // home_cards below follows the same rule.
  if (key == "ribbon_items") return p.ribbon_items ? list(*p.ribbon_items) : J(nullptr);
  if (key == "ribbon_visible") return p.ribbon_visible;
  if (key == "reminder_horizon_days") return opt(p.reminder_horizon_days);
  if (key == "reminder_show_text") return p.reminder_show_text;
  if (key == "show_task_marker") return p.show_task_marker;
  if (key == "deliberate_folders") return list(p.deliberate_folders);
  if (key == "developer_mode") return p.developer_mode;
  if (key == "device_names") return map_of(p.device_names);
  if (key == "auto_lock_seconds") return opt(p.auto_lock_seconds);
  if (key == "ai_provider") return opt(p.ai_provider);
  if (key == "ai_provider_consent") return opt(p.ai_provider_consent);
  // The interface form answers null whether or not a key is stored, so the answer does not reveal
  // that one exists.
  if (key == "ai_provider_key") return full ? opt(p.ai_provider_key) : J(nullptr);
  if (key == "ai_provider_model") return opt(p.ai_provider_model);
  if (key == "auto_tag_enabled") return p.auto_tag_enabled;
  if (key == "custom_theme") return opt(p.custom_theme);
  if (key == "daily_date_format") return opt(p.daily_date_format);
  if (key == "daily_folder") return opt(p.daily_folder);
  if (key == "daily_template") return opt(p.daily_template);
  if (key == "date_format") return opt(p.date_format);
  if (key == "favorites") return list(p.favorites);
  if (key == "field_clocks") return map_of(p.field_clocks);
  if (key == "item_order") return list_map(p.item_order);
  if (key == "active_workspace") return opt(p.active_workspace);
  if (key == "ai_enabled") return p.ai_enabled;
  if (key == "ai_excluded_folders") return list(p.ai_excluded_folders);
  if (key == "archive_disabled") return opt(p.archive_disabled);
  if (key == "archived_folders") return list(p.archived_folders);
  if (key == "deliberate_attachment_folders") return list(p.deliberate_attachment_folders);
  if (key == "attachment_compression_enabled") return p.attachment_compression_enabled;
  if (key == "attachment_ocr_enabled") return p.attachment_ocr_enabled;
  if (key == "editor_layout") {
    if (!p.editor_layout) return nullptr;
    J o = J::object();
    o["left_width"] = p.editor_layout->left_width;
    o["right_width"] = p.editor_layout->right_width;
    o["left_collapsed"] = p.editor_layout->left_collapsed;
    o["right_collapsed"] = p.editor_layout->right_collapsed;
    return o;
  }
  if (key == "editor_line_numbers") return opt(p.editor_line_numbers);
  if (key == "editor_slash_hidden") return list(p.editor_slash_hidden);
  if (key == "editor_slash_order") return list(p.editor_slash_order);
  if (key == "editor_toolbar_hidden") return list(p.editor_toolbar_hidden);
  if (key == "editor_toolbar_order") return list(p.editor_toolbar_order);
  if (key == "editor_content_width") return opt(p.editor_content_width);
  if (key == "editor_default_view_mode") return opt(p.editor_default_view_mode);
  if (key == "editor_focus_dim_inactive") return opt(p.editor_focus_dim_inactive);
  if (key == "editor_focus_typewriter") return opt(p.editor_focus_typewriter);
  if (key == "editor_font_family") return opt(p.editor_font_family);
  if (key == "editor_line_spacing") return opt(p.editor_line_spacing);
  if (key == "editor_text_size") return opt(p.editor_text_size);
  if (key == "editor_vim_mode") return opt(p.editor_vim_mode);
  if (key == "theme") return p.theme ? J(std::string(theme_choice_text(*p.theme))) : J(nullptr);
  if (key == "time_format") return opt(p.time_format);
  if (key == "timezone") return opt(p.timezone);
  if (key == "transcription_enabled") return p.transcription_enabled;
  if (key == "folder_icons") return map_of(p.folder_icons);
  if (key == "folder_notes_enabled") return p.folder_notes_enabled;
  if (key == "hidden_bar_items") return list(p.hidden_bar_items);
  if (key == "home_cards") {
    if (!p.home_cards) return nullptr;
    J a = J::array();
    for (const auto& c : *p.home_cards) a.push_back(home_card_value(c, form));
    return a;
  }
  if (key == "home_open_on_start") return p.home_open_on_start;
  if (key == "bar_items_order") return list(p.bar_items_order);
  if (key == "calendar_settings") return map_of(p.calendar_settings);
  if (key == "chat_history_budget") return opt(p.chat_history_budget);
  if (key == "cli_enabled") return p.cli_enabled;
  if (key == "cli_excluded_folders") return list(p.cli_excluded_folders);
  if (key == "cli_rate_limit_disabled") return opt(p.cli_rate_limit_disabled);
  if (key == "color_groups") {
    J a = J::array();
    for (const auto& g : p.color_groups) {
      J o = J::object();
      o["id"] = g.id;
      o["name"] = g.name;
      o["color"] = g.color;
      o["enabled"] = g.enabled;
      o["filter"] = filter_value(g.filter, form);
      a.push_back(o);
    }
    return a;
  }
  if (key == "icon") return opt(p.icon);
  if (key == "item_colors") return map_of(p.item_colors);
  if (key == "keymap") return list_map(p.keymap);
  if (key == "label") return opt(p.label);
  if (key == "last_backup_at") return opt(p.last_backup_at);
  if (key == "mcp_connections") {
    J o = J::object();
    // The two forms may order a grant's members differently, and ordered objects compare in order,
    // so compare values only within one form.
    for (const auto& [name, g] : p.mcp_connections)
      append_member(o, name, full ? J(mcp_connection_grant_to_value(g)) : grant_value(g));
    return o;
  }
  if (key == "mcp_write_requests") {
    J a = J::array();
    for (const auto& r : p.mcp_write_requests) a.push_back(full ? J(mcp_write_request_to_value(r)) : request_value(r));
    return a;
  }
  if (key == "meeting_ai_prompt") return opt(p.meeting_ai_prompt);
  if (key == "new_note_location") return opt(p.new_note_location);
  if (key == "new_note_location_folder") return opt(p.new_note_location_folder);
  if (key == "spell_enabled") return opt(p.spell_enabled);
  if (key == "spell_languages") return list(p.spell_languages);
  if (key == "startup_open") return opt(p.startup_open);
  if (key == "startup_open_note") return opt(p.startup_open_note);
  if (key == "paired_extensions") {
    J a = J::array();
    for (const auto& e : p.paired_extensions) {
      if (full) {
        // The value form, and the token (which the full form must compare).
        J o = J(paired_extension_to_value(e));
        // Without the token, two full values that differ only in it would compare equal and the
        // change would go unnoticed.
        o["token_value"] = e.token_value;
        a.push_back(o);
        continue;
      }
      // Built field by field to keep the token out; a field added to the record reaches the
      // interface only once it is listed here.
      J o = J::object();
      o["extension_id"] = e.extension_id;
      o["revoked"] = e.revoked;
      o["paired_at"] = opt(e.paired_at);
      a.push_back(o);
    }
    return a;
  }
  if (key == "periodic_notes") return map_of(p.periodic_notes);
  if (key == "right_panel_active_tab") return opt(p.right_panel_active_tab);
  if (key == "right_panel_hidden_tabs") return list(p.right_panel_hidden_tabs);
  if (key == "right_panel_tab_order") return list(p.right_panel_tab_order);
  if (key == "saved_views") {
    J a = J::array();
    for (const auto& v : p.saved_views.views) a.push_back(saved_view_json(v, form));
    // Unknown views follow the known ones as pairs of id and raw text, so an edit to their stored
    // text still shows as a difference. The interface form leaves them out.
    if (full)
      for (const auto& u : p.saved_views.unknown_views) a.push_back(J::array({u.id, u.raw_text}));
    return a;
  }
  if (key == "view_approvals") return map_of(p.view_approvals);
  if (key == "view_order") return list(p.view_order);
  return nullptr;
}

// The home cards of the view: options written pair by pair, so two options
// with one name both stand in the text.
std::string home_cards_text(const Prefs& p) {
  // Unset cards give null, while an empty list falls through the loop and gives [].
  if (!p.home_cards) return "null";
  std::string out = "[";
  bool first_card = true;
  for (const auto& c : *p.home_cards) {
    if (!first_card) out.push_back(',');
    first_card = false;
    out += "{\"id\":" + dump(J(c.id)) + ",\"kind\":" + dump(J(c.kind)) + ",\"span\":" + std::to_string(unsigned(c.span));
    // A card without options gets no "options" member at all, where home_card_value would write an
    // empty object. With options b=1 and b=3 the text ends in "options":{"b":"1","b":"3"}}, which
    // a JSON object value could not hold.
    if (!c.options.empty()) {
      out += ",\"options\":{";
      bool first = true;
      for (const auto& [k, v] : sorted_options(c)) {
        if (!first) out.push_back(',');
        first = false;
        out += dump(J(k)) + ":" + dump(J(v));
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Both the set of keys in the view and their order come from this list. The size is part of the
// type and is repeated in view.h: too many names do not compile, but too few leave empty names at
// the end, which serialize_prefs_json would write as members with an empty key. Change the size
// together with the list.
const std::array<std::string_view, 84> kViewMembers = {
    "screen_capture_protection", "show_note_timestamps", "reminders_enabled", "ribbon_items", "ribbon_visible",
    "reminder_horizon_days", "reminder_show_text", "show_task_marker", "deliberate_folders", "developer_mode",
    "device_names", "auto_lock_seconds", "ai_provider", "ai_provider_consent", "ai_provider_model",
    "auto_tag_enabled", "custom_theme", "daily_date_format", "daily_folder", "daily_template", "date_format",
    "favorites", "field_clocks", "item_order", "active_workspace", "ai_enabled", "ai_excluded_folders",
    "archive_disabled", "archived_folders", "deliberate_attachment_folders", "attachment_compression_enabled",
    "attachment_ocr_enabled", "editor_layout", "editor_line_numbers", "editor_slash_hidden", "editor_slash_order",
    "editor_toolbar_hidden", "editor_toolbar_order", "editor_content_width", "editor_default_view_mode",
    "editor_focus_dim_inactive", "editor_focus_typewriter", "editor_font_family", "editor_line_spacing",
    "editor_text_size", "editor_vim_mode", "theme", "time_format", "timezone", "transcription_enabled",
    "folder_icons", "folder_notes_enabled", "hidden_bar_items", "home_cards", "home_open_on_start",
    "bar_items_order", "calendar_settings", "chat_history_budget", "cli_enabled", "cli_excluded_folders",
    "cli_rate_limit_disabled", "color_groups", "icon", "item_colors", "keymap", "label", "last_backup_at",
    "mcp_connections", "mcp_write_requests", "meeting_ai_prompt", "new_note_location", "new_note_location_folder",
    "spell_enabled", "spell_languages", "startup_open", "startup_open_note", "paired_extensions", "periodic_notes",
    "right_panel_active_tab", "right_panel_hidden_tabs", "right_panel_tab_order", "saved_views", "view_approvals",
    "view_order",
};

nlohmann::ordered_json prefs_member_value(const Prefs& prefs, std::string_view key, ValueForm form) {
  // The full form of ai_provider_key or paired_extensions returns secrets in plain JSON, so the
  // caller is responsible for wiping the value and keeping it out of logs.
  return member(prefs, key, form);
}

std::string serialize_prefs_json(const Prefs& prefs) {
  std::string out = "{";
  bool first = true;
  for (std::string_view key : kViewMembers) {
    if (!first) out.push_back(',');
    first = false;
    out += dump(J(std::string(key)));
    out.push_back(':');
    // home_cards is the one key whose text does not come from member, since going through an
    // object would lose options that share a name.
    out += key == "home_cards" ? home_cards_text(prefs) : dump(member(prefs, key, ValueForm::Interface));
  }
  out.push_back('}');
  return out;
}

Bytes shared_subset_bytes(const Prefs& prefs) {
  // Members are stored in insertion order, so the bytes follow the row order of CLASSIFICATION.
  // Moving a row changes the bytes and the digest even when no setting has changed.
  J o = J::object();
  for (const auto& row : CLASSIFICATION) {
    // Only device-local rows are dropped. Rows of the remaining kinds stay in, which is how the
    // clocks come to be part of the bytes.
    if (row.klass.kind == KeyClassKind::DeviceLocal) continue;
    if (row.key == "ai_provider_key") {
      // The provider key stands in by its digest: equal keys still give
      // equal bytes, and the key itself is never in them.
      const auto& key = prefs.ai_provider_key;
      // An unset key stays null, so setting, replacing or clearing the key changes the bytes.
      o[std::string(row.key)] =
          key ? J("sha256:" + sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(key->data()), key->size())))
              : J(nullptr);
      continue;
    }
    o[std::string(row.key)] = member(prefs, row.key, ValueForm::Full);
  }
  const std::string text = dump(o);
  return Bytes(text.begin(), text.end());
}

std::string shared_subset_digest(const Prefs& prefs) {
  return sha256_hex(shared_subset_bytes(prefs));
}

void stamp_field_clocks(const Prefs& before, Prefs& after, uint64_t clock) {
  for (const auto& row : CLASSIFICATION) {
    // Narrower than the test in shared_subset_bytes: a row has to be exactly Shared to be stamped.
    if (row.klass.kind != KeyClassKind::Shared) continue;
    // The full values carry the provider key in the clear.
    const WipedJson<J> old_holder(member(before, row.key, ValueForm::Full));
    // Both holders have to live until the end of the row, because the references below and the
    // pointers collected in the map branch point into them.
    const WipedJson<J> new_holder(member(after, row.key, ValueForm::Full));
    const J& old_value = old_holder.value;
    const J& new_value = new_holder.value;
    // Equal values leave the clocks alone, so saving an unchanged document does not make its
    // settings look newer than they are.
    if (old_value == new_value) continue;
    const MergeStrategy& s = row.klass.strategy;
    if (s.kind == MergeStrategyKind::SetUnion) {
      // Sets carry member clocks only, and only when removals travel.
      if (!s.removals_propagate) continue;
      // Members are compared in canonical form, so two spellings with the same canonical text
      // count as one member and changing between them stamps nothing.
      std::set<std::string> was, now;
      for (const auto& m : set_members(before, row.key)) was.insert(canonical_member(row.key, m));
      for (const auto& m : set_members(after, row.key)) now.insert(canonical_member(row.key, m));
      // Members that have gone. With {a, b} before, {b, c} after and clock 7, this loop stamps a,
      // the next one stamps c, and b keeps the clock it had.
      for (const auto& m : was)
        if (!now.contains(m)) after.field_clocks[removal_clock_name(row.key, m)] = clock;
      // An added member is stamped under the same name as a removed one, so each member has a
      // single clock and adding it again overwrites the clock of its earlier removal.
      for (const auto& m : now)
        if (!was.contains(m)) after.field_clocks[removal_clock_name(row.key, m)] = clock;
    } else if (s.kind == MergeStrategyKind::PerKeyMapMerge) {
      // Pointers avoid copying the entries. A value that is not an object, such as null, counts as
      // an empty map, so its counterpart's entries all appear as added or removed.
      std::map<std::string, const J*> was, now;
      if (old_value.is_object())
        for (const auto& [k, v] : old_value.items()) was.emplace(k, &v);
      if (new_value.is_object())
        for (const auto& [k, v] : new_value.items()) now.emplace(k, &v);
      // Removed and changed entries, then below the added ones. Going from {a:1, b:2, d:5} to
      // {b:3, c:4, d:5} at clock 9 stamps a, b and c; d is the same on both sides and keeps its
      // clock.
      for (const auto& [k, v] : was) {
        auto it = now.find(k);
        if (it == now.end() || *it->second != *v) after.field_clocks[removal_clock_name(row.key, k)] = clock;
      }
      for (const auto& [k, v] : now)
        if (!was.contains(k)) after.field_clocks[removal_clock_name(row.key, k)] = clock;
    } else {
      // The provider key is stamped too, so a rotated or cleared key wins a
      // merge by its clock rather than by its text.
      after.field_clocks[std::string(row.key)] = clock;
    }
  }
}

}  // namespace zuvo::prefs
