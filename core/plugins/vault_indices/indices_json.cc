// JSON decoders of index records and writers of query answers.
#include "core/plugins/vault_indices/indices_json.h"

#include <limits>
#include <tuple>
#include <type_traits>

#include "core/plugins/notes/frontmatter.h"
#include "protocol/result.h"

namespace zuvo::vault_indices {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Turns JSON into index records, and query rows back into JSON text, from one field table per
// record type. decode_record walks a table through the read_field overloads and record_json walks
// it through json_value, so most records are read and written by the same list of keys. Fields
// hides whether a record came as an object or an array. decode_apply_arguments builds a whole
// entry from these decoders, and vault_indices_apply then stores it or removes the note. Decoding
// stops at the first failure with a message; the writers all end in one dump.
ArgumentError fail(std::string message) { return {std::move(message)}; }

// Field access for one record in object or array form.
class Fields {
 public:
  // The array form must match the field count. TagEntry has two fields, so arrays of one or three
  // are refused; NoteDisplayFlags has ten and may stop early, so four pass and eleven do not. The
  // result points into v, which must outlive it.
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
  // A null pointer means the field is absent: a key not found, or a position past the end of a
  // shortened array. A JSON null that is present comes back as a pointer, so each reader decides
  // what null means. Unknown keys in an object are never looked up and so pass unnoticed.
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
  // A JSON null ends up here and is called a wrong type, not a missing field.
  if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
  return v->get<std::string>();
}

Decoded<std::optional<std::string>> optional_text(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  // Absent and null read the same, so a record written with nulls for its empty fields decodes to
  // the same value.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong(key, "a string or null"));
  return std::optional<std::string>{v->get<std::string>()};
}

Decoded<bool> boolean(const Fields& f, std::size_t i, const char* key, std::optional<bool> fallback) {
  const json* v = f.get(i, key);
  if (!v) {
    // The default stands in for an absent field only. An explicit null is refused below, even for
    // a field that has a default.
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
  // The range test runs on the 64-bit value before the cast, which would otherwise wrap. For a
  // 32-bit field 4294967295 passes and 4294967296 is refused.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<U>::max())
    return static_cast<U>(v->get<std::uint64_t>());
  // A json value built from a signed C++ integer is stored as signed even when it is not negative,
  // so 7 can arrive in either form. -1 fails here, and 7.0 is a float and fails both tests.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(v->get<std::int64_t>()) <= std::numeric_limits<U>::max())
    return static_cast<U>(v->get<std::int64_t>());
  return std::unexpected(wrong(key, "an integer in range"));
}

Decoded<std::optional<std::int64_t>> optional_i64(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  // Unsigned values are tested first because is_number_integer is true for them as well.
  // 9223372036854775807 is accepted, while one more would turn negative in the cast and is
  // refused.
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
    // One bad element refuses the whole list, and its message is put behind the list's key:
    // "`tags`: missing field `folded`".
    if (!decoded) return std::unexpected(fail(std::string("`") + key + "`: " + decoded.error().message));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// The JSON fields of each record: key, member and (for booleans the
// interface may leave out) a default. The array form takes the same fields
// by position.
template <typename R, typename M>
struct JsonField {
  const char* key;
  M R::*member;
  // Only the boolean reader uses this; the other read_field overloads ignore it, so a default on a
  // text or number field would have no effect.
  std::optional<bool> fallback = std::nullopt;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <typename R, typename M>
JsonField(const char*, M R::*) -> JsonField<R, M>;
template <typename R, typename M>
JsonField(const char*, M R::*, std::optional<bool>) -> JsonField<R, M>;

template <typename... F>
struct JsonTable {
  const char* record;
  bool may_stop_early;  // an array form may end before its last fields
  std::tuple<F...> fields;
};
template <typename... F>
constexpr JsonTable<F...> table(const char* record, F... fields) {
  // Tables are strict about array length unless the caller changes the flag afterwards, as the one
  // for NoteDisplayFlags does.
  return {record, false, std::tuple<F...>{fields...}};
}

// The pointer argument only picks the overload by type and is never dereferenced, so decode_record
// can pass null. The order of fields is a format: it sets the positions of the array form and the
// key order of written objects. Moving or inserting a field changes both.
constexpr auto json_fields(const TagEntry*) {
  using T = TagEntry;
  return table("TagEntry", JsonField{"folded", &T::folded}, JsonField{"display", &T::display});
}
// In array form all nine positions must be there: embed is at index 6 and the byte range at 7 and
// 8. Fields that may be none are given as null.
constexpr auto json_fields(const WikilinkEdge*) {
  using E = WikilinkEdge;
  return table("WikilinkEdge", JsonField{"target", &E::target}, JsonField{"targetKind", &E::targetKind},
               JsonField{"titleKey", &E::titleKey}, JsonField{"anchor", &E::anchor},
               JsonField{"blockId", &E::blockId}, JsonField{"alias", &E::alias}, JsonField{"embed", &E::embed},
               JsonField{"byteStart", &E::byteStart}, JsonField{"byteEnd", &E::byteEnd});
}
// This table serves writing. Reading a PropertyScalar goes through the specialisation of
// decode_record below, so a change here must be matched there.
constexpr auto json_fields(const PropertyScalar*) {
  using S = PropertyScalar;
  return table("PropertyScalar", JsonField{"type", &S::type}, JsonField{"value", &S::value});
}
constexpr auto json_fields(const PropertyEntry*) {
  using P = PropertyEntry;
  return table("PropertyEntry", JsonField{"key", &P::key}, JsonField{"type", &P::type},
               JsonField{"value", &P::value}, JsonField{"elements", &P::elements});
}
// oversized may be left out of an object and then reads as false. An array still needs all nine
// elements, because its length is checked before any default applies.
constexpr auto json_fields(const TaskRecord*) {
  using T = TaskRecord;
  return table("TaskRecord", JsonField{"lineIndex", &T::lineIndex}, JsonField{"rawLine", &T::rawLine},
               JsonField{"completed", &T::completed}, JsonField{"oversized", &T::oversized, false},
               JsonField{"due", &T::due}, JsonField{"repeat", &T::repeat}, JsonField{"done", &T::done},
               JsonField{"priority", &T::priority}, JsonField{"remind", &T::remind});
}
constexpr auto json_fields(const HeadingEntry*) {
  using H = HeadingEntry;
  return table("HeadingEntry", JsonField{"text", &H::text}, JsonField{"level", &H::level});
}
constexpr auto json_fields(const BlockAnchor*) {
  using B = BlockAnchor;
  return table("BlockAnchor", JsonField{"blockId", &B::blockId}, JsonField{"preview", &B::preview});
}
constexpr auto json_fields(const NoteDisplayFlags*) {
  using D = NoteDisplayFlags;
  auto t = table("NoteDisplayFlags", JsonField{"trashed", &D::trashed}, JsonField{"deleted", &D::deleted},
                 JsonField{"archived", &D::archived}, JsonField{"folderIndex", &D::folderIndex, false},
                 JsonField{"conflict", &D::conflict, false}, JsonField{"conflictOf", &D::conflictOf},
                 JsonField{"hasSource", &D::hasSource, false}, JsonField{"kind", &D::kind},
                 JsonField{"done", &D::done}, JsonField{"updated", &D::updated});
  // With this set, an array that ends early reads its missing tail as absent fields: of four
  // elements, the last is folderIndex, and conflict and hasSource fall back to false.
  t.may_stop_early = true;
  return t;
}

// True for a type that has a json_fields overload. Giving a new record such an overload is what
// makes it usable in decode_record and record_json.
template <typename R>
concept JsonRecord = requires(const R* r) { json_fields(r); };

// Declared ahead because the list overload of read_field calls it for nested records. The
// PropertyScalar specialisation must also be declared before its first use, or the general
// template would be chosen for it.
template <JsonRecord T>
Decoded<T> decode_record(const json& v);
// A list element of a property reads by the shared two-text order.
template <>
Decoded<PropertyScalar> decode_record<PropertyScalar>(const json& v) {
  auto scalar = read_property_scalar(v);
  if (!scalar && scalar.error().kind == RecordFailure::WrongLength)  // named as every record's length is
    return std::unexpected(fail("invalid length " + std::to_string(v.size()) + ", expected PropertyScalar with 2 elements"));
  if (!scalar) return std::unexpected(fail(std::move(scalar.error().message)));
  return std::move(*scalar);
}

// The unnamed pointer is there for its type alone: decode_record passes the address of the member,
// and the member's type selects the reader. A record member of a new type needs its own overload
// here and in json_value.
Decoded<std::string> read_field(const Fields& f, std::size_t i, const char* key, std::string*, std::optional<bool>) {
  return text(f, i, key);
}
Decoded<std::optional<std::string>> read_field(const Fields& f, std::size_t i, const char* key,
                                               std::optional<std::string>*, std::optional<bool>) {
  return optional_text(f, i, key);
}
Decoded<bool> read_field(const Fields& f, std::size_t i, const char* key, bool*, std::optional<bool> fallback) {
  return boolean(f, i, key, fallback);
}
// The type traits count bool as unsigned, so it is ruled out by name and stays with the boolean
// reader.
template <typename U>
  requires std::is_unsigned_v<U> && (!std::is_same_v<U, bool>)
Decoded<U> read_field(const Fields& f, std::size_t i, const char* key, U*, std::optional<bool>) {
  return unsigned_int<U>(f, i, key);
}
Decoded<std::optional<std::int64_t>> read_field(const Fields& f, std::size_t i, const char* key,
                                                std::optional<std::int64_t>*, std::optional<bool>) {
  return optional_i64(f, i, key);
}
template <typename T>
Decoded<std::optional<std::vector<T>>> read_field(const Fields& f, std::size_t i, const char* key,
                                                  std::optional<std::vector<T>>*, std::optional<bool>) {
  const json* v = f.get(i, key);
  // Null and an empty array stay distinct: null gives none, [] gives a list without elements, and
  // json_value writes each back the way it came.
  if (!v || v->is_null()) return std::optional<std::vector<T>>{};
  return std::optional<std::vector<T>>{TRY(list<T>(*v, key, decode_record<T>))};
}

template <JsonRecord T>
ordered record_json(const T& record);

ordered json_value(const std::string& v) { return v; }
// None is written as null and the key stays, so every written record has the same set of keys.
ordered json_value(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); }
ordered json_value(bool v) { return v; }
template <typename U>
  requires std::is_unsigned_v<U> && (!std::is_same_v<U, bool>)
ordered json_value(U v) {
  return v;
}
template <typename T>
ordered json_value(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  ordered list = ordered::array();
  for (const auto& element : *v) list.push_back(record_json(element));
  return list;
}

// A record in object form, or in array form of exactly as many elements as
// it has fields (at most as many when the array may stop early).
template <JsonRecord T>
Decoded<T> decode_record(const json& v) {
  // The table is known at compile time, so the count that checks an array's length follows the
  // table by itself when a field is added.
  constexpr auto t = json_fields(static_cast<const T*>(nullptr));
  constexpr std::size_t count = std::tuple_size_v<decltype(t.fields)>;
  const auto f = TRY(Fields::open(v, t.record, count, t.may_stop_early));
  T out;
  // Holds the first failure. Once it is set the remaining fields are no longer read, and the
  // half-filled record is discarded.
  std::optional<ArgumentError> error;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& fd) {
          if (!error) {
            // The comma fold visits fields from left to right, so i is the field's position in the
            // table. For TagEntry, folded reads index 0 and display index 1.
            auto got = read_field(f, i, fd.key, &(out.*fd.member), fd.fallback);
            if (got) out.*fd.member = std::move(*got);
            else error = std::move(got.error());
          }
          ++i;
        };
        (one(field), ...);
      },
      t.fields);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

template <JsonRecord T>
ordered record_json(const T& record) {
  // An ordered object keeps insertion order, so keys appear in the order of the table and not
  // alphabetically.
  ordered o = ordered::object();
  std::apply([&](const auto&... field) { ((o[field.key] = json_value(record.*field.member)), ...); },
             json_fields(&record).fields);
  return o;
}

}  // namespace

