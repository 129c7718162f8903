/*
 * Converts the agent's grant, proposal, run, apply and undo records to JSON text, and reads those
 * the interface sends from parsed JSON. The outer functions mostly hand over to `write_record` and
 * `read_record`, which walk a record's table and recurse through `write_value` and `read_value`,
 * choosing a branch by member type at compile time. Writers append to the caller's string; readers
 * return either a whole record or an error text, so a half-filled record never gets out. Scope
 * grants, scope requests and run ends, whose contents depend on a kind, are handled by hand around
 * the same helpers. Tables and name lists are constants, so calls share no mutable state.
 */
#include "core/plugins/agent/run/records.h"

#include <array>
#include <span>
#include <tuple>
#include <type_traits>

#include "protocol/canonical_json.h"
#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::agent {

using nlohmann::json;

namespace {

// The whole buffer: a moved-from short text has size 0 but keeps its bytes.

// --- the field tables -------------------------------------------------------------
//
// Each record is one table of its keys in written order, the member each key
// holds and, for the records the interface sends, how an absent key reads.
// The writer and the reader walk the same table.

enum class Presence : uint8_t {
  Required,   // absent: "missing field"
  Optional,   // absent or null: none
  Defaulted,  // absent: the member's default; read before the other keys
};

template <typename R, typename M>
struct Field {
  // A view, not a copy: the key text has to outlive the table, which the string literals used
  // below do.
  std::string_view key;
  M R::*member;
  Presence presence;
};

// Deduces R and M from the member pointer, so a table row needs no type arguments. Rows of one
// table differ in M, which is why the tables are tuples and not arrays.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Presence presence = Presence::Required) {
  return {key, member, presence};
}

// `kFields<R>` is R's table; `kRecordName<R>` names R in a reader's errors.
template <typename R>
constexpr auto kFields = nullptr;
// Stays empty for a record that `read_record` never handles, since only that function uses the
// name.
template <typename R>
constexpr std::string_view kRecordName = "";

// The primary `kFields` is a null pointer and a specialization is a tuple, so the type alone tells
// whether R has a table. An empty tuple still counts as one.
template <typename R>
concept Tabled = !std::is_null_pointer_v<std::remove_cvref_t<decltype(kFields<R>)>>;

