// Saved views and filter trees: records, canonical JSON and readers.
#include "protocol/saved_view.h"

#include <algorithm>
#include <vector>

#include "protocol/result.h"

namespace zuvo {
namespace {

// Reads saved views and their filter trees from JSON and writes them back in one canonical form.
// parse_saved_views splits the top-level array with parse_json_document, then
// deserialize_saved_view reads each element and read_filter_node its filter tree. A view whose
// filter uses an unknown kind or operator is kept as raw text; any other error fails the whole
// list. write_saved_views_canonical_json merges both sorts of view into one array ordered by id.
// Writers emit keys in byte order by the sequence of their calls, so that sequence is part of the
// format.
constexpr std::string_view kPropertyOpTexts[] = {"==", "!=", ">", "<", ">=", "<=", "contains"};
// Indexed by the numeric value of ViewType in both directions, so the order must match the
// enumerators.
constexpr std::string_view kViewTypeTexts[] = {"table", "cards", "list", "board"};

std::unexpected<EmbeddedReadError> err(EmbeddedReadError e) { return std::unexpected(e); }

// Text is normalised here, on writing; the readers keep it as it came.
void write_nfc_string(JsonBuffer& out, std::string_view text) {
  write_canonical_json_string(out, normalize_nfc(text));
}

// Emits members in the order called, with "," between and the key token.
class ObjectWriter {
 public:
  // Opens the object at once. There is no destructor to end it, so each writer needs its own
  // close().
  explicit ObjectWriter(JsonBuffer& out) : out_(out) { out_.push_back('{'); }
  // Returns the buffer so that the value can be written in the same expression, which must happen
  // before the next key. The key is not escaped.
  JsonBuffer& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
    return out_;
  }
  void close() { out_.push_back('}'); }

 private:
  JsonBuffer& out_;
  bool first_ = true;
};

// Integer that is not negative (minus zero counts as 0) and below 2^32.
EmbeddedResult<uint32_t> read_u32_value(const StrictJsonValue& v) {
  if (!v.is_number()) return err(EmbeddedReadError::WrongType);
  const auto& n = v.as_number();
  // Minus zero passes this test and is returned as 0.
  if (n.negative && n.magnitude != 0) return err(EmbeddedReadError::WrongType);
  // 4294967295 is accepted; 4294967296 is WrongType, not cut down to 0.
  if (n.magnitude > UINT32_MAX) return err(EmbeddedReadError::WrongType);
  return static_cast<uint32_t>(n.magnitude);
}

// One element that is not text fails the whole array.
EmbeddedResult<std::vector<std::string>> read_text_array(const StrictJsonValue& v) {
  if (!v.is_array()) return err(EmbeddedReadError::WrongType);
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    if (!e.is_text()) return err(EmbeddedReadError::WrongType);
    out.push_back(e.as_text());
  }
  return out;
}

// An absent member is a success with an empty optional; a member that is present but not text is
// an error.
EmbeddedResult<std::optional<std::string>> read_optional_text(const StrictJsonValue::Object& m,
                                                              std::string_view key) {
  const StrictJsonValue* v = find_member(m, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_text()) return err(EmbeddedReadError::WrongType);
  return std::optional<std::string>(v->as_text());
}

void skip_ws(std::string_view text, size_t& pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
    ++pos;
}

}  // namespace

// Absent and wrongly typed members give different errors; an empty string is accepted.
EmbeddedResult<std::string> read_string_member(const StrictJsonValue::Object& members, std::string_view key) {
  const StrictJsonValue* v = find_member(members, key);
  if (v == nullptr) return err(EmbeddedReadError::MissingField);
  if (!v->is_text()) return err(EmbeddedReadError::WrongType);
  return v->as_text();
}

// Indexes the table unchecked, so op must be one of the declared enumerators.
std::string_view property_op_text(PropertyOp op) { return kPropertyOpTexts[static_cast<size_t>(op)]; }

