// JSON decoders of index records and writers of query answers.
#include "core/plugins/vault_indices/indices_json.h"

#include <limits>

#include "protocol/result.h"

namespace zuvo::vault_indices {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

ArgumentError fail(std::string message) { return {std::move(message)}; }

// Field access for one record in object or array form.
class Fields {
 public:
  static Decoded<Fields> open(const json& v, const char* record, std::size_t count, bool may_stop_early) {
    if (v.is_object()) return Fields(&v, false);
    if (v.is_array()) {
      if (v.size() > count || (!may_stop_early && v.size() < count))
        return std::unexpected(fail(std::string("invalid length ") + std::to_string(v.size()) + ", expected " +
                                    record + " with " + std::to_string(count) + " elements"));
      return Fields(&v, true);
    }
    return std::unexpected(fail(std::string("invalid type: expected ") + record));
  }
  const json* get(std::size_t index, const char* key) const {
    if (array_) return index < v_->size() ? &(*v_)[index] : nullptr;
    const auto it = v_->find(key);
    return it == v_->end() ? nullptr : &*it;
  }

 private:
  Fields(const json* v, bool array) : v_(v), array_(array) {}
  const json* v_;
  bool array_;
};

ArgumentError missing(const char* key) { return fail(std::string("missing field `") + key + "`"); }
ArgumentError wrong(const char* key, const char* expected) {
  return fail(std::string("invalid type for `") + key + "`: expected " + expected);
}

Decoded<std::string> text(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
  return v->get<std::string>();
}

Decoded<std::optional<std::string>> optional_text(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong(key, "a string or null"));
  return std::optional<std::string>{v->get<std::string>()};
}

Decoded<bool> boolean(const Fields& f, std::size_t i, const char* key, std::optional<bool> fallback) {
  const json* v = f.get(i, key);
  if (!v) {
    if (fallback) return *fallback;
    return std::unexpected(missing(key));
  }
  if (!v->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
  return v->get<bool>();
}

template <typename U>
Decoded<U> unsigned_int(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  if (!v) return std::unexpected(missing(key));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<U>::max())
    return static_cast<U>(v->get<std::uint64_t>());
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(v->get<std::int64_t>()) <= std::numeric_limits<U>::max())
    return static_cast<U>(v->get<std::int64_t>());
  return std::unexpected(wrong(key, "an integer in range"));
}

Decoded<std::optional<std::int64_t>> optional_i64(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(wrong(key, "a signed 64-bit integer"));
    return std::optional<std::int64_t>{static_cast<std::int64_t>(v->get<std::uint64_t>())};
  }
  if (v->is_number_integer()) return std::optional<std::int64_t>{v->get<std::int64_t>()};
  return std::unexpected(wrong(key, "a signed 64-bit integer"));
}

