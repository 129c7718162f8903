// The interface forms of saved views and filter trees.
#include "protocol/saved_view_interface.h"

#include <array>
#include <span>

namespace zuvo {
namespace {

using json = nlohmann::json;

// Index here is the contract between reader and writers: read_kind returns it, build switches on
// it, and the writers look names up by node.index(). The order must therefore equal the order of
// the alternatives in FilterNode::node; "hasTag" at 3 goes with HasTag, the fourth alternative.
constexpr std::array<std::string_view, 8> kKinds = {"and", "or", "not", "hasTag", "inFolder", "search", "property", "all"};
// In PropertyOp's numeric order, because read_op casts the found index straight to the enum; ">="
// sits at 4, which is GreaterOrEqual.
constexpr std::array<std::string_view, 7> kOps = {"==", "!=", ">", "<", ">=", "<=", "contains"};
// Member counts of the array form, by variant number.
constexpr std::array<size_t, 8> kMemberCounts = {1, 1, 1, 1, 1, 1, 3, 0};
// Used just for the wording of the too-short fault in read_node, in the same order as kKinds.
constexpr std::array<std::string_view, 8> kVariantNames = {"And", "Or", "Not", "HasTag", "InFolder", "Search", "Property", "All"};

// The unexpected value converts to the Result of whichever function returns it, so one helper
// serves readers with different success types.
std::unexpected<std::string> fault(std::string message) { return std::unexpected(std::move(message)); }

// Takes any indexable array of names, so the lists of kinds, operators and view types share it;
// {"asc", "desc"} would give `asc`, `desc`.
std::string quoted_list(const auto& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

Result<std::string, std::string> text_member(const json& v) {
  if (!v.is_string()) return fault(json_invalid_type(v, "a string"));
  return v.get<std::string>();
}

// An operator may be a plain text or a map with one key naming it and an empty payload: "==",
// {"==": null} and {"==": {}} all read as Equal. Both forms end in the same name lookup.
Result<PropertyOp, std::string> read_op(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // Checked before begin() is dereferenced below, since an empty map has no first member.
    if (v.size() != 1) return fault("invalid value: map, expected map with a single key");
    const auto it = v.begin();
    const bool unit = it.value().is_null() || (it.value().is_object() && it.value().empty());
    if (!unit) return fault(json_invalid_type(it.value(), "unit variant"));
    name = it.key();
  } else {
    return fault(json_invalid_type(v, "string or map"));
  }
  for (size_t i = 0; i < kOps.size(); ++i)
    if (kOps[i] == name) return static_cast<PropertyOp>(i);
  return fault("unknown variant `" + name + "`, expected one of " + quoted_list(kOps));
}

// The variant number named by `kind` (a number only inside a tree).
Result<size_t, std::string> read_kind(const json& kind, bool nested) {
  if (kind.is_string()) {
    const std::string text = kind.get<std::string>();
    for (size_t i = 0; i < kKinds.size(); ++i)
      if (kKinds[i] == text) return i;
    return fault("unknown variant `" + text + "`, expected one of " + quoted_list(kKinds));
  }
  // At the root a number skips this branch and the next, and ends as a wrong type; below the root
  // 3 means "hasTag" and 8 is the first number refused.
  if (nested && kind.is_number_unsigned()) {
    const uint64_t n = kind.get<uint64_t>();
    if (n < kKinds.size()) return static_cast<size_t>(n);
    return fault("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < 8");
  }
  // The library keeps signed and unsigned integers as different types, and a value built from a
  // C++ int is signed even when it is 3. Rewrapping it as unsigned makes the second call take the
  // branch above, so this recurses once at most. Negative numbers fall through to the type fault.
  if (nested && kind.is_number_integer() && kind.get<int64_t>() >= 0) return read_kind(json(kind.get<uint64_t>()), true);
  return fault(json_invalid_type(kind, "variant identifier"));
}

// Declared early because the recursion is mutual: read_node calls build, which calls read_children
// or read_node again for the nodes below.
InterfaceReadResult read_node(const json& value, uint32_t depth);

// `depth` is the level of the parent; each child is read one level deeper. Order is kept, an empty
// array gives a node with no children, and the first faulty child ends the read with its message.
Result<std::vector<FilterNode>, std::string> read_children(const json& v, uint32_t depth) {
  if (!v.is_array()) return fault(json_invalid_type(v, "a sequence"));
  std::vector<FilterNode> out;
  out.reserve(v.size());
  for (const auto& c : v) out.push_back(TRY(read_node(c, depth + 1)));
  return out;
}

// The variant's members, from a lookup by name (object form) or by
// position (array form); `get(i, name)` answers nullptr when absent.
template <typename Get>
InterfaceReadResult build(size_t variant, Get get, uint32_t depth) {
  // The pointer refers into the caller's JSON value, so nothing is copied until a member is
  // converted. In the array form the lookup can't answer nullptr, as read_node has already
  // compared the lengths.
  const auto need = [&](size_t i, std::string_view name) -> Result<const json*, std::string> {
    const json* v = get(i, name);
    if (v == nullptr) return fault("missing field `" + std::string(name) + "`");
    return v;
  };
  // Case numbers are positions in kKinds. The object form ignores members that a case doesn't ask
  // for, so {"kind":"all","tag":"x"} reads as All.
  switch (variant) {
    case 0: return FilterNode::and_of(TRY(read_children(*TRY(need(0, "children")), depth)));
    case 1: return FilterNode::or_of(TRY(read_children(*TRY(need(0, "children")), depth)));
    // The single child goes down a level here, whereas read_children adds the level itself for
    // "and" and "or"; adding it in both places would count those levels twice.
    case 2: return FilterNode::not_of(TRY(read_node(*TRY(need(0, "child")), depth + 1)));
    case 3: return FilterNode::has_tag(TRY(text_member(*TRY(need(0, "tag")))));
    case 4: return FilterNode::in_folder(TRY(text_member(*TRY(need(0, "path")))));
    case 5: return FilterNode::search(TRY(text_member(*TRY(need(0, "query")))));
    case 6: {
      // All three members are looked up before any is converted, so absence is reported ahead of a
      // wrong type: {"kind":"property","key":5} fails with "missing field `op`", not with a
      // complaint about 5.
      const json* key = TRY(need(0, "key"));
      const json* op = TRY(need(1, "op"));
      const json* val = TRY(need(2, "value"));
      std::string k = TRY(text_member(*key));
      const PropertyOp o = TRY(read_op(*op));
      return FilterNode::property(std::move(k), o, TRY(text_member(*val)));
    }
    default: return FilterNode::all();
  }
}

InterfaceReadResult read_node(const json& value, uint32_t depth) {
  // Tested before the value is inspected, so the recursion stops whatever lies deeper. Level 128
  // is still read and level 129 is refused.
  if (depth > kMaxLenientFilterDepth)
    return fault("filter tree nested deeper than " + std::to_string(kMaxLenientFilterDepth) + " levels");
  const bool nested = depth > 0;
  if (value.is_object()) {
    const auto kind = value.find("kind");
    if (kind == value.end()) return fault("missing field `kind`");
    const size_t variant = TRY(read_kind(*kind, nested));
    // Object form: members are found by name, so their order doesn't matter and the position
    // argument is unused.
    return build(
        variant,
        [&](size_t, std::string_view name) -> const json* {
          const auto it = value.find(std::string(name));
          return it == value.end() ? nullptr : &*it;
        },
        depth);
  }
  if (value.is_array()) {
    if (value.empty()) return fault("missing field `kind`");
    const size_t variant = TRY(read_kind(value[0], nested));
    // Element 0 is the kind, the rest are members: ["property","status","==","done"] has 3, as
    // wanted. The unsigned subtraction relies on the empty array having been refused above.
    const size_t members = value.size() - 1, wanted = kMemberCounts[variant];
    // Too many and too few are worded differently: ["all",1] gives "invalid length 1, expected 0
    // elements in sequence", while ["hasTag"] gives "invalid length 0, expected struct variant
    // FilterNode::HasTag with 1 element".
    if (members > wanted)
      return fault("invalid length " + std::to_string(members) + ", expected " + std::to_string(wanted) +
                   (wanted == 1 ? " element in sequence" : " elements in sequence"));
    if (members < wanted)
      return fault("invalid length " + std::to_string(members) + ", expected struct variant FilterNode::" +
                   std::string(kVariantNames[variant]) + " with " + std::to_string(wanted) +
                   (wanted == 1 ? " element" : " elements"));
    // Array form: position alone decides, and the + 1 steps over the kind. The index stays in
    // range because the member count now equals the wanted one, which must cover every position
    // build asks for.
    return build(
        variant, [&](size_t i, std::string_view) -> const json* { return &value[i + 1]; }, depth);
  }
  return fault(json_invalid_type(value, "internally tagged enum FilterNode"));
}

// Quotes and escapes through the library. Non-ASCII text is written as it is, and the replace
// handler turns invalid UTF-8 into U+FFFD where the default handler would throw.
void append_string(std::string& out, std::string_view s) {
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, items[i]);
  }
  out.push_back(']');
}