// The position in the table becomes the enumerator. UnknownValue is the error that lets
// parse_saved_views keep the view as raw text.
EmbeddedResult<PropertyOp> parse_property_op(std::string_view text) {
  for (size_t i = 0; i < std::size(kPropertyOpTexts); ++i) {
    if (kPropertyOpTexts[i] == text) return static_cast<PropertyOp>(i);
  }
  return err(EmbeddedReadError::UnknownValue);
}

// Recurses with read_filter_node, each level adding one to the depth. The first child that fails
// ends the read with its error; an empty array is accepted.
EmbeddedResult<std::vector<FilterNode>> read_filter_children(const StrictJsonValue::Object& members,
                                                             uint32_t depth) {
  const StrictJsonValue* children = find_member(members, "children");
  if (children == nullptr) return err(EmbeddedReadError::MissingField);
  if (!children->is_array()) return err(EmbeddedReadError::WrongType);
  std::vector<FilterNode> out;
  out.reserve(children->as_array().size());
  for (const auto& c : children->as_array()) out.push_back(TRY(read_filter_node(c, depth + 1)));
  return out;
}

EmbeddedResult<FilterNode> read_filter_node(const StrictJsonValue& value, uint32_t depth) {
  // The root has depth 0, so a node exactly kMaxFilterDepth levels below it still passes. This
  // bounds the recursion on nested input.
  if (depth > kMaxFilterDepth) return err(EmbeddedReadError::Malformed);
  if (!value.is_object()) return err(EmbeddedReadError::WrongType);
  const auto& m = value.as_object();
  const StrictJsonValue* kind_value = find_member(m, "kind");
  if (kind_value == nullptr) return err(EmbeddedReadError::MissingField);
  if (!kind_value->is_text()) return err(EmbeddedReadError::WrongType);
  const std::string& kind = kind_value->as_text();
  if (kind == "and") return FilterNode::and_of(TRY(read_filter_children(m, depth)));
  if (kind == "or") return FilterNode::or_of(TRY(read_filter_children(m, depth)));
  if (kind == "not") {
    const StrictJsonValue* child = find_member(m, "child");
    if (child == nullptr) return err(EmbeddedReadError::MissingField);
    return FilterNode::not_of(TRY(read_filter_node(*child, depth + 1)));
  }
  if (kind == "hasTag") return FilterNode::has_tag(TRY(read_string_member(m, "tag")));
  if (kind == "inFolder") return FilterNode::in_folder(TRY(read_string_member(m, "path")));
  if (kind == "search") return FilterNode::search(TRY(read_string_member(m, "query")));
  if (kind == "property") {
    std::string key = TRY(read_string_member(m, "key"));
    const StrictJsonValue* op_value = find_member(m, "op");
    if (op_value == nullptr) return err(EmbeddedReadError::MissingField);
    if (!op_value->is_text()) return err(EmbeddedReadError::WrongType);
    // An unknown operator returns here, before the value member is looked at, so it is
    // UnknownValue even when that value is missing.
    const PropertyOp op = TRY(parse_property_op(op_value->as_text()));
    std::string val = TRY(read_string_member(m, "value"));
    return FilterNode::property(std::move(key), op, std::move(val));
  }
  // Extra members are not looked at, here or in the other kinds.
  if (kind == "all") return FilterNode::all();
  // UnknownValue rather than Malformed: the caller keeps such a view instead of failing the list.
  return err(EmbeddedReadError::UnknownValue);
}

namespace {

// One leaf node, whole.
void write_filter_leaf(JsonBuffer& out, const FilterNode& node) {
  // In each branch the calls follow the byte order of the keys.
  ObjectWriter w(out);
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, FilterNode::HasTag>) {
          w.key("kind").append("\"hasTag\"");
          write_nfc_string(w.key("tag"), n.tag);
        } else if constexpr (std::is_same_v<T, FilterNode::InFolder>) {
          w.key("kind").append("\"inFolder\"");
          write_nfc_string(w.key("path"), n.path);
        } else if constexpr (std::is_same_v<T, FilterNode::Search>) {
          w.key("kind").append("\"search\"");
          write_nfc_string(w.key("query"), n.query);
        } else if constexpr (std::is_same_v<T, FilterNode::Property>) {
          // Written before kind, unlike in the other leaves, because "key" sorts before "kind".
          write_nfc_string(w.key("key"), n.key);
          w.key("kind").append("\"property\"");
          write_canonical_json_string(w.key("op"), property_op_text(n.op));
          write_nfc_string(w.key("value"), n.value);
        } else {
          // Takes whatever the branches above do not name. The caller handles And, Or and Not
          // itself; a new leaf type without its own branch would be written as "all".
          w.key("kind").append("\"all\"");
        }
      },
      node.node);
  w.close();
}

}  // namespace