template <>
constexpr std::string_view kRecordName<ProposedEdit> = "an edit";
// Row order is part of the format: it sets the order of written keys and the meaning of each
// position in the array form, here [noteId, kind, anchor, replacement]. Moving a row changes both.
template <>
constexpr auto kFields<ProposedEdit> = std::tuple{
    field("noteId", &ProposedEdit::note_id),
    field("kind", &ProposedEdit::kind, Presence::Defaulted),
    field("anchor", &ProposedEdit::anchor),
    field("replacement", &ProposedEdit::replacement),
};
template <>
constexpr std::string_view kRecordName<ProposedSetting> = "a setting";
template <>
constexpr auto kFields<ProposedSetting> = std::tuple{
    field("intentId", &ProposedSetting::intent_id),
    field("value", &ProposedSetting::value, Presence::Optional),
    field("folder", &ProposedSetting::folder, Presence::Optional),
};
// Row order also decides which argument is reported when several are bad, because
// `read_apply_args` stops at the first failing row.
template <>
constexpr auto kFields<ApplyArgs> = std::tuple{
    field("runId", &ApplyArgs::run_id),
    field("approved", &ApplyArgs::approved),
    field("approvedNewNotes", &ApplyArgs::approved_new_notes),
    field("approvedSettings", &ApplyArgs::approved_settings),
    field("approval", &ApplyArgs::approval),
};
template <>
constexpr auto kFields<NewNoteProposal> = std::tuple{
    field("title", &NewNoteProposal::title),
    field("body", &NewNoteProposal::body),
    field("folder", &NewNoteProposal::folder),
};
template <>
constexpr auto kFields<Proposal> = std::tuple{
    field("edits", &Proposal::edits),
    field("newNotes", &Proposal::new_notes),
    field("settings", &Proposal::settings),
    field("summary", &Proposal::summary),
};
template <>
constexpr auto kFields<RunHeader> = std::tuple{
    field("runId", &RunHeader::run_id),
    field("scopeTotal", &RunHeader::scope_total),
    field("userGrants", &RunHeader::user_grants),
    field("modelGrants", &RunHeader::model_grants),
    field("cancelled", &RunHeader::cancelled),
};
template <>
constexpr auto kFields<RunStats> = std::tuple{
    field("iterations", &RunStats::iterations),
    field("notesRead", &RunStats::notes_read),
    field("charsOffDevice", &RunStats::chars_off_device),
};
// The three scope request tables leave out "kind": `serialize_scope_request` writes that key
// itself before the members.
template <>
constexpr auto kFields<ScopeRequestFolder> = std::tuple{field("folder", &ScopeRequestFolder::folder)};
template <>
constexpr auto kFields<ScopeRequestTemplate> = std::tuple{
    field("id", &ScopeRequestTemplate::id),
    field("title", &ScopeRequestTemplate::title),
};
// The table is empty but has to exist: `write_members` walks it and adds nothing after the kind.
template <>
constexpr auto kFields<ScopeRequestAllTemplates> = std::tuple{};
template <>
constexpr auto kFields<RunOutcome> = std::tuple{
    field("view", &RunOutcome::view),
    field("proposal", &RunOutcome::proposal),
    field("end", &RunOutcome::end),
    field("iterations", &RunOutcome::iterations),
    field("notesRead", &RunOutcome::notes_read),
    field("charsOffDevice", &RunOutcome::chars_off_device),
    field("excludedCount", &RunOutcome::excluded_count),
    field("memoryUpdated", &RunOutcome::memory_updated),
};
template <>
constexpr auto kFields<GrantPreview> = std::tuple{
    field("noteCount", &GrantPreview::note_count),
    field("excludedCount", &GrantPreview::excluded_count),
    field("unknownCount", &GrantPreview::unknown_count),
    field("newTotal", &GrantPreview::new_total),
};
template <>
constexpr auto kFields<SettingChange> = std::tuple{
    field("intentId", &SettingChange::intent_id),
    field("previous", &SettingChange::previous),
    field("previousFolder", &SettingChange::previous_folder),
};
template <>
constexpr auto kFields<EditRefusalEntry> = std::tuple{
    field("noteId", &EditRefusalEntry::note_id),
    field("index", &EditRefusalEntry::index),
    field("reason", &EditRefusalEntry::reason),
};
template <>
constexpr auto kFields<SettingRefusalEntry> = std::tuple{
    field("intentId", &SettingRefusalEntry::intent_id),
    field("index", &SettingRefusalEntry::index),
    field("reason", &SettingRefusalEntry::reason),
};
template <>
constexpr auto kFields<NewNoteRefusal> = std::tuple{
    field("index", &NewNoteRefusal::index),
    field("reason", &NewNoteRefusal::reason),
};
template <>
constexpr auto kFields<ApplyOutcome> = std::tuple{
    field("applied", &ApplyOutcome::applied),
    field("refused", &ApplyOutcome::refused),
    field("notesWritten", &ApplyOutcome::notes_written),
    field("settingsChanged", &ApplyOutcome::settings_changed),
    field("refusedSettings", &ApplyOutcome::refused_settings),
    field("notesCreated", &ApplyOutcome::notes_created),
    field("refusedNewNotes", &ApplyOutcome::refused_new_notes),
    field("restorePoints", &ApplyOutcome::restore_points),
};
template <>
constexpr auto kFields<AppliedRun> = std::tuple{
    field("runId", &AppliedRun::run_id),
    field("restorePoints", &AppliedRun::restore_points),
    field("notesCreated", &AppliedRun::notes_created),
    field("settings", &AppliedRun::settings),
};
template <>
constexpr auto kFields<UndoOutcome> = std::tuple{
    field("reverted", &UndoOutcome::reverted),
    field("failed", &UndoOutcome::failed),
    field("notesCreatedNotReverted", &UndoOutcome::notes_created_not_reverted),
    field("settingsReverted", &UndoOutcome::settings_reverted),
};

// Calls `f(field)` for each field of the table in order while it answers true.
template <typename Table, typename F>
bool each_field(const Table& table, F&& f) {
  // The fold over `&&` stops at the first false, so the callbacks use their return value to end
  // the walk early. With no fields it yields true.
  return std::apply([&](const auto&... fields) { return (f(fields) && ...); }, table);
}

// --- enum names -------------------------------------------------------------------

constexpr std::string_view kEditKindNames[] = {"replace", "append", "move"};
// Position is the enumerator's numeric value, for writing and for reading alike. A name inserted
// out of step with the enum would shift the meaning of those after it.
constexpr std::string_view kScopeGrantKindNames[] = {"notes", "folder", "vault", "templates", "allTemplates"};
constexpr std::string_view kApprovalKindNames[] = {"individual", "bulk"};
constexpr std::string_view kRunEndKindNames[] = {"finished", "awaitingScope", "cancelled", "exhaustedIterations",
                                                 "stalled"};