template <typename T, typename F>
Decoded<std::vector<T>> list(const json& v, const char* key, F decode) {
  if (!v.is_array()) return std::unexpected(wrong(key, "an array"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto decoded = decode(element);
    if (!decoded) return std::unexpected(fail(std::string("`") + key + "`: " + decoded.error().message));
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

Decoded<TagEntry> decode_tag_entry(const json& v) {
  const auto f = TRY(Fields::open(v, "TagEntry", 2, false));
  TagEntry t;
  t.folded = TRY(text(f, 0, "folded"));
  t.display = TRY(text(f, 1, "display"));
  return t;
}

Decoded<WikilinkEdge> decode_wikilink_edge(const json& v) {
  const auto f = TRY(Fields::open(v, "WikilinkEdge", 9, false));
  WikilinkEdge e;
  e.target = TRY(text(f, 0, "target"));
  e.targetKind = TRY(text(f, 1, "targetKind"));
  e.titleKey = TRY(text(f, 2, "titleKey"));
  e.anchor = TRY(optional_text(f, 3, "anchor"));
  e.blockId = TRY(optional_text(f, 4, "blockId"));
  e.alias = TRY(optional_text(f, 5, "alias"));
  e.embed = TRY(boolean(f, 6, "embed", std::nullopt));
  e.byteStart = TRY(unsigned_int<std::uint32_t>(f, 7, "byteStart"));
  e.byteEnd = TRY(unsigned_int<std::uint32_t>(f, 8, "byteEnd"));
  return e;
}

Decoded<PropertyScalar> decode_property_scalar(const json& v) {
  const auto f = TRY(Fields::open(v, "PropertyScalar", 2, false));
  PropertyScalar s;
  s.type = TRY(text(f, 0, "type"));
  s.value = TRY(text(f, 1, "value"));
  return s;
}

Decoded<PropertyEntry> decode_property_entry(const json& v) {
  const auto f = TRY(Fields::open(v, "PropertyEntry", 4, false));
  PropertyEntry p;
  p.key = TRY(text(f, 0, "key"));
  p.type = TRY(text(f, 1, "type"));
  p.value = TRY(optional_text(f, 2, "value"));
  const json* elements = f.get(3, "elements");
  if (elements && !elements->is_null())
    p.elements = TRY(list<PropertyScalar>(*elements, "elements", decode_property_scalar));
  return p;
}

Decoded<TaskRecord> decode_task_record(const json& v) {
  const auto f = TRY(Fields::open(v, "TaskRecord", 9, false));
  TaskRecord t;
  t.lineIndex = TRY(unsigned_int<std::uint32_t>(f, 0, "lineIndex"));
  t.rawLine = TRY(text(f, 1, "rawLine"));
  t.completed = TRY(boolean(f, 2, "completed", std::nullopt));
  t.oversized = TRY(boolean(f, 3, "oversized", false));
  t.due = TRY(optional_text(f, 4, "due"));
  t.repeat = TRY(optional_text(f, 5, "repeat"));
  t.done = TRY(optional_text(f, 6, "done"));
  t.priority = TRY(optional_text(f, 7, "priority"));
  t.remind = TRY(optional_text(f, 8, "remind"));
  return t;
}

Decoded<HeadingEntry> decode_heading_entry(const json& v) {
  const auto f = TRY(Fields::open(v, "HeadingEntry", 2, false));
  HeadingEntry h;
  h.text = TRY(text(f, 0, "text"));
  h.level = TRY(unsigned_int<std::uint8_t>(f, 1, "level"));
  return h;
}

Decoded<BlockAnchor> decode_block_anchor(const json& v) {
  const auto f = TRY(Fields::open(v, "BlockAnchor", 2, false));
  BlockAnchor b;
  b.blockId = TRY(text(f, 0, "blockId"));
  b.preview = TRY(text(f, 1, "preview"));
  return b;
}

Decoded<NoteDisplayFlags> decode_display_flags(const json& v) {
  const auto f = TRY(Fields::open(v, "NoteDisplayFlags", 10, true));
  NoteDisplayFlags d;
  d.trashed = TRY(optional_text(f, 0, "trashed"));
  d.deleted = TRY(optional_text(f, 1, "deleted"));
  d.archived = TRY(optional_text(f, 2, "archived"));
  d.folderIndex = TRY(boolean(f, 3, "folderIndex", false));
  d.conflict = TRY(boolean(f, 4, "conflict", false));
  d.conflictOf = TRY(optional_text(f, 5, "conflictOf"));
  d.hasSource = TRY(boolean(f, 6, "hasSource", false));
  d.kind = TRY(optional_text(f, 7, "kind"));
  d.done = TRY(optional_text(f, 8, "done"));
  d.updated = TRY(optional_i64(f, 9, "updated"));
  return d;
}

namespace {

const json* arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

ArgumentError bad_arg(const char* key, const std::string& why) {
  return fail(std::string("invalid args `") + key + "`: " + why);
}

Decoded<std::optional<std::string>> optional_text_arg(const json& args, const char* key) {
  const json* v = arg(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(bad_arg(key, "expected a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

template <typename T, typename F>
Decoded<std::vector<T>> list_arg(const json& args, const char* key, bool required, F decode) {
  const json* v = arg(args, key);
  if (!v || v->is_null()) {
    if (required) return std::unexpected(bad_arg(key, "missing required key"));
    return std::vector<T>{};
  }
  auto decoded = list<T>(*v, key, decode);
  if (!decoded) return std::unexpected(bad_arg(key, decoded.error().message));
  return decoded;
}

Decoded<bool> bool_arg(const json& args, const char* key) {
  const json* v = arg(args, key);
  if (!v || v->is_null()) return std::unexpected(bad_arg(key, "missing required key"));
  if (!v->is_boolean()) return std::unexpected(bad_arg(key, "expected a boolean"));
  return v->get<bool>();
}

Decoded<std::string> text_arg(const json& args, const char* key) {
  const json* v = arg(args, key);
  if (!v || v->is_null()) return std::unexpected(bad_arg(key, "missing required key"));
  if (!v->is_string()) return std::unexpected(bad_arg(key, "expected a string"));
  return v->get<std::string>();
}

}  // namespace

Decoded<ApplyArguments> decode_apply_arguments(const json& args) {
  ApplyArguments a;
  auto& e = a.entry;
  a.note_id = TRY(text_arg(args, "noteId"));
  e.title = TRY(optional_text_arg(args, "title"));
  e.folder = TRY(optional_text_arg(args, "folder"));
  e.titleKey = TRY(optional_text_arg(args, "titleKey"));
  e.wikilinks = TRY(list_arg<WikilinkEdge>(args, "wikilinks", true, decode_wikilink_edge));
  e.tags = TRY(list_arg<TagEntry>(args, "tags", true, decode_tag_entry));
  e.properties = TRY(list_arg<PropertyEntry>(args, "properties", true, decode_property_entry));
  e.blockAnchors = TRY(list_arg<BlockAnchor>(args, "blockAnchors", false, decode_block_anchor));
  e.tasks = TRY(list_arg<TaskRecord>(args, "tasks", false, decode_task_record));
  e.headings = TRY(list_arg<HeadingEntry>(args, "headings", false, decode_heading_entry));
  e.live = TRY(bool_arg(args, "live"));
  std::optional<NoteDisplayFlags> flags;
  if (const json* v = arg(args, "flags"); v && !v->is_null()) {
    auto decoded = decode_display_flags(*v);
    if (!decoded) return std::unexpected(bad_arg("flags", decoded.error().message));
    flags = std::move(*decoded);
  }
  apply_display_flags(e, flags);
  e.grantable = TRY(bool_arg(args, "grantable"));
  e.template_ = TRY(bool_arg(args, "template"));
  return a;
}

std::expected<void, CommandError> vault_indices_apply(VaultIndicesState& state, bool unlocked,
                                                      const json& args) {
  auto decoded = decode_apply_arguments(args);
  if (!decoded) return std::unexpected(CommandError{decoded.error()});
  if (!unlocked) {
    wipe_note_indices(decoded->entry);
    return std::unexpected(CommandError{VaultIndicesError{VaultIndicesErrorKind::SlotNotUnlocked}});
  }
  apply_note_indices(state, decoded->note_id, std::move(decoded->entry));
  return {};
}

std::expected<void, CommandError> vault_indices_remove(VaultIndicesState& state, bool unlocked,
                                                       const json& args) {
  auto note = text_arg(args, "noteId");
  if (!note) return std::unexpected(CommandError{note.error()});
  if (!unlocked) return std::unexpected(CommandError{VaultIndicesError{VaultIndicesErrorKind::SlotNotUnlocked}});
  remove_note_indices(state, *note);
  return {};
}

// --- Writers --------------------------------------------------------------------

namespace {

ordered opt(const std::optional<std::string>& s) { return s ? ordered(*s) : ordered(nullptr); }

ordered edge_json(const WikilinkEdge& e) {
  ordered o = ordered::object();
  o["target"] = e.target;
  o["targetKind"] = e.targetKind;
  o["titleKey"] = e.titleKey;
  o["anchor"] = opt(e.anchor);
  o["blockId"] = opt(e.blockId);
  o["alias"] = opt(e.alias);
  o["embed"] = e.embed;
  o["byteStart"] = e.byteStart;
  o["byteEnd"] = e.byteEnd;
  return o;
}

ordered tag_json(const TagEntry& t) {
  ordered o = ordered::object();
  o["folded"] = t.folded;
  o["display"] = t.display;
  return o;
}

ordered property_json(const PropertyEntry& p) {
  ordered o = ordered::object();
  o["key"] = p.key;
  o["type"] = p.type;
  o["value"] = opt(p.value);
  if (p.elements) {
    ordered list = ordered::array();
    for (const auto& s : *p.elements) {
      ordered e = ordered::object();
      e["type"] = s.type;
      e["value"] = s.value;
      list.push_back(std::move(e));
    }
    o["elements"] = std::move(list);
  } else {
    o["elements"] = nullptr;
  }
  return o;
}

std::string dump(const ordered& v) { return v.dump(-1, ' ', false, ordered::error_handler_t::replace); }

template <typename T, typename F>
std::string write_array(const std::vector<T>& rows, F to_json) {
  ordered a = ordered::array();
  for (const auto& r : rows) a.push_back(to_json(r));
  return dump(a);
}

}  // namespace

std::string error_record(const VaultIndicesError& error) {
  static constexpr const char* kNames[] = {"SlotNotUnlocked",          "InvalidVaultMeta",
                                           "CalendarWindowUnreadable", "CalendarWindowTooWide",
                                           "CalendarZoneUnreadable",   "PersistIo"};
  ordered o = ordered::object();
  o["kind"] = kNames[static_cast<std::size_t>(error.kind)];
  if (error.kind == VaultIndicesErrorKind::CalendarWindowTooWide) o["detail"] = {{"max_days", error.max_days}};
  return dump(o);
}

std::string write_note_summaries(const std::vector<NoteIndexSummary>& rows) {
  return write_array(rows, [](const NoteIndexSummary& s) {
    ordered o = ordered::object();
    o["noteId"] = s.noteId;
    o["title"] = opt(s.title);
    o["folder"] = opt(s.folder);
    o["live"] = s.live;
    o["trashed"] = opt(s.trashed);
    o["deleted"] = opt(s.deleted);
    o["archived"] = opt(s.archived);
    o["template"] = s.template_;
    o["folderIndex"] = s.folderIndex;
    o["conflict"] = s.conflict;
    o["conflictOf"] = opt(s.conflictOf);
    o["hasSource"] = s.hasSource;
    o["kind"] = opt(s.kind);
    o["done"] = opt(s.done);
    o["updated"] = s.updated ? ordered(*s.updated) : ordered(nullptr);
    ordered tags = ordered::array();
    for (const auto& t : s.tags) tags.push_back(tag_json(t));
    o["tags"] = std::move(tags);
    return o;
  });
}

std::string write_tasks(const std::vector<IndexedTask>& rows) {
  return write_array(rows, [](const IndexedTask& r) {
    ordered o = ordered::object();
    o["noteId"] = r.noteId;
    o["noteTitle"] = opt(r.noteTitle);
    o["noteFolder"] = opt(r.noteFolder);
    o["lineIndex"] = r.task.lineIndex;
    o["rawLine"] = r.task.rawLine;
    o["completed"] = r.task.completed;
    o["oversized"] = r.task.oversized;
    o["due"] = opt(r.task.due);
    o["repeat"] = opt(r.task.repeat);
    o["done"] = opt(r.task.done);
    o["priority"] = opt(r.task.priority);
    o["remind"] = opt(r.task.remind);
    return o;
  });
}

std::string write_headings(const std::vector<IndexedHeading>& rows) {
  return write_array(rows, [](const IndexedHeading& h) {
    ordered o = ordered::object();
    o["noteId"] = h.noteId;
    o["text"] = h.text;
    o["level"] = h.level;
    return o;
  });
}

std::string write_block_anchors(const std::vector<IndexedBlockAnchor>& rows) {
  return write_array(rows, [](const IndexedBlockAnchor& b) {
    ordered o = ordered::object();
    o["noteId"] = b.noteId;
    o["noteTitle"] = opt(b.noteTitle);
    o["noteFolder"] = opt(b.noteFolder);
    o["blockId"] = b.blockId;
    o["preview"] = b.preview;
    return o;
  });
}

std::string write_edges(const std::vector<WikilinkEdge>& edges) { return write_array(edges, edge_json); }

std::string write_edge_pairs(const std::vector<EdgePair>& pairs) {
  return write_array(pairs, [](const EdgePair& p) {
    ordered edges = ordered::array();
    for (const auto& e : p.second) edges.push_back(edge_json(e));
    return ordered::array({p.first, std::move(edges)});
  });
}

std::string write_backlinks(const std::vector<BacklinkCandidate>& rows) {
  return write_array(rows, [](const BacklinkCandidate& b) {
    ordered o = ordered::object();
    o["source"] = b.source;
    o["edge"] = edge_json(b.edge);
    return o;
  });
}

std::string write_tag_tree(const std::vector<TagTreeNode>& nodes) {
  return write_array(nodes, [](const TagTreeNode& n) {
    ordered o = ordered::object();
    o["key"] = n.key;
    o["display"] = n.display;
    o["depth"] = n.depth;
    o["directCount"] = n.directCount;
    o["subtreeCount"] = n.subtreeCount;
    return o;
  });
}

std::string write_property_pairs(const std::vector<PropertyPair>& pairs) {
  return write_array(pairs, [](const PropertyPair& p) { return ordered::array({p.first, property_json(p.second)}); });
}

std::string write_texts(const std::vector<std::string>& texts) {
  return write_array(texts, [](const std::string& s) { return ordered(s); });
}

}  // namespace zuvo::vault_indices