Decoded<TagEntry> decode_tag_entry(const json& v) { return decode_record<TagEntry>(v); }
Decoded<WikilinkEdge> decode_wikilink_edge(const json& v) { return decode_record<WikilinkEdge>(v); }
Decoded<PropertyScalar> decode_property_scalar(const json& v) { return decode_record<PropertyScalar>(v); }
// Keeps the failure kind next to the message, which decode_record uses to word a wrong length like
// that of any other record. In array form the type comes first, then the value.
Result<PropertyScalar, RecordReadError> read_property_scalar(const json& v) {
  auto pair = TRY(read_text_pair(v, "type", "value"));
  return PropertyScalar{std::move(pair.first), std::move(pair.second)};
}
Decoded<PropertyEntry> decode_property_entry(const json& v) { return decode_record<PropertyEntry>(v); }
Decoded<TaskRecord> decode_task_record(const json& v) { return decode_record<TaskRecord>(v); }
Decoded<HeadingEntry> decode_heading_entry(const json& v) { return decode_record<HeadingEntry>(v); }
Decoded<BlockAnchor> decode_block_anchor(const json& v) { return decode_record<BlockAnchor>(v); }
Decoded<NoteDisplayFlags> decode_display_flags(const json& v) { return decode_record<NoteDisplayFlags>(v); }