// Reads an optional member: absent or null is none.
const json* present(const json& obj, const char* key) {
  // The result points into `obj` and is valid as long as that value is alive and unchanged.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::optional<std::string>, std::string> optional_text(const json& obj, const char* key) {
  const json* v = present(obj, key);
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text_member(*v)));
}

Result<std::optional<uint32_t>, std::string> optional_u32(const json& obj, const char* key) {
  const json* v = present(obj, key);
  if (!v) return std::optional<uint32_t>();
  // Accepts a non-negative integer of either stored signedness. 4294967295 passes, while
  // 4294967296 gets the range fault below instead of being cut to 0 by the cast.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    const uint64_t n = v->get<uint64_t>();
    if (n > UINT32_MAX) return fault("invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return std::optional<uint32_t>(static_cast<uint32_t>(n));
  }
  // An integer that gets here is negative. Floats go on to the type fault, even whole ones such as
  // 5.0.
  if (v->is_number_integer()) return fault("invalid value: integer `" + std::to_string(v->get<int64_t>()) + "`, expected u32");
  return fault(json_invalid_type(*v, "u32"));
}

Result<std::vector<std::string>, std::string> text_list(const json& obj, const char* key) {
  const auto it = obj.find(key);
  // An absent list is empty, but null is not treated as absent here, unlike in optional_text and
  // optional_u32: it fails as "invalid type: null, expected a sequence".
  if (it == obj.end()) return std::vector<std::string>();
  if (!it->is_array()) return fault(json_invalid_type(*it, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : *it) out.push_back(TRY(text_member(e)));
  return out;
}

// Tests presence alone. A null member passes and is then refused by the reader of its type, so the
// message names the type and not a missing field.
Result<const json*, std::string> required(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fault("missing field `" + std::string(key) + "`");
  return &*it;
}

}  // namespace