// Looked up by the enumerator's value, so a new reason needs its name at the same position; a
// value past the end is written as "readFailed".
constexpr std::string_view kEditRefusalNames[] = {
    "anchorNotFound",     "anchorAmbiguous",  "anchorEmpty",           "outOfScope",
    "readFailed",         "unsafeFrontmatter", "excludedNow",          "excludedFolder",
    "createFailed",       "notProposed",      "removalNeedsOwnAct",    "noteMoved",
    "appendEmpty",        "moveToSameFolder", "moveIntoExcludedFolder", "unknownFolder",
    "appendWouldWriteFrontmatter",
};
constexpr std::string_view kSettingRefusalNames[] = {"needsOwnAct",  "notWritable", "invalidValue", "folderRemoved",
                                                     "notClearable", "writeFailed", "notProposed",  "runStopped"};

// The names of the enums a reader takes, in enumerator order.
std::span<const std::string_view> names_of(EditKind) { return kEditKindNames; }
// The argument only selects the overload; its value is ignored. An enum that `read_value` is to
// accept needs one of these.
std::span<const std::string_view> names_of(ScopeGrantKind) { return kScopeGrantKindNames; }
std::span<const std::string_view> names_of(ApprovalKind) { return kApprovalKindNames; }

// An enumerator's name; `fallback` for a value outside the table.
template <typename E>
std::string_view name_in(std::span<const std::string_view> names, E value, std::string_view fallback) {
  // A negative value converts to a huge size_t, so the single upper bound check covers both ends
  // of the range.
  auto i = static_cast<size_t>(value);
  return i < names.size() ? names[i] : fallback;
}

// These overloads let `write_value` find an enum's name from its type alone.
std::string_view name_of(EditKind kind) { return edit_kind_name(kind); }
std::string_view name_of(EditRefusal reason) { return edit_refusal_name(reason); }
std::string_view name_of(SettingRefusal reason) { return setting_refusal_name(reason); }

// --- writing ----------------------------------------------------------------------

void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  // The name is appended without escaping, so it has to be plain text with no quotes, backslashes
  // or control characters.
  out.append(name);
  out.append("\":");
}

void write_u64(std::string& out, uint64_t value) { write_json_u64(out, value); }

template <typename T, typename F>
void write_list(std::string& out, const std::vector<T>& items, F write) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so an empty list comes out as [] and there is
    // no trailing comma to remove.
    if (i) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
}

template <typename T>
constexpr bool kIsList = false;
template <typename T>
constexpr bool kIsList<std::vector<T>> = true;

// Declared ahead because `write_value` and `write_record` call each other: a record holds values,
// and a value may be a record.
template <typename R>
void write_record(std::string& out, const R& record);

template <typename T>
void write_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_json_text(out, value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    write_optional_text(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool also counts as an integral type, so this branch has to stay ahead of the integer one,
    // or true would be written as 1.
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // Expects zero or more: converting a signed -1 to uint64_t gives 18446744073709551615.
    write_u64(out, value);
  } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
    if (value) write_u64(out, *value);
    else out.append("null");
  } else if constexpr (std::is_enum_v<T>) {
    write_json_text(out, name_of(value));
  } else if constexpr (std::is_same_v<T, RestorePoint>) {
    // Written as a bare two-element array, [first, second], without keys.
    out.push_back('[');
    write_json_text(out, value.first);
    out.push_back(',');
    write_json_text(out, value.second);
    out.push_back(']');
  } else if constexpr (kIsList<T>) {
    write_list(out, value, [](std::string& o, const auto& item) { write_value(o, item); });
  } else if constexpr (Tabled<T>) {
    write_record(out, value);
  } else {
    // Last resort for a type without a table: it has to offer its own `serialize`. RunEnd is such
    // a type, as its keys vary with its kind.
    value.serialize(out);
  }
}

// The members of `record` as keys after one already written (or none).
template <typename R>
void write_members(std::string& out, const R& record, bool first) {
  each_field(kFields<R>, [&](const auto& f) {
    // Each key is written whatever its presence or value; an empty optional becomes null and the
    // key stays. Presence matters to the reader only.
    key(out, f.key, first);
    write_value(out, record.*f.member);
    first = false;
    return true;
  });
}