namespace {

const json* arg(const json& args, const char* key) {
  // Arguments that are not an object behave as if every key were absent: required ones then report
  // a missing key and optional ones read as none.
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
  // Null counts as absent: a required list is refused and an optional one reads as empty. A list
  // that is present must decode in full either way.
  if (!v || v->is_null()) {
    if (required) return std::unexpected(bad_arg(key, "missing required key"));
    return std::vector<T>{};
  }
  auto decoded = list<T>(*v, key, decode);
  // The argument's name is added in front of the list's own message, so a tag without its folded
  // text reads "invalid args `tags`: `tags`: missing field `folded`".
  if (!decoded) return std::unexpected(bad_arg(key, decoded.error().message));
  return decoded;
}

Decoded<bool> bool_arg(const json& args, const char* key) {
  const json* v = arg(args, key);
  // Unlike a boolean inside a record, a boolean argument has no default: leaving it out or passing
  // null is refused.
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

// The first failing argument decides the error, so the order of the reads is the order of reports:
// an empty object is told about noteId, even though wikilinks is missing as well.
Decoded<ApplyArguments> decode_apply_arguments(const json& args) {
  ApplyArguments a;
  auto& e = a.entry;
  a.note_id = TRY(text_arg(args, "noteId"));
  e.title = TRY(optional_text_arg(args, "title"));
  e.folder = TRY(optional_text_arg(args, "folder"));
  e.titleKey = TRY(optional_text_arg(args, "titleKey"));
  // Links, tags and properties must be sent even when empty. Block anchors, tasks and headings
  // further down may be left out and then become empty lists.
  e.wikilinks = TRY(list_arg<WikilinkEdge>(args, "wikilinks", true, decode_wikilink_edge));
  e.tags = TRY(list_arg<TagEntry>(args, "tags", true, decode_tag_entry));
  e.properties = TRY(list_arg<PropertyEntry>(args, "properties", true, decode_property_entry));
  e.blockAnchors = TRY(list_arg<BlockAnchor>(args, "blockAnchors", false, decode_block_anchor));
  e.tasks = TRY(list_arg<TaskRecord>(args, "tasks", false, decode_task_record));
  e.headings = TRY(list_arg<HeadingEntry>(args, "headings", false, decode_heading_entry));
  e.live = TRY(bool_arg(args, "live"));
  std::optional<NoteDisplayFlags> flags;
  // Absent and null flags both leave the optional empty, and apply_display_flags is called in that
  // case too.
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
                                                      const json& args, std::optional<EntryNonce> nonce) {
  // Arguments are decoded before the slot check, so a malformed call gets its argument error
  // whether or not the slot is unlocked.
  auto decoded = decode_apply_arguments(args);
  if (!decoded) return std::unexpected(CommandError{decoded.error()});
  if (!unlocked) {
    // The entry already holds note text at this point, so a refusal wipes it instead of just
    // letting it go.
    wipe_note_indices(decoded->entry);
    return std::unexpected(CommandError{VaultIndicesError{VaultIndicesErrorKind::SlotNotUnlocked}});
  }
  // A note marked deleted is in no index: its entry goes rather than comes.
  const auto& deleted = decoded->entry.deleted;
  // The value is read as a frontmatter line, the same test drop_deleted_entries applies to stored
  // entries. A text that does not parse as a deletion mark leaves the note to be indexed as usual.
  if (deleted && notes::frontmatter_deleted_at("deleted: " + *deleted)) {
    // This wipes the text that deleted refers to, so deleted must not be read after it. note_id
    // lies outside the entry and can still name the note to remove.
    wipe_note_indices(decoded->entry);
    remove_note_indices(state, decoded->note_id);
    return {};
  }
  // The nonce ties the entry to the note text it was made from. It may be none, when the note has
  // no readable file.
  apply_note_indices(state, decoded->note_id, std::move(decoded->entry), nonce);
  return {};
}

std::expected<void, CommandError> vault_indices_remove(VaultIndicesState& state, bool unlocked,
                                                       const json& args) {
  auto note = text_arg(args, "noteId");
  if (!note) return std::unexpected(CommandError{note.error()});
  if (!unlocked) return std::unexpected(CommandError{VaultIndicesError{VaultIndicesErrorKind::SlotNotUnlocked}});
  // The answer does not tell whether the note had an entry.
  remove_note_indices(state, *note);
  return {};
}

// --- Writers --------------------------------------------------------------------

namespace {

ordered opt(const std::optional<std::string>& s) { return s ? ordered(*s) : ordered(nullptr); }

// Writes compact text with non-ASCII characters as they are. The replace handler puts U+FFFD in
// place of invalid UTF-8; the default handler would throw, and one bad title would then cost the
// whole answer.
std::string dump(const ordered& v) { return v.dump(-1, ' ', false, ordered::error_handler_t::replace); }

template <typename T, typename F>
std::string write_array(const std::vector<T>& rows, F to_json) {
  // Starts as an array, not as a null value, so that no rows give "[]".
  ordered a = ordered::array();
  for (const auto& r : rows) a.push_back(to_json(r));
  return dump(a);
}

}  // namespace

std::string error_record(const VaultIndicesError& error) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators. A new kind needs its name at the matching place.
  static constexpr const char* kNames[] = {"SlotNotUnlocked",          "InvalidVaultMeta",
                                           "CalendarWindowUnreadable", "CalendarWindowTooWide",
                                           "CalendarZoneUnreadable",   "PersistIo"};
  ordered o = ordered::object();
  o["kind"] = kNames[static_cast<std::size_t>(error.kind)];
  // The double braces make an object: with a max_days of 366 the record is
  // {"kind":"CalendarWindowTooWide","detail":{"max_days":366}}. Other kinds have no "detail" key
  // at all.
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
    // Built as an array from the start, so a note without tags gets [] and not null.
    ordered tags = ordered::array();
    for (const auto& t : s.tags) tags.push_back(record_json(t));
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
    // Adds the task's own keys after the three of the note, all in one flat object. update
    // overwrites equal keys, so a new TaskRecord field must not be called noteId, noteTitle or
    // noteFolder.
    o.update(record_json(r.task));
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

std::string write_edges(const std::vector<WikilinkEdge>& edges) { return write_array(edges, record_json<WikilinkEdge>); }

std::string write_edge_pairs(const std::vector<EdgePair>& pairs) {
  return write_array(pairs, [](const EdgePair& p) {
    ordered edges = ordered::array();
    for (const auto& e : p.second) edges.push_back(record_json(e));
    // Each row is an array of two: the pair's first member, then an array of its edge objects,
    // which is empty when there are none.
    return ordered::array({p.first, std::move(edges)});
  });
}

std::string write_backlinks(const std::vector<BacklinkCandidate>& rows) {
  return write_array(rows, [](const BacklinkCandidate& b) {
    ordered o = ordered::object();
    o["source"] = b.source;
    // The edge stays nested under its own key here, where a task row is merged with its note's
    // keys.
    o["edge"] = record_json(b.edge);
    return o;
  });
}

std::string write_tag_tree(const std::vector<TagTreeNode>& nodes) {
  // The tree goes out as a flat list in the order given; depth conveys the nesting, as no node
  // lists its children.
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
  // A key that has several values shows up as several rows, each an array of the first member and
  // one scalar object with type and value.
  return write_array(pairs, [](const PropertyPair& p) { return ordered::array({p.first, record_json(p.second)}); });
}

std::string write_texts(const std::vector<std::string>& texts) {
  return write_array(texts, [](const std::string& s) { return ordered(s); });
}

}  // namespace zuvo::vault_indices