std::string json_found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Signed and unsigned are separate stored types and need separate getters, though both are
    // worded as "integer".
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() supplies the quotes and escapes, so the found text appears as a JSON literal.
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the number 5 where a text is wanted: "invalid type: integer `5`, expected a string".
std::string json_invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + json_found_text(v) + ", expected " + std::string(expected);
}

// Starting at 0 marks the root, which is what makes read_kind refuse a numeric kind there.
InterfaceReadResult deserialize_filter_node(const json& value) { return read_node(value, 0); }

// Appends to `out` without clearing it, so nested nodes and saved_view_interface_json build one
// text in a single buffer. It recurses per tree level and has no depth check of its own; trees
// from deserialize_filter_node end at level 128. An And holding one HasTag "x" gives
// {"kind":"and","children":[{"kind":"hasTag","tag":"x"}]}.
void serialize_filter_node(std::string& out, const FilterNode& node) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        const size_t variant = node.node.index();
        // Spliced in without escaping, which holds while the names in kKinds contain no quotes,
        // backslashes or control characters.
        out += "{\"kind\":\"" + std::string(kKinds[variant]) + "\"";
        // The member names in these branches must match those build looks up, or the written text
        // can't be read back. All matches no branch and gets just its kind.
        if constexpr (std::is_same_v<T, FilterNode::And> || std::is_same_v<T, FilterNode::Or>) {
          out += ",\"children\":[";
          for (size_t i = 0; i < n.children.size(); ++i) {
            if (i) out.push_back(',');
            serialize_filter_node(out, n.children[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, FilterNode::Not>) {
          out += ",\"child\":";
          serialize_filter_node(out, *n.child);
        } else if constexpr (std::is_same_v<T, FilterNode::HasTag>) {
          out += ",\"tag\":";
          append_string(out, n.tag);
        } else if constexpr (std::is_same_v<T, FilterNode::InFolder>) {
          out += ",\"path\":";
          append_string(out, n.path);
        } else if constexpr (std::is_same_v<T, FilterNode::Search>) {
          out += ",\"query\":";
          append_string(out, n.query);
        } else if constexpr (std::is_same_v<T, FilterNode::Property>) {
          out += ",\"key\":";
          append_string(out, n.key);
          out += ",\"op\":";
          append_string(out, property_op_text(n.op));
          out += ",\"value\":";
          append_string(out, n.value);
        }
        out.push_back('}');
      },
      node.node);
}

std::string filter_node_interface_json(const FilterNode& node) {
  std::string out;
  serialize_filter_node(out, node);
  return out;
}

