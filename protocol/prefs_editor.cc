// GCC 12 reports moves of std::expected<std::optional<uint32_t>> as maybe
// uninitialized (a false positive inside <expected>).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "protocol/prefs_editor.h"

#include "protocol/prefs.h"
#include "protocol/result.h"

namespace zuvo {

// Has no optional parts, so false and 0 are written too. Widths 240 and 0 with the right panel
// collapsed give {"left_collapsed":false,"left_width":240,"right_collapsed":true,"right_width":0}.
void write_editor_layout(JsonBuffer& out, const EditorLayout& l) {
  out.append("{\"left_collapsed\":");
  out.append(l.left_collapsed ? "true" : "false");
  out.append(",\"left_width\":");
  write_json_u64(out, l.left_width);
  out.append(",\"right_collapsed\":");
  out.append(l.right_collapsed ? "true" : "false");
  out.append(",\"right_width\":");
  write_json_u64(out, l.right_width);
  out.push_back('}');
}

// Walks the slice with one offset, i, which becomes the consumed count. The slice may run on after
// the closing brace: the 80-byte object with widths 240 and 0, left open and right collapsed,
// returns 80 whatever follows it.
std::optional<Parsed<EditorLayout>> parse_editor_layout(std::string_view s) {
  EditorLayout l;
  size_t i = 0;
  const auto expect = [&](std::string_view lit) {
    // On a mismatch i stays put. On a match it moves by the literal's length, so it cannot pass
    // the end of s.
    if (!s.substr(i).starts_with(lit)) return false;
    i += lit.size();
    return true;
  };
  const auto boolean = [&](bool& into) {
    auto b = parse_prefs_bool(s.substr(i));
    if (!b) return false;
    into = b->value;
    i += b->consumed;
    return true;
  };
  // Like the boolean helper, it stores the value and advances i together, and does neither when
  // the number is refused.
  const auto u32 = [&](uint32_t& into) {
    auto n = parse_prefs_u32(s.substr(i));
    if (!n) return false;
    into = n->value;
    i += n->consumed;
    return true;
  };
  // The || chain runs left to right and stops at the first failure, which fixes the member order.
  // A half-filled l is a local and is dropped. The literals must match those in
  // write_editor_layout byte for byte, so change both together.
  if (!expect("{\"left_collapsed\":") || !boolean(l.left_collapsed) || !expect(",\"left_width\":") ||
      !u32(l.left_width) || !expect(",\"right_collapsed\":") || !boolean(l.right_collapsed) ||
      !expect(",\"right_width\":") || !u32(l.right_width) || !expect("}"))
    return std::nullopt;
  return Parsed<EditorLayout>{l, i};
}

namespace {

void key(JsonBuffer& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void opt_text(JsonBuffer& out, std::string_view k, const std::optional<std::string>& v) {
  if (!v) return;
  key(out, k);
  write_canonical_json_string(out, normalize_nfc(*v));
  out.push_back(',');
}

// Keeps three states apart: nullopt leaves the key out, while a stored false is written as false
// and is not the same as unset.
void opt_bool(JsonBuffer& out, std::string_view k, const std::optional<bool>& v) {
  if (!v) return;
  key(out, k);
  out.append(*v ? "true" : "false");
  out.push_back(',');
}

// An empty set is left out, which is why read_editor_prefs turns a missing list back into an empty
// one.
void set_list(JsonBuffer& out, std::string_view k, const std::vector<std::string>& v) {
  if (v.empty()) return;
  key(out, k);
  write_string_set_canonical_json(out, v);
  out.push_back(',');
}

// For lists whose order carries meaning. They must not go through the set writer, which would sort
// them.
void ordered_list(JsonBuffer& out, std::string_view k, const std::vector<std::string>& v) {
  if (v.empty()) return;
  key(out, k);
  write_string_list_canonical_json(out, v);
  out.push_back(',');
}

}  // namespace

// Calls stand in ascending byte order of the keys, as the canonical text requires. A new member
// has to be slotted in by its key, here and in read_editor_prefs.
void write_editor_prefs(JsonBuffer& out, const Prefs& p) {
  opt_text(out, "editor_content_width", p.editor_content_width);
  opt_text(out, "editor_default_view_mode", p.editor_default_view_mode);
  opt_bool(out, "editor_focus_dim_inactive", p.editor_focus_dim_inactive);
  opt_bool(out, "editor_focus_typewriter", p.editor_focus_typewriter);
  opt_text(out, "editor_font_family", p.editor_font_family);
  if (p.editor_layout) {
    key(out, "editor_layout");
    write_editor_layout(out, *p.editor_layout);
    out.push_back(',');
  }
  opt_bool(out, "editor_line_numbers", p.editor_line_numbers);
  opt_text(out, "editor_line_spacing", p.editor_line_spacing);
  set_list(out, "editor_slash_hidden", p.editor_slash_hidden);
  ordered_list(out, "editor_slash_order", p.editor_slash_order);
  opt_text(out, "editor_text_size", p.editor_text_size);
  set_list(out, "editor_toolbar_hidden", p.editor_toolbar_hidden);
  ordered_list(out, "editor_toolbar_order", p.editor_toolbar_order);
  opt_bool(out, "editor_vim_mode", p.editor_vim_mode);
}

// Fills p in the writer's order, passing the same cursor through every call. A refused value ends
// the read at once with the fields before it already stored in p, so a caller must discard p on
// failure.
PrefsResult<void> read_editor_prefs(std::string_view inner, size_t& cursor, Prefs& p) {
  p.editor_content_width = TRY(read_searched(inner, cursor, "editor_content_width", parse_prefs_string, false));
  p.editor_default_view_mode =
      TRY(read_searched(inner, cursor, "editor_default_view_mode", parse_prefs_string, false));
  p.editor_focus_dim_inactive =
      TRY(read_searched(inner, cursor, "editor_focus_dim_inactive", parse_prefs_bool, true));
  p.editor_focus_typewriter = TRY(read_searched(inner, cursor, "editor_focus_typewriter", parse_prefs_bool, true));
  p.editor_font_family = TRY(read_searched(inner, cursor, "editor_font_family", parse_prefs_string, false));
  p.editor_layout = TRY(read_searched(inner, cursor, "editor_layout", parse_editor_layout, false));
  p.editor_line_numbers = TRY(read_searched(inner, cursor, "editor_line_numbers", parse_prefs_bool, true));
  p.editor_line_spacing = TRY(read_searched(inner, cursor, "editor_line_spacing", parse_prefs_string, false));
  // The list fields are plain vectors with no unset state, so a missing key becomes an empty list.
  // The optional fields around them keep nullopt instead.
  p.editor_slash_hidden =
      TRY(read_searched(inner, cursor, "editor_slash_hidden", parse_prefs_string_list, false)).value_or(
          std::vector<std::string>{});
  p.editor_slash_order =
      TRY(read_searched(inner, cursor, "editor_slash_order", parse_prefs_string_list, false)).value_or(
          std::vector<std::string>{});
  p.editor_text_size = TRY(read_searched(inner, cursor, "editor_text_size", parse_prefs_string, false));
  p.editor_toolbar_hidden =
      TRY(read_searched(inner, cursor, "editor_toolbar_hidden", parse_prefs_string_list, false)).value_or(
          std::vector<std::string>{});
  p.editor_toolbar_order =
      TRY(read_searched(inner, cursor, "editor_toolbar_order", parse_prefs_string_list, false)).value_or(
          std::vector<std::string>{});
  p.editor_vim_mode = TRY(read_searched(inner, cursor, "editor_vim_mode", parse_prefs_bool, true));
  return {};
}

}  // namespace zuvo