template <typename R>
void write_record(std::string& out, const R& record) {
  out.push_back('{');
  write_members(out, record, true);
  out.push_back('}');
}

// --- reading ----------------------------------------------------------------------

std::string wrong_type(std::string_view field, std::string_view expected, const json& v) {
  // Names the JSON type and not the value: a number 5 under `folder`, where text is due, gives
  // "invalid type: number, expected a string at `folder`".
  return "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected) + " at `" +
         std::string(field) + "`";
}
std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

template <typename R>
Result<R, std::string> read_record(const json& v);

// Fills `out` from a value that is present; absence is `read_member`'s business. On failure `out`
// may be partly filled, which does no harm because the callers then drop the whole object.
template <typename T>
Result<void, std::string> read_value(const json& v, std::string_view field, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(wrong_type(field, "a string", v));
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v.is_null()) out.reset();
    else if (!v.is_string()) return std::unexpected(wrong_type(field, "a string or null", v));
    else out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // The JSON library counts unsigned numbers as integers too, so the unsigned test comes first.
    // A parsed 7 is accepted, -3 gets the "invalid value" message, and 2.0 is a float and so a
    // wrong type.
    if (v.is_number_unsigned()) out = v.get<uint64_t>();
    else if (v.is_number_integer()) return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
    else return std::unexpected(wrong_type(field, "u64", v));
  } else if constexpr (std::is_enum_v<T>) {
    if (!v.is_string()) return std::unexpected(wrong_type(field, "a string", v));
    const auto& s = v.get_ref<const std::string&>();
    auto names = names_of(T{});
    // The match is exact, including case, and the position found becomes the enumerator: "bulk"
    // stands at 1 in the approval names, so it yields the enumerator with value 1.
    for (size_t i = 0; i < names.size(); ++i)
      if (s == names[i]) {
        out = static_cast<T>(i);
        return {};
      }
    // For the approval names, an input "all" gives: unknown variant `all`, expected one of
    // `individual`, `bulk`.
    std::string message = "unknown variant `" + s + "`, expected one of ";
    for (size_t i = 0; i < names.size(); ++i) message += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return std::unexpected(std::move(message));
  } else if constexpr (kIsList<T>) {
    using Item = typename T::value_type;
    constexpr std::string_view expected = std::is_same_v<Item, std::string> ? "a list of strings" : "a list";
    if (!v.is_array()) return std::unexpected(wrong_type(field, expected, v));
    // The list read replaces any default contents of the member instead of adding to them.
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      if constexpr (Tabled<Item>) {
        // Elements with a table may each be an object or an array, independently of their
        // neighbours.
        out.push_back(TRY(read_record<Item>(e)));
      } else {
        Item item{};
        // Passes the list's own key on, so a bad element is reported under that key, without its
        // index.
        TRY_VOID(read_value(e, field, item));
        out.push_back(std::move(item));
      }
    }
  } else {
    // Stops the build when a member of a record that is read has a type none of the branches
    // handle.
    static_assert(Tabled<T>, "no reader for this member");
    out = TRY(read_record<T>(v));
  }
  return {};
}

// One member from its value in the input, or from its absence.
template <typename R, typename F>
Result<void, std::string> read_member(R& record, const json* value, const F& f) {
  // A null pointer means the key is absent, whereas a JSON null is a value. So null for a required
  // text fails as a wrong type, not as a missing field.
  if (value) return read_value(*value, f.key, record.*f.member);
  if (f.presence == Presence::Required) return std::unexpected(missing(f.key));
  // An absent optional or defaulted key leaves the member as the record's construction set it.
  return {};
}