// Must stay in step with serialize_filter_node, member for member. Here the library's sorted
// objects decide the order, so a Property comes out as key, kind, op, value.
json filter_node_value(const FilterNode& node) {
  json o = json::object();
  o["kind"] = std::string(kKinds[node.node.index()]);
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, FilterNode::And> || std::is_same_v<T, FilterNode::Or>) {
          // Starts as an explicit array so that a node without children yields [] and not null,
          // which read_children would refuse.
          json a = json::array();
          for (const auto& c : n.children) a.push_back(filter_node_value(c));
          o["children"] = std::move(a);
        } else if constexpr (std::is_same_v<T, FilterNode::Not>) {
          o["child"] = filter_node_value(*n.child);
        } else if constexpr (std::is_same_v<T, FilterNode::HasTag>) {
          o["tag"] = n.tag;
        } else if constexpr (std::is_same_v<T, FilterNode::InFolder>) {
          o["path"] = n.path;
        } else if constexpr (std::is_same_v<T, FilterNode::Search>) {
          o["query"] = n.query;
        } else if constexpr (std::is_same_v<T, FilterNode::Property>) {
          o["key"] = n.key;
          o["op"] = std::string(property_op_text(n.op));
          o["value"] = n.value;
        }
      },
      node.node);
  return o;
}

namespace {

// The array form of a record: its fields by position in declaration order,
// the first `required` of them present, later ones left to their defaults.
Result<json, std::string> record_from_fields(const json& fields, std::span<const char* const> names,
                                             size_t required, std::string_view record) {
  // The upper bound also keeps names[i] in range below. A saved view takes 4 to 14 elements and a
  // sort exactly 2; the message quotes the full count in either case.
  if (fields.size() < required || fields.size() > names.size())
    return fault("invalid length " + std::to_string(fields.size()) + ", expected struct " + std::string(record) +
                 " with " + std::to_string(names.size()) + " elements");
  json out = json::object();
  // Fields left off the end stay absent from the object, so the by-name reading treats them like
  // omitted members.
  for (size_t i = 0; i < fields.size(); ++i) out[names[i]] = fields[i];
  return out;
}

// Position is meaning here: the order must follow SavedView's declaration, with the four required
// fields first. To reach "group_by" in the array form, "sort" before it may be null, but reaching
// "card_size" takes real arrays for "lanes" and "columns", since text_list refuses null.
constexpr const char* kSavedViewFields[] = {"id",      "name",     "view_type", "filters", "sort",
                                           "group_by", "lanes",    "columns",   "card_size", "image",
                                           "image_aspect_ratio", "version", "write_fields", "template"};
constexpr const char* kViewSortFields[] = {"key", "direction"};

}  // namespace

// The array form is first turned into an object, so a single by-name path reads both. Members are
// read in a fixed order and the first fault is returned, which makes that order decide the message
// when several are wrong. Unknown members of an object are ignored.
Result<SavedView, std::string> deserialize_saved_view_interface(const json& given) {
  // Declared out here because `value` and the pointers taken from it may refer into it until the
  // function returns.
  json as_object;
  if (given.is_array()) as_object = TRY(record_from_fields(given, kSavedViewFields, 4, "SavedView"));
  const json& value = given.is_array() ? as_object : given;
  if (!value.is_object()) return fault(json_invalid_type(value, "struct SavedView"));
  SavedView v;
  v.id = TRY(text_member(*TRY(required(value, "id"))));
  v.name = TRY(text_member(*TRY(required(value, "name"))));
  {
    const json* type = TRY(required(value, "view_type"));
    if (!type->is_string()) return fault(json_invalid_type(*type, "variant identifier"));
    const std::string t = type->get<std::string>();
    // In ViewType's numeric order, since the index is cast to the enum; "list" is found at 2,
    // ViewType::List.
    constexpr std::array<std::string_view, 4> kTypes = {"table", "cards", "list", "board"};
    size_t i = 0;
    while (i < kTypes.size() && kTypes[i] != t) ++i;
    if (i == kTypes.size()) return fault("unknown variant `" + t + "`, expected one of " + quoted_list(kTypes));
    v.view_type = static_cast<ViewType>(i);
  }
  // The tree starts again at level 0, so its top node needs a text kind even when the view itself
  // came as an array.
  v.filters = TRY(deserialize_filter_node(*TRY(required(value, "filters"))));
  // Absent and null both leave the view unsorted. Once a sort is given, key and direction are both
  // required.
  if (const json* given_sort = present(value, "sort")) {
    // Must outlive `s`, which points to it when the sort came as an array such as ["due","desc"].
    json sort_object;
    if (given_sort->is_array()) sort_object = TRY(record_from_fields(*given_sort, kViewSortFields, 2, "ViewSort"));
    const json* s = given_sort->is_array() ? &sort_object : given_sort;
    if (!s->is_object()) return fault(json_invalid_type(*s, "struct ViewSort"));
    ViewSort sort;
    sort.key = TRY(text_member(*TRY(required(*s, "key"))));
    const json* dir = TRY(required(*s, "direction"));
    if (!dir->is_string()) return fault(json_invalid_type(*dir, "variant identifier"));
    const std::string d = dir->get<std::string>();
    if (d == "asc") sort.direction = SortDirection::Asc;
    else if (d == "desc") sort.direction = SortDirection::Desc;
    else return fault("unknown variant `" + d + "`, expected `asc` or `desc`");
    v.sort = std::move(sort);
  }
  v.group_by = TRY(optional_text(value, "group_by"));
  v.lanes = TRY(text_list(value, "lanes"));
  v.columns = TRY(text_list(value, "columns"));
  v.card_size = TRY(optional_u32(value, "card_size"));
  v.image = TRY(optional_text(value, "image"));
  v.image_aspect_ratio = TRY(optional_text(value, "image_aspect_ratio"));
  v.version = TRY(optional_u32(value, "version"));
  v.write_fields = TRY(text_list(value, "write_fields"));
  v.template_ = TRY(optional_text(value, "template"));
  return v;
}

