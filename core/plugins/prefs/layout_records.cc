// Readers of the layout records from command arguments.
#include "core/plugins/prefs/layout_records.h"

#include <algorithm>

#include "protocol/saved_view_interface.h"

namespace zuvo::prefs {
namespace {

using json = nlohmann::json;

// Turns JSON command arguments into typed records and stops at the first fault, whose text travels
// up unchanged through TRY. Each record reader first calls members_of, which lines the members up
// by table position whether they came as an object or an array, and then converts each position
// with a typed helper such as `text` or unsigned_in. The name lists passed to members_of therefore
// fix both the accepted names and the array order, and the indexes into `values` must follow them.
std::unexpected<std::string> fault(std::string message) { return std::unexpected(std::move(message)); }

std::string invalid_type(const json& v, std::string_view expected) { return json_invalid_type(v, expected); }

RecordRead<std::string> text(const json& v) {
  if (!v.is_string()) return fault(invalid_type(v, "a string"));
  return v.get<std::string>();
}

RecordRead<bool> boolean(const json& v) {
  if (!v.is_boolean()) return fault(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

RecordRead<uint64_t> unsigned_in(const json& v, uint64_t max, std::string_view name) {
  // A non-negative number may be stored as signed when the JSON was built in code rather than
  // parsed, so both forms are accepted. With a maximum of 255, 300 is refused as an invalid value,
  // while 3.0 is a float and falls through to the type fault.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
    return fault("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
  }
  // Only negative integers get this far, so the message can print them as signed.
  if (v.is_number_integer())
    return fault("invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " + std::string(name));
  return fault(invalid_type(v, name));
}

// Member values by table position: from an object by name, or from an
// array of `min`..`max` elements. Absent optional members stay nullptr.
struct Members {
  std::vector<const json*> values;
};

// The first `required` names are mandatory, so optional ones must stand last in the table. The
// pointers refer into `v`, which has to outlive the result. A member that is present but null
// still gets a pointer, and it is left to the typed helper to refuse it.
RecordRead<Members> members_of(const json& v, const std::vector<std::string_view>& names, size_t required,
                               std::string_view what) {
  Members m;
  m.values.assign(names.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < names.size(); ++i) {
      const auto it = v.find(std::string(names[i]));
      if (it != v.end()) m.values[i] = &*it;
      else if (i < required) return fault("missing field `" + std::string(names[i]) + "`");
    }
    return m;
  }
  if (v.is_array()) {
    // For a home card, with 2 of 4 names required, an array of one element is refused with
    // "expected struct HomeCard with 2 to 4 elements".
    if (v.size() < required || v.size() > names.size()) {
      const std::string expected = required == names.size() ? std::to_string(required)
                                                             : std::to_string(required) + " to " + std::to_string(names.size());
      return fault("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) + " with " +
                   expected + " elements");
    }
    for (size_t i = 0; i < v.size(); ++i) m.values[i] = &v[i];
    return m;
  }
  return fault(invalid_type(v, what));
}

RecordRead<std::vector<std::string>> text_list(const json& v) {
  if (!v.is_array()) return fault(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(TRY(text(e)));
  return out;
}

// One bad element refuses the whole list; an empty array gives an empty list.
template <typename T, typename Read>
RecordRead<std::vector<T>> list_of(const json& v, Read read) {
  if (!v.is_array()) return fault(invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& e : v) out.push_back(TRY(read(e)));
  return out;
}

}  // namespace

RecordRead<EditorLayout> read_editor_layout(const json& value) {
  const Members m =
      TRY(members_of(value, {"left_width", "right_width", "left_collapsed", "right_collapsed"}, 4, "struct EditorLayout"));
  EditorLayout out;
  out.left_width = static_cast<uint32_t>(TRY(unsigned_in(*m.values[0], UINT32_MAX, "u32")));
  out.right_width = static_cast<uint32_t>(TRY(unsigned_in(*m.values[1], UINT32_MAX, "u32")));
  out.left_collapsed = TRY(boolean(*m.values[2]));
  out.right_collapsed = TRY(boolean(*m.values[3]));
  return out;
}

RecordRead<HomeCard> read_home_card(const json& value) {
  const Members m = TRY(members_of(value, {"id", "kind", "span", "options"}, 2, "struct HomeCard"));
  HomeCard card;
  card.id = TRY(text(*m.values[0]));
  card.kind = TRY(text(*m.values[1]));
  // The test is on the pointer, so only an absent span becomes 1; an explicit null goes to
  // unsigned_in and is refused.
  card.span = m.values[2] ? static_cast<uint8_t>(TRY(unsigned_in(*m.values[2], 255, "u8"))) : 1;
  if (const json* options = m.values[3]) {
    if (!options->is_object()) return fault(invalid_type(*options, "a map"));
    for (const auto& [k, v] : options->items()) card.options.emplace_back(k, TRY(text(v)));
    // Keys within a JSON object are unique, so comparing keys alone leaves no ties.
    std::sort(card.options.begin(), card.options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return card;
}

RecordRead<std::vector<HomeCard>> read_home_cards(const json& value) { return list_of<HomeCard>(value, read_home_card); }

RecordRead<ColorGroup> read_color_group(const json& value) {
  const Members m = TRY(members_of(value, {"id", "name", "color", "enabled", "filter"}, 5, "struct ColorGroup"));
  ColorGroup g;
  g.id = TRY(text(*m.values[0]));
  g.name = TRY(text(*m.values[1]));
  g.color = TRY(text(*m.values[2]));
  g.enabled = TRY(boolean(*m.values[3]));
  g.filter = TRY(deserialize_filter_node(*m.values[4]));
  return g;
}

RecordRead<std::vector<ColorGroup>> read_color_groups(const json& value) {
  return list_of<ColorGroup>(value, read_color_group);
}

RecordRead<std::optional<ThemeChoice>> read_theme_choice(const json& value) {
  // Null is a successful read that holds no choice, distinct from the error results below.
  if (value.is_null()) return std::optional<ThemeChoice>();
  std::string tag;
  if (value.is_string()) {
    tag = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    tag = value.begin().key();
  } else {
    return fault(invalid_type(value, "enum ThemeChoice"));
  }
  // Tags must match exactly, so "Dark" is an unknown variant. A new theme has to be added to this
  // list and to the message below.
  for (ThemeChoice t : {ThemeChoice::Light, ThemeChoice::Dark, ThemeChoice::Amoled})
    if (theme_choice_text(t) == tag) return std::optional<ThemeChoice>(t);
  return fault("unknown variant `" + tag + "`, expected one of `light`, `dark`, `amoled`");
}

RecordRead<PrefixRename> read_prefix_rename(const json& value) {
  const Members m = TRY(members_of(value, {"from", "to"}, 2, "struct PrefixRename"));
  return PrefixRename{TRY(text(*m.values[0])), TRY(text(*m.values[1]))};
}

RecordRead<SetMutation> read_set_mutation(const json& value) {
  // Nothing is required, so {} and [] both read as a mutation that changes nothing. In array form
  // [["a"], ["b"]] adds "a" and removes "b".
  const Members m = TRY(members_of(value, {"add", "remove", "addUnlessRemoved", "removePrefix", "renamePrefix"}, 0,
                                   "struct SetMutation"));
  SetMutation out;
  if (m.values[0]) out.add = TRY(text_list(*m.values[0]));
  if (m.values[1]) out.remove = TRY(text_list(*m.values[1]));
  if (m.values[2]) out.add_unless_removed = TRY(text_list(*m.values[2]));
  if (m.values[3]) out.remove_prefix = TRY(text_list(*m.values[3]));
  // Each rename may itself be an object or a pair, so [["a/", "b/"]] is one rename from "a/" to
  // "b/".
  if (m.values[4]) out.rename_prefix = TRY(list_of<PrefixRename>(*m.values[4], read_prefix_rename));
  return out;
}

}  // namespace zuvo::prefs