// A record sent as an object (keys in any order, unknown keys ignored) or as
// an array of its members in table order. In an object every given member is
// read first, so a value of the wrong type is named before a missing key, and
// of two missing keys the first in the table.
template <typename R>
Result<R, std::string> read_record(const json& v) {
  constexpr auto& table = kFields<R>;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
  R record;
  Result<void, std::string> status;
  if (v.is_object()) {
    // The library keeps object keys sorted, so when several values are bad the alphabetically
    // first key is reported: "anchor" before "noteId", whatever order they were sent in.
    for (auto it = v.begin(); it != v.end() && status; ++it)
      each_field(table, [&](const auto& f) {
        // True moves on to the next row, false ends the search once the key has matched. The
        // outcome of the read travels in `status`, so the result of `each_field` is ignored here.
        if (it.key() != f.key) return true;
        status = read_value(*it, f.key, record.*f.member);
        return false;
      });
    if (status)
      each_field(table, [&](const auto& f) {
        // Present keys were read in the loop above; only absent ones go to `read_member`, which
        // fails for the required ones.
        if (!v.contains(std::string(f.key))) status = read_member(record, nullptr, f);
        return status.has_value();
      });
    if (!status) return std::unexpected(std::move(status).error());
    return record;
  }
  if (!v.is_array()) return std::unexpected(wrong_type(kRecordName<R>, "an object", v));
  // The array form has no way to leave out a member, so the length must match exactly. A setting
  // without value and folder is sent as [id, null, null]; an edit has to spell out its kind.
  if (v.size() != count)
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                           std::string(kRecordName<R>) + " with " + std::to_string(count) + " elements");
  std::array<const json*, count> given{};
  for (size_t i = 0; i < count; ++i) given[i] = &v[i];
  auto pass = [&](bool defaulted) {
    size_t i = 0;
    return each_field(table, [&](const auto& f) {
      // The index advances before the skip test, so it stays in step with the table. For an edit
      // the first pass reads only position 1, `kind`, and the second reads 0, 2 and 3.
      const json* value = given[i++];
      if ((f.presence == Presence::Defaulted) != defaulted) return true;
      status = read_member(record, value, f);
      return status.has_value();
    });
  };
  // The second pass runs only if the first succeeded, so `status` still holds the first error. An
  // edit array with a bad noteId and a bad kind therefore reports the kind.
  if (!pass(true) || !pass(false)) return std::unexpected(std::move(status).error());
  return record;
}

}  // namespace

void write_json_text(std::string& out, std::string_view text) { write_canonical_json_string(out, text); }

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) write_json_text(out, *text);
  else out.append("null");
}

void write_text_list(std::string& out, const std::vector<std::string>& texts) { write_value(out, texts); }

// --- ScopeGrant ---------------------------------------------------------------

std::string_view scope_grant_kind_name(ScopeGrantKind kind) { return name_in(kScopeGrantKindNames, kind, "vault"); }

// `value` is null when the sender gave none. Only the member that belongs to the kind is filled,
// `ids` or `folder`; the other keeps its default.
Result<ScopeGrant, std::string> ScopeGrant::deserialize(ScopeGrantKind kind, const json* value) {
  ScopeGrant g;
  g.kind = kind;
  switch (kind) {
    case ScopeGrantKind::Notes:
    case ScopeGrantKind::Templates:
      if (!value) return std::unexpected(missing("value"));
      TRY_VOID(read_value(*value, "value", g.ids));
      break;
    case ScopeGrantKind::Folder:
      if (!value) return std::unexpected(missing("value"));
      TRY_VOID(read_value(*value, "value", g.folder));
      break;
    case ScopeGrantKind::Vault:
    case ScopeGrantKind::AllTemplates:
      // These kinds carry no data, so an absent value and a JSON null are both fine and anything
      // else is refused.
      if (value && !value->is_null()) return std::unexpected(wrong_type("value", "null", *value));
      break;
  }
  return g;
}

// Takes {"kind":"folder","value":"Work"} or ["folder","Work"]. The array always needs both
// elements, so a whole vault is ["vault",null] there, while the object may drop the value.
Result<ScopeGrant, std::string> read_scope_grant(const json& v) {
  const json* kind = nullptr;
  const json* value = nullptr;
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected a grant of 2 elements");
    kind = &v[0];
    value = &v[1];
  } else if (v.is_object()) {
    if (auto it = v.find("kind"); it != v.end()) kind = &*it;
    if (auto it = v.find("value"); it != v.end()) value = &*it;
  } else {
    return std::unexpected(wrong_type("grant", "an object", v));
  }
  if (!kind) return std::unexpected(missing("kind"));
  // The kind is read before the value is looked at, because it decides what the value may be. With
  // both missing, the error names the kind.
  ScopeGrantKind k{};
  TRY_VOID(read_value(*kind, "kind", k));
  return ScopeGrant::deserialize(k, value);
}

// --- ProposedEdit, ProposedSetting ----------------------------------------------

std::string_view edit_kind_name(EditKind kind) { return name_in(kEditKindNames, kind, "replace"); }

Result<ProposedEdit, std::string> read_proposed_edit(const json& v) { return read_record<ProposedEdit>(v); }

void agent_edit_json(std::string& out, const ProposedEdit& e) { write_record(out, e); }

Result<ProposedSetting, std::string> read_proposed_setting(const json& v) { return read_record<ProposedSetting>(v); }