// Members are appended by hand because the library's objects would sort them. What is left out
// here reads back as the same empty value through deserialize_saved_view_interface.
std::string saved_view_interface_json(const SavedView& v) {
  std::string out = "{\"id\":";
  append_string(out, v.id);
  out += ",\"name\":";
  append_string(out, v.name);
  // Put between quotes without escaping, so view_type_text has to return text that needs none; the
  // same goes for the sort direction below.
  out += ",\"view_type\":\"" + std::string(view_type_text(v.view_type)) + "\"";
  out += ",\"filters\":";
  serialize_filter_node(out, v.filters);
  if (v.sort) {
    out += ",\"sort\":{\"key\":";
    append_string(out, v.sort->key);
    out += ",\"direction\":\"" + std::string(sort_direction_text(v.sort->direction)) + "\"}";
  }
  // The optionals are tested for presence, not content: an empty group_by is still written as "",
  // and a card_size of 0 as 0.
  if (v.group_by) {
    out += ",\"group_by\":";
    append_string(out, *v.group_by);
  }
  if (!v.lanes.empty()) {
    out += ",\"lanes\":";
    append_list(out, v.lanes);
  }
  if (!v.columns.empty()) {
    out += ",\"columns\":";
    append_list(out, v.columns);
  }
  if (v.card_size) out += ",\"card_size\":" + std::to_string(*v.card_size);
  if (v.image) {
    out += ",\"image\":";
    append_string(out, *v.image);
  }
  if (v.image_aspect_ratio) {
    out += ",\"image_aspect_ratio\":";
    append_string(out, *v.image_aspect_ratio);
  }
  if (v.version) out += ",\"version\":" + std::to_string(*v.version);
  if (!v.write_fields.empty()) {
    out += ",\"write_fields\":";
    append_list(out, v.write_fields);
  }
  if (v.template_) {
    out += ",\"template\":";
    append_string(out, *v.template_);
  }
  out.push_back('}');
  return out;
}

// Follows the same rules on what to leave out as saved_view_interface_json, so a new field has to
// be added to both and to the reader. Texts are stored with their bytes unchanged; the replacement
// of invalid UTF-8 done by append_string doesn't happen here.
json saved_view_value(const SavedView& v) {
  json o = json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["view_type"] = std::string(view_type_text(v.view_type));
  o["filters"] = filter_node_value(v.filters);
  // The library turns a braced list of pairs that each begin with a text into an object, so this
  // is {"direction":…,"key":…} and not an array of arrays.
  if (v.sort) o["sort"] = json{{"key", v.sort->key}, {"direction", std::string(sort_direction_text(v.sort->direction))}};
  if (v.group_by) o["group_by"] = *v.group_by;
  if (!v.lanes.empty()) o["lanes"] = v.lanes;
  if (!v.columns.empty()) o["columns"] = v.columns;
  if (v.card_size) o["card_size"] = *v.card_size;
  if (v.image) o["image"] = *v.image;
  if (v.image_aspect_ratio) o["image_aspect_ratio"] = *v.image_aspect_ratio;
  if (v.version) o["version"] = *v.version;
  if (!v.write_fields.empty()) o["write_fields"] = v.write_fields;
  if (v.template_) o["template"] = *v.template_;
  return o;
}

}  // namespace zuvo