// Walks with its own stack rather than recursion, so a tree of any depth is
// written without running out of stack; the output is the same.
void write_saved_view_filter_json(JsonBuffer& out, const FilterNode& root) {
  // Each node stays on the stack until its children are written and is looked at again after each
  // one. An And holding a single All gives {"children":[{"kind":"all"}],"kind":"and"}.
  struct Frame {
    const FilterNode* node;
    size_t next = 0;  // children written so far (1 after a Not's child)
  };
  std::vector<Frame> stack{{&root}};
  while (!stack.empty()) {
    // The reference points into the vector, and a push may move its storage. So f is updated
    // before or while the child is picked, and each push is followed at once by continue.
    Frame& f = stack.back();
    const FilterNode& node = *f.node;
    const std::vector<FilterNode>* children = nullptr;
    std::string_view kind;
    if (const auto* a = std::get_if<FilterNode::And>(&node.node)) children = &a->children, kind = "\"and\"";
    if (const auto* o = std::get_if<FilterNode::Or>(&node.node)) children = &o->children, kind = "\"or\"";
    if (children) {
      // True only on the first visit. With no children the node is opened and closed in that same
      // visit, giving an empty array.
      if (f.next == 0) out.append("{\"children\":[");
      if (f.next < children->size()) {
        if (f.next != 0) out.push_back(',');
        // The count moves on before the push, so the next visit finds the following child.
        const FilterNode* child = &(*children)[f.next++];
        stack.push_back({child});
        continue;
      }
      out.append("],\"kind\":");
      out.append(kind);
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    if (const auto* n = std::get_if<FilterNode::Not>(&node.node)) {
      // First visit: open the object and push the child. The second visit finds next at 1 and
      // writes the end.
      if (f.next == 0) {
        out.append("{\"child\":");
        f.next = 1;
        stack.push_back({&*n->child});
        continue;
      }
      out.append(",\"kind\":\"not\"}");
      stack.pop_back();
      continue;
    }
    write_filter_leaf(out, node);
    stack.pop_back();
  }
}

std::string_view view_type_text(ViewType type) { return kViewTypeTexts[static_cast<size_t>(type)]; }

std::string_view sort_direction_text(SortDirection direction) {
  return direction == SortDirection::Asc ? "asc" : "desc";
}

// Optional members that are unset and lists that are empty are left out, so an empty list and an
// absent one give the same text. A new member must go at its place in byte order, as version comes
// before view_type.
void write_saved_view_json(JsonBuffer& out, const SavedView& v) {
  ObjectWriter w(out);
  if (v.card_size) write_json_u64(w.key("card_size"), *v.card_size);
  if (!v.columns.empty()) write_string_list_canonical_json(w.key("columns"), v.columns);
  write_saved_view_filter_json(w.key("filters"), v.filters);
  if (v.group_by) write_nfc_string(w.key("group_by"), *v.group_by);
  write_nfc_string(w.key("id"), v.id);
  if (v.image) write_nfc_string(w.key("image"), *v.image);
  if (v.image_aspect_ratio) write_nfc_string(w.key("image_aspect_ratio"), *v.image_aspect_ratio);
  if (!v.lanes.empty()) write_string_list_canonical_json(w.key("lanes"), v.lanes);
  write_nfc_string(w.key("name"), v.name);
  if (v.sort) {
    // Writes into the same buffer as the outer object, so it must be closed before the next outer
    // key.
    ObjectWriter s(w.key("sort"));
    write_canonical_json_string(s.key("direction"), sort_direction_text(v.sort->direction));
    write_nfc_string(s.key("key"), v.sort->key);
    s.close();
  }
  if (v.template_) write_nfc_string(w.key("template"), *v.template_);
  if (v.version) write_json_u64(w.key("version"), *v.version);
  write_canonical_json_string(w.key("view_type"), view_type_text(v.view_type));
  if (!v.write_fields.empty()) write_string_list_canonical_json(w.key("write_fields"), v.write_fields);
  w.close();
}

JsonBuffer saved_view_canonical_json(const SavedView& view) {
  JsonBuffer out;
  out.reserve(128);
  write_saved_view_json(out, view);
  return out;
}

// The first failure decides the error, and parse_saved_views acts on its kind, so the order of the
// reads matters. Absent optional members keep their defaults; view_type, id, name and filters are
// required.
EmbeddedResult<SavedView> deserialize_saved_view(const StrictJsonValue& value) {
  if (!value.is_object()) return err(EmbeddedReadError::WrongType);
  const auto& m = value.as_object();
  SavedView v;

  const StrictJsonValue* type = find_member(m, "view_type");
  if (type == nullptr) return err(EmbeddedReadError::MissingField);
  if (!type->is_text()) return err(EmbeddedReadError::WrongType);
  {
    size_t i = 0;
    while (i < std::size(kViewTypeTexts) && kViewTypeTexts[i] != type->as_text()) ++i;
    // Unrepresentable, not UnknownValue: a view type outside the table fails the whole list in
    // parse_saved_views.
    if (i == std::size(kViewTypeTexts)) return err(EmbeddedReadError::Unrepresentable);
    v.view_type = static_cast<ViewType>(i);
  }
  if (const auto* c = find_member(m, "card_size")) v.card_size = TRY(read_u32_value(*c));
  if (const auto* c = find_member(m, "version")) v.version = TRY(read_u32_value(*c));
  if (const auto* c = find_member(m, "columns")) v.columns = TRY(read_text_array(*c));
  if (const auto* c = find_member(m, "write_fields")) v.write_fields = TRY(read_text_array(*c));
  if (const auto* c = find_member(m, "lanes")) v.lanes = TRY(read_text_array(*c));
  if (const auto* s = find_member(m, "sort")) {
    if (!s->is_object()) return err(EmbeddedReadError::WrongType);
    const StrictJsonValue* dir = find_member(s->as_object(), "direction");
    if (dir == nullptr) return err(EmbeddedReadError::MissingField);
    if (!dir->is_text()) return err(EmbeddedReadError::WrongType);
    ViewSort sort;
    if (dir->as_text() == "asc") {
      sort.direction = SortDirection::Asc;
    } else if (dir->as_text() == "desc") {
      sort.direction = SortDirection::Desc;
    } else {
      return err(EmbeddedReadError::Unrepresentable);
    }
    sort.key = TRY(read_string_member(s->as_object(), "key"));
    v.sort = std::move(sort);
  }
  v.id = TRY(read_string_member(m, "id"));
  v.name = TRY(read_string_member(m, "name"));
  const StrictJsonValue* filters = find_member(m, "filters");
  if (filters == nullptr) return err(EmbeddedReadError::MissingField);
  // Id and name are read before this, so a view with an unknown filter kind has already shown both
  // to be text. The optional texts below are not checked for such a view.
  v.filters = TRY(read_filter_node(*filters, 0));
  v.group_by = TRY(read_optional_text(m, "group_by"));
  v.image = TRY(read_optional_text(m, "image"));
  v.image_aspect_ratio = TRY(read_optional_text(m, "image_aspect_ratio"));
  v.template_ = TRY(read_optional_text(m, "template"));
  return v;
}

// Walks the outer array by hand to record the byte range of each element, leaving the elements
// themselves to the strict reader. Text after the closing bracket is not examined; consumed tells
// the caller where it starts.
EmbeddedResult<JsonDocument> parse_json_document(std::string_view text, uint32_t max_depth) {
  StrictJsonReader r{text};
  r.max_depth = max_depth;
  skip_ws(text, r.pos);
  if (r.pos >= text.size() || text[r.pos] != '[') {
    // Parses the value only to choose the error: a complete object is WrongType, a broken one
    // Malformed.
    if (!parse_strict_json_value(r)) return err(EmbeddedReadError::Malformed);
    return err(EmbeddedReadError::WrongType);
  }
  ++r.pos;
  // The opening bracket was taken by hand, so the reader has to be told that it is already one
  // level deep.
  r.depth = 1;
  if (r.depth > r.max_depth) return err(EmbeddedReadError::Malformed);
  JsonDocument doc;
  skip_ws(text, r.pos);
  // The loop below expects a value first, so the empty array is handled here.
  if (r.pos < text.size() && text[r.pos] == ']') {
    doc.consumed = r.pos + 1;
    return doc;
  }
  for (;;) {
    skip_ws(text, r.pos);
    const size_t begin = r.pos;
    auto value = parse_strict_json_value(r);
    if (!value) return err(EmbeddedReadError::Malformed);
    // The range leaves out the white space around the value. In "[ 1, 2]" the elements cover 2 to
    // 3 and 5 to 6, and consumed ends at 7.
    doc.elements.push_back({std::move(*value), begin, r.pos});
    skip_ws(text, r.pos);
    if (r.pos >= text.size()) return err(EmbeddedReadError::Malformed);
    const char c = text[r.pos++];
    // A value must follow, so "[1,]" is malformed.
    if (c == ',') continue;
    if (c == ']') break;
    return err(EmbeddedReadError::Malformed);
  }
  doc.consumed = r.pos;
  return doc;
}

EmbeddedResult<Parsed<SavedViewList>> parse_saved_views(std::string_view text) {
  JsonDocument doc = TRY(parse_json_document(text, 64));
  Parsed<SavedViewList> out;
  out.value.views.reserve(doc.elements.size());
  for (const auto& e : doc.elements) {
    auto view = deserialize_saved_view(e.value);
    if (view) {
      out.value.views.push_back(std::move(*view));
      continue;
    }
    // Only this error marks a view as unknown; any other one ends the read, and the views already
    // collected are dropped.
    if (view.error() != EmbeddedReadError::UnknownValue) return err(view.error());
    UnknownSavedView unknown;
    if (e.value.is_object()) {
      const StrictJsonValue* id = find_member(e.value.as_object(), "id");
      if (id != nullptr && id->is_text()) unknown.id = id->as_text();
    }
    // Copied byte for byte, inner white space included, so that write_saved_views_canonical_json
    // can put it back unchanged. The copy does not depend on the input staying alive.
    unknown.raw_text = std::string(text.substr(e.begin, e.end - e.begin));
    out.value.unknown_views.push_back(std::move(unknown));
  }
  out.consumed = doc.consumed;
  return out;
}

void write_saved_views_canonical_json(JsonBuffer& out, const std::vector<SavedView>& views,
                                      const std::vector<UnknownSavedView>& unknown_views) {
  // Sorted by the NFC id, the id that is written and read back, so a second
  // write gives the same order.
  struct Entry {
    std::string id;
    // 0 for a known view, 1 for an unknown one; it selects the vector that index refers to and
    // breaks ties between equal ids.
    int marker;
    size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(views.size() + unknown_views.size());
  for (size_t i = 0; i < views.size(); ++i) entries.push_back({normalize_nfc(views[i].id), 0, i});
  for (size_t i = 0; i < unknown_views.size(); ++i)
    entries.push_back({normalize_nfc(unknown_views[i].id), 1, i});
  // Entries with the same id and marker keep their input order, which the stable sort guarantees.
  // With equal ids, a known view comes before an unknown one.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.id != b.id) return json_byte_less(a.id, b.id);
    return a.marker < b.marker;
  });
  JsonBuffer buf;
  buf.reserve(std::max<size_t>(128, 128 * entries.size()));
  buf.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) buf.push_back(',');
    if (entries[i].marker == 0) {
      write_saved_view_json(buf, views[entries[i].index]);
    } else {
      // Goes out as stored, neither normalised nor reordered, so raw_text must itself be one
      // complete JSON value.
      buf.append(unknown_views[entries[i].index].raw_text);
    }
  }
  buf.push_back(']');
  // The array is built apart and added after what out already holds.
  out.append(buf);
}

}  // namespace zuvo