void serialize_proposed_setting(std::string& out, const ProposedSetting& s) { write_record(out, s); }

// The arguments come as an object only; a failure names the key it is about.
Result<ApplyArgs, std::string> read_apply_args(const json& args) {
  ApplyArgs a;
  Result<void, std::string> status;
  each_field(kFields<ApplyArgs>, [&](const auto& f) {
    const json* value = nullptr;
    // Arguments that are not an object make each lookup come up absent, so the failure is the
    // first row's: invalid args `runId`: missing field `runId`.
    if (args.is_object())
      if (auto it = args.find(std::string(f.key)); it != args.end()) value = &*it;
    status = read_member(a, value, f);
    if (!status) status = std::unexpected("invalid args `" + std::string(f.key) + "`: " + status.error());
    return status.has_value();
  });
  if (!status) return std::unexpected(std::move(status).error());
  return a;
}

// --- run records ----------------------------------------------------------------

void Proposal::serialize(std::string& out) const { write_record(out, *this); }

void RunHeader::serialize(std::string& out) const { write_record(out, *this); }

void serialize_run_stats(std::string& out, const RunStats& s) { write_record(out, s); }

void serialize_scope_request(std::string& out, const ScopeRequest& request) {
  static constexpr std::string_view kKinds[] = {"folder", "template", "allTemplates"};
  out.push_back('{');
  key(out, "kind", true);
  // The variant's index picks the name, so `kKinds` must follow the order of the variant's
  // alternatives.
  write_json_text(out, kKinds[request.index()]);
  // Passes false because "kind" is already written, so the members start with a comma:
  // {"kind":"folder","folder":"Work"}. A request for all templates ends after its kind.
  std::visit([&](const auto& r) { write_members(out, r, false); }, request);
  out.push_back('}');
}

std::string_view run_end_kind_name(RunEnd::Kind kind) { return name_in(kRunEndKindNames, kind, "finished"); }

void RunEnd::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "kind", true);
  write_json_text(out, run_end_kind_name(kind));
  // Keys beyond the kind appear only where they apply, so a finished run is just
  // {"kind":"finished"} and one stalled after 3 has "barrenIterations":3 as well.
  if (kind == Kind::AwaitingScope) {
    key(out, "request");
    serialize_scope_request(out, request);
    key(out, "reason");
    write_json_text(out, reason);
  } else if (kind == Kind::Stalled) {
    key(out, "barrenIterations");
    write_u64(out, barren_iterations);
  }
  out.push_back('}');
}

void RunOutcome::serialize(std::string& out) const { write_record(out, *this); }

void serialize_grant_preview(std::string& out, const GrantPreview& p) { write_record(out, p); }

// --- apply and undo -------------------------------------------------------------

std::string_view edit_refusal_name(EditRefusal reason) { return name_in(kEditRefusalNames, reason, "readFailed"); }

std::string_view setting_refusal_name(SettingRefusal reason) {
  return name_in(kSettingRefusalNames, reason, "writeFailed");
}

SettingChange& SettingChange::operator=(const SettingChange& o) {
  // Without this test, assigning an object to itself would wipe the very text it is about to copy.
  if (this != &o) {
    // Wiped before the assignment, which may free or shorten the old buffer with its bytes still
    // in it. The intent id is not wiped.
    wipe_string(previous);
    wipe_string(previous_folder);
    intent_id = o.intent_id;
    previous = o.previous;
    previous_folder = o.previous_folder;
  }
  return *this;
}

SettingChange& SettingChange::operator=(SettingChange&& o) noexcept {
  if (this != &o) {
    wipe_string(previous);
    wipe_string(previous_folder);
    intent_id = std::move(o.intent_id);
    // Moving can leave a short text's bytes behind in the source; the source's own destructor
    // wipes its members later.
    previous = std::move(o.previous);
    previous_folder = std::move(o.previous_folder);
  }
  return *this;
}

SettingChange::~SettingChange() {
  wipe_string(previous);
  wipe_string(previous_folder);
}

void serialize_setting_change(std::string& out, const SettingChange& c) { write_record(out, c); }

// All eight keys are written even when nothing was refused, so the shape is the same for each
// outcome.
void serialize_apply_outcome(std::string& out, const ApplyOutcome& a) { write_record(out, a); }

void AppliedRun::serialize(std::string& out) const { write_record(out, *this); }

void UndoOutcome::serialize(std::string& out) const { write_record(out, *this); }

}  // namespace zuvo::agent
