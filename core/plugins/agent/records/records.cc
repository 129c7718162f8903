/*
 * Converts the agent's run and apply records to and from JSON. Writers append to the caller's
 * string in a fixed member order, and nested records append to the same string at the place their
 * value belongs, so nothing is built twice. Readers check an already parsed JSON value and return
 * either the record or an error text; the first error stops the reading, so a half-filled record
 * does not reach the caller. SettingChange additionally wipes the earlier setting values it holds
 * before they are replaced or destroyed.
 */
#include "core/plugins/agent/records/records.h"

#include "protocol/canonical_json.h"
#include "protocol/secure.h"

namespace zuvo::agent {

using nlohmann::json;

namespace {

// Overwrites the characters but leaves the optional set, so callers assign or destroy it right
// afterwards.
void wipe_text(std::optional<std::string>& text) {
  if (text && !text->empty()) secure_wipe(text->data(), text->size());
}

// The name is written without escaping, so it must need none. The first member of every object has
// to pass `first`, or the object would begin with a comma.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void write_u64(std::string& out, uint64_t value) { write_json_u64(out, value); }

// An unset value is written as null, so the member is present either way and stays distinct from a
// count of 0.
void write_optional_u64(std::string& out, const std::optional<uint64_t>& value) {
  if (value) write_u64(out, *value);
  else out.append("null");
}

// `write` must append exactly one JSON value per item, since the commas are placed here. An empty
// list gives [].
template <typename T, typename F>
void write_list(std::string& out, const std::vector<T>& items, F write) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
}

// A pair becomes a two-element array, so ("a", "b") is written as ["a","b"].
void write_restore_point(std::string& out, const RestorePoint& point) {
  out.push_back('[');
  write_json_text(out, point.first);
  out.push_back(',');
  write_json_text(out, point.second);
  out.push_back(']');
}

std::string type_name(const json& v) { return v.type_name(); }

// A number given for noteId reads: invalid type: number, expected a string at `noteId`.
std::string wrong_type(std::string_view field, std::string_view expected, const json& v) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected) + " at `" + std::string(field) + "`";
}
std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Result<std::string, std::string> read_text(const json& v, std::string_view field) {
  if (!v.is_string()) return std::unexpected(wrong_type(field, "a string", v));
  return v.get<std::string>();
}

// A null pointer stands for an absent member and is treated like JSON null: both succeed with an
// empty optional. Only a value of another type is an error.
Result<std::optional<std::string>, std::string> read_optional(const json* v, std::string_view field) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(field, "a string or null", *v));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>, std::string> read_texts(const json& v, std::string_view field) {
  if (!v.is_array()) return std::unexpected(wrong_type(field, "a list of strings", v));
  std::vector<std::string> out;
  out.reserve(v.size());
  // One element that is not a string fails the whole list, and the error names the field, not the
  // position.
  for (const auto& e : v) out.push_back(TRY(read_text(e, field)));
  return out;
}

// Members of an input record given as an object or as an array in table
// order; `fields` lists the keys, `required` how many of them an array needs.
Result<std::vector<const json*>, std::string> members(const json& v, std::initializer_list<std::string_view> fields,
                                                      std::string_view record) {
  // The returned pointers refer into `v`, which must outlive them. In the object form a null slot
  // marks an absent key; the array form leaves no null slot, because its length must match
  // exactly.
  std::vector<const json*> out(fields.size(), nullptr);
  if (v.is_array()) {
    if (v.size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(record) +
                             " with " + std::to_string(fields.size()) + " elements");
    for (size_t i = 0; i < fields.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::unexpected(wrong_type(record, "an object", v));
  size_t i = 0;
  for (auto f : fields) {
    // Only listed keys are looked up, so extra members are ignored. `i` advances on a miss too,
    // which keeps each slot aligned with its place in `fields`.
    auto it = v.find(std::string(f));
    if (it != v.end()) out[i] = &*it;
    ++i;
  }
  return out;
}

Result<EditKind, std::string> read_edit_kind(const json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type("kind", "a string", v));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "replace") return EditKind::Replace;
  if (s == "append") return EditKind::Append;
  if (s == "move") return EditKind::Move;
  return std::unexpected("unknown variant `" + s + "`, expected one of `replace`, `append`, `move`");
}

}  // namespace

void write_json_text(std::string& out, std::string_view text) { write_canonical_json_string(out, text); }

// Unset gives null, while a set but empty text gives a pair of quotes, so the two stay distinct
// for a reader.
void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) write_json_text(out, *text);
  else out.append("null");
}

void write_text_list(std::string& out, const std::vector<std::string>& texts) {
  write_list(out, texts, [](std::string& o, const std::string& t) { write_json_text(o, t); });
}

// --- ScopeGrant ---------------------------------------------------------------

std::string_view scope_grant_kind_name(ScopeGrantKind kind) {
  switch (kind) {
    case ScopeGrantKind::Notes: return "notes";
    case ScopeGrantKind::Folder: return "folder";
    case ScopeGrantKind::Vault: return "vault";
    case ScopeGrantKind::Templates: return "templates";
    case ScopeGrantKind::AllTemplates: return "allTemplates";
  }
  // Reached only by a value outside the enumerators.
  return "vault";
}

// A null `value` pointer means the member was absent, which differs from a JSON null. Notes,
// templates and folder grants refuse both, the first as a missing field and the second as a wrong
// type.
Result<ScopeGrant, std::string> ScopeGrant::deserialize(ScopeGrantKind kind, const json* value) {
  ScopeGrant g;
  g.kind = kind;
  switch (kind) {
    case ScopeGrantKind::Notes:
    case ScopeGrantKind::Templates:
      if (!value) return std::unexpected(missing("value"));
      g.ids = TRY(read_texts(*value, "value"));
      break;
    case ScopeGrantKind::Folder:
      if (!value) return std::unexpected(missing("value"));
      g.folder = TRY(read_text(*value, "value"));
      break;
    case ScopeGrantKind::Vault:
    case ScopeGrantKind::AllTemplates:
      // The array form always supplies a second element, so null has to be accepted here for
      // ["vault", null] to be a valid grant.
      if (value && !value->is_null()) return std::unexpected(wrong_type("value", "null", *value));
      break;
  }
  return g;
}

// Accepts two shapes: {"kind":"folder","value":"Work"} and ["folder","Work"] give the same grant.
// Whether a value is needed depends on the kind, so that check is left to deserialize.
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
  if (!kind->is_string()) return std::unexpected(wrong_type("kind", "a string", *kind));
  const auto& s = kind->get_ref<const std::string&>();
  ScopeGrantKind k;
  // These spellings must stay equal to those of scope_grant_kind_name, or a written grant could
  // not be read back.
  if (s == "notes") k = ScopeGrantKind::Notes;
  else if (s == "folder") k = ScopeGrantKind::Folder;
  else if (s == "vault") k = ScopeGrantKind::Vault;
  else if (s == "templates") k = ScopeGrantKind::Templates;
  else if (s == "allTemplates") k = ScopeGrantKind::AllTemplates;
  else
    return std::unexpected("unknown variant `" + s +
                           "`, expected one of `notes`, `folder`, `vault`, `templates`, `allTemplates`");
  return ScopeGrant::deserialize(k, value);
}

// --- ProposedEdit, ProposedSetting ----------------------------------------------

std::string_view edit_kind_name(EditKind kind) {
  switch (kind) {
    case EditKind::Replace: return "replace";
    case EditKind::Append: return "append";
    case EditKind::Move: return "move";
  }
  return "replace";
}

Result<ProposedEdit, std::string> read_proposed_edit(const json& v) {
  // The indices into `m` follow this list: 0 noteId, 1 kind, 2 anchor, 3 replacement. Reordering
  // the list changes both the array form and every index below.
  auto m = TRY(members(v, {"noteId", "kind", "anchor", "replacement"}, "an edit"));
  ProposedEdit e;
  // An absent kind keeps the default of ProposedEdit, but an explicit null is an error. Being read
  // first, a bad kind is reported ahead of a missing noteId.
  if (m[1]) e.kind = TRY(read_edit_kind(*m[1]));
  if (!m[0]) return std::unexpected(missing("noteId"));
  e.note_id = TRY(read_text(*m[0], "noteId"));
  if (!m[2]) return std::unexpected(missing("anchor"));
  e.anchor = TRY(read_text(*m[2], "anchor"));
  if (!m[3]) return std::unexpected(missing("replacement"));
  e.replacement = TRY(read_text(*m[3], "replacement"));
  return e;
}

// Writes the member names and kind spellings that read_proposed_edit accepts, so an edit can make
// the round trip.
void agent_edit_json(std::string& out, const ProposedEdit& e) {
  out.push_back('{');
  key(out, "noteId", true);
  write_json_text(out, e.note_id);
  key(out, "kind");
  write_json_text(out, edit_kind_name(e.kind));
  key(out, "anchor");
  write_json_text(out, e.anchor);
  key(out, "replacement");
  write_json_text(out, e.replacement);
  out.push_back('}');
}

Result<ProposedSetting, std::string> read_proposed_setting(const json& v) {
  auto m = TRY(members(v, {"intentId", "value", "folder"}, "a setting"));
  ProposedSetting s;
  if (!m[0]) return std::unexpected(missing("intentId"));
  s.intent_id = TRY(read_text(*m[0], "intentId"));
  // In the object form both optional members may be left out. The array form still needs three
  // elements, with null in the unused places.
  s.value = TRY(read_optional(m[1], "value"));
  s.folder = TRY(read_optional(m[2], "folder"));
  return s;
}

void serialize_proposed_setting(std::string& out, const ProposedSetting& s) {
  out.push_back('{');
  key(out, "intentId", true);
  write_json_text(out, s.intent_id);
  key(out, "value");
  write_optional_text(out, s.value);
  key(out, "folder");
  write_optional_text(out, s.folder);
  out.push_back('}');
}

// All five arguments are required, though the lists may be empty. They are checked in a fixed
// order, so with several faults the caller learns of the first: runId, approved, approvedNewNotes,
// approvedSettings, approval.
Result<ApplyArgs, std::string> read_apply_args(const json& args) {
  ApplyArgs a;
  auto field = [&](const char* name) -> const json* {
    // Arguments that are not an object make each lookup come back empty, so the caller sees a
    // missing runId.
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
  };
  // A missing run id, for example, reads: invalid args `runId`: missing field `runId`.
  auto prefixed = [](std::string_view name, std::string msg) {
    return "invalid args `" + std::string(name) + "`: " + msg;
  };
  const json* run = field("runId");
  if (!run) return std::unexpected(prefixed("runId", missing("runId")));
  if (!run->is_string()) return std::unexpected(prefixed("runId", wrong_type("runId", "a string", *run)));
  a.run_id = run->get<std::string>();

  const json* approved = field("approved");
  if (!approved) return std::unexpected(prefixed("approved", missing("approved")));
  if (!approved->is_array()) return std::unexpected(prefixed("approved", wrong_type("approved", "a list", *approved)));
  // A single malformed edit fails the whole call, so no partial approval comes out of it.
  for (const auto& e : *approved) {
    auto edit = read_proposed_edit(e);
    if (!edit) return std::unexpected(prefixed("approved", edit.error()));
    a.approved.push_back(std::move(*edit));
  }

  const json* news = field("approvedNewNotes");
  if (!news) return std::unexpected(prefixed("approvedNewNotes", missing("approvedNewNotes")));
  if (!news->is_array())
    return std::unexpected(prefixed("approvedNewNotes", wrong_type("approvedNewNotes", "a list", *news)));
  for (const auto& n : *news) {
    // The JSON library also reports unsigned numbers as integers, so the unsigned test must come
    // first. A parsed 3 is accepted, -1 is refused as an invalid value, and 1.5 as a wrong type.
    if (n.is_number_unsigned()) a.approved_new_notes.push_back(n.get<uint64_t>());
    else if (n.is_number_integer())
      return std::unexpected(prefixed("approvedNewNotes", "invalid value: integer `" + n.dump() + "`, expected u64"));
    else return std::unexpected(prefixed("approvedNewNotes", wrong_type("approvedNewNotes", "u64", n)));
  }

  const json* settings = field("approvedSettings");
  if (!settings) return std::unexpected(prefixed("approvedSettings", missing("approvedSettings")));
  if (!settings->is_array())
    return std::unexpected(prefixed("approvedSettings", wrong_type("approvedSettings", "a list", *settings)));
  for (const auto& s : *settings) {
    auto setting = read_proposed_setting(s);
    if (!setting) return std::unexpected(prefixed("approvedSettings", setting.error()));
    a.approved_settings.push_back(std::move(*setting));
  }

  const json* approval = field("approval");
  if (!approval) return std::unexpected(prefixed("approval", missing("approval")));
  if (!approval->is_string())
    return std::unexpected(prefixed("approval", wrong_type("approval", "a string", *approval)));
  const auto& kind = approval->get_ref<const std::string&>();
  // There is no default: an approval that is neither spelling is refused instead of being taken as
  // one of the two.
  if (kind == "individual") a.approval = ApprovalKind::Individual;
  else if (kind == "bulk") a.approval = ApprovalKind::Bulk;
  else
    return std::unexpected(
        prefixed("approval", "unknown variant `" + kind + "`, expected one of `individual`, `bulk`"));
  return a;
}

// --- run records ----------------------------------------------------------------

void Proposal::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "edits", true);
  // edits, newNotes and settings are written even when empty, as [], so a reader need not handle a
  // missing list.
  write_list(out, edits, agent_edit_json);
  key(out, "newNotes");
  write_list(out, new_notes, [](std::string& o, const NewNoteProposal& n) {
    o.push_back('{');
    key(o, "title", true);
    write_json_text(o, n.title);
    key(o, "body");
    write_json_text(o, n.body);
    key(o, "folder");
    write_optional_text(o, n.folder);
    o.push_back('}');
  });
  key(out, "settings");
  write_list(out, settings, serialize_proposed_setting);
  key(out, "summary");
  write_json_text(out, summary);
  out.push_back('}');
}

void RunHeader::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "runId", true);
  write_json_text(out, run_id);
  key(out, "scopeTotal");
  write_u64(out, scope_total);
  key(out, "userGrants");
  write_u64(out, user_grants);
  key(out, "modelGrants");
  write_u64(out, model_grants);
  key(out, "cancelled");
  out.append(cancelled ? "true" : "false");
  out.push_back('}');
}

void serialize_run_stats(std::string& out, const RunStats& s) {
  out.push_back('{');
  key(out, "iterations", true);
  write_u64(out, s.iterations);
  key(out, "notesRead");
  write_u64(out, s.notes_read);
  key(out, "charsOffDevice");
  write_optional_u64(out, s.chars_off_device);
  out.push_back('}');
}

// The "kind" member tells a reader which others follow. A template request without a title is
// written as {"kind":"template","id":"t1","title":null}.
void serialize_scope_request(std::string& out, const ScopeRequest& request) {
  out.push_back('{');
  key(out, "kind", true);
  if (auto* f = std::get_if<ScopeRequestFolder>(&request)) {
    out.append("\"folder\"");
    key(out, "folder");
    write_json_text(out, f->folder);
  } else if (auto* t = std::get_if<ScopeRequestTemplate>(&request)) {
    out.append("\"template\"");
    key(out, "id");
    write_json_text(out, t->id);
    key(out, "title");
    write_optional_text(out, t->title);
  } else {
    // Takes whatever is neither a folder nor a template request, so an alternative added to the
    // variant needs its own branch above or it would be written under this name.
    out.append("\"allTemplates\"");
  }
  out.push_back('}');
}

std::string_view run_end_kind_name(RunEnd::Kind kind) {
  switch (kind) {
    case RunEnd::Kind::Finished: return "finished";
    case RunEnd::Kind::AwaitingScope: return "awaitingScope";
    case RunEnd::Kind::Cancelled: return "cancelled";
    case RunEnd::Kind::ExhaustedIterations: return "exhaustedIterations";
    case RunEnd::Kind::Stalled: return "stalled";
  }
  return "finished";
}

// Only two kinds carry more than their name: awaitingScope adds the request and reason, and
// stalled adds its count, as in {"kind":"stalled","barrenIterations":3}. For the other kinds,
// values held in those fields are not written.
void RunEnd::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "kind", true);
  write_json_text(out, run_end_kind_name(kind));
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

void RunOutcome::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "view", true);
  // Each nested serialize appends one complete object directly after its key, so it must write
  // neither a leading nor a trailing comma.
  view.serialize(out);
  key(out, "proposal");
  proposal.serialize(out);
  key(out, "end");
  end.serialize(out);
  key(out, "iterations");
  write_u64(out, iterations);
  key(out, "notesRead");
  write_u64(out, notes_read);
  key(out, "charsOffDevice");
  write_optional_u64(out, chars_off_device);
  key(out, "excludedCount");
  write_u64(out, excluded_count);
  key(out, "memoryUpdated");
  write_u64(out, memory_updated);
  out.push_back('}');
}

void serialize_grant_preview(std::string& out, const GrantPreview& p) {
  out.push_back('{');
  key(out, "noteCount", true);
  write_u64(out, p.note_count);
  key(out, "excludedCount");
  write_u64(out, p.excluded_count);
  key(out, "unknownCount");
  write_u64(out, p.unknown_count);
  key(out, "newTotal");
  write_u64(out, p.new_total);
  out.push_back('}');
}

// --- apply and undo -------------------------------------------------------------

std::string_view edit_refusal_name(EditRefusal reason) {
  // Looked up by position, so the names must follow the order of EditRefusal. Inserting an
  // enumerator without its name here would shift every later reason.
  static constexpr std::string_view kNames[] = {
      "anchorNotFound", "anchorAmbiguous", "anchorEmpty",        "outOfScope",  "readFailed",
      "unsafeFrontmatter", "excludedNow", "excludedFolder",      "createFailed", "notProposed",
      "removalNeedsOwnAct", "noteMoved",  "appendEmpty",         "moveToSameFolder",
      "moveIntoExcludedFolder", "unknownFolder", "appendWouldWriteFrontmatter",
  };
  auto i = static_cast<size_t>(reason);
  // A reason beyond the table falls back to a general name instead of reading past the array.
  return i < std::size(kNames) ? kNames[i] : "readFailed";
}

std::string_view setting_refusal_name(SettingRefusal reason) {
  // Positional like the table of edit refusals, here in the order of SettingRefusal.
  static constexpr std::string_view kNames[] = {"needsOwnAct",  "notWritable", "invalidValue", "folderRemoved",
                                                "notClearable", "writeFailed", "notProposed",  "runStopped"};
  auto i = static_cast<size_t>(reason);
  return i < std::size(kNames) ? kNames[i] : "writeFailed";
}

SettingChange& SettingChange::operator=(const SettingChange& o) {
  // The self-assignment test is essential: without it, the wipes below would destroy the very
  // texts about to be copied.
  if (this != &o) {
    // The wipes come before the assignments, because assigning may release the old buffer or
    // overwrite only part of it, after which the old characters are out of reach.
    wipe_text(previous);
    wipe_text(previous_folder);
    intent_id = o.intent_id;
    previous = o.previous;
    previous_folder = o.previous_folder;
  }
  return *this;
}

// Wipes the target's old texts first, as the copy does. Moving from an optional leaves it set, so
// the source's destructor still calls wipe_text, which accepts an emptied string.
SettingChange& SettingChange::operator=(SettingChange&& o) noexcept {
  if (this != &o) {
    wipe_text(previous);
    wipe_text(previous_folder);
    intent_id = std::move(o.intent_id);
    previous = std::move(o.previous);
    previous_folder = std::move(o.previous_folder);
  }
  return *this;
}

// The body runs before the members are destroyed, so the characters are overwritten while their
// storage still belongs to this object.
SettingChange::~SettingChange() {
  wipe_text(previous);
  wipe_text(previous_folder);
}

void serialize_setting_change(std::string& out, const SettingChange& c) {
  out.push_back('{');
  key(out, "intentId", true);
  write_json_text(out, c.intent_id);
  key(out, "previous");
  // The earlier value is written out in full, so the resulting string holds a copy that the wiping
  // in SettingChange does not reach.
  write_optional_text(out, c.previous);
  key(out, "previousFolder");
  write_optional_text(out, c.previous_folder);
  out.push_back('}');
}

// Refusals are grouped by what was refused, each with an index and a named reason. Edits also
// carry their note id and settings their intent id.
void serialize_apply_outcome(std::string& out, const ApplyOutcome& a) {
  out.push_back('{');
  key(out, "applied", true);
  write_u64(out, a.applied);
  key(out, "refused");
  write_list(out, a.refused, [](std::string& o, const EditRefusalEntry& e) {
    o.push_back('{');
    key(o, "noteId", true);
    write_json_text(o, e.note_id);
    key(o, "index");
    write_u64(o, e.index);
    key(o, "reason");
    write_json_text(o, edit_refusal_name(e.reason));
    o.push_back('}');
  });
  key(out, "notesWritten");
  write_text_list(out, a.notes_written);
  key(out, "settingsChanged");
  write_list(out, a.settings_changed, serialize_setting_change);
  key(out, "refusedSettings");
  write_list(out, a.refused_settings, [](std::string& o, const SettingRefusalEntry& e) {
    o.push_back('{');
    key(o, "intentId", true);
    write_json_text(o, e.intent_id);
    key(o, "index");
    write_u64(o, e.index);
    key(o, "reason");
    write_json_text(o, setting_refusal_name(e.reason));
    o.push_back('}');
  });
  key(out, "notesCreated");
  write_text_list(out, a.notes_created);
  key(out, "refusedNewNotes");
  // A refused new note is identified by its index alone, and its reason shares the names used for
  // edits.
  write_list(out, a.refused_new_notes, [](std::string& o, const NewNoteRefusal& e) {
    o.push_back('{');
    key(o, "index", true);
    write_u64(o, e.index);
    key(o, "reason");
    write_json_text(o, edit_refusal_name(e.reason));
    o.push_back('}');
  });
  key(out, "restorePoints");
  write_list(out, a.restore_points, write_restore_point);
  out.push_back('}');
}

void AppliedRun::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "runId", true);
  write_json_text(out, run_id);
  key(out, "restorePoints");
  write_list(out, restore_points, write_restore_point);
  key(out, "notesCreated");
  // A count here, whereas serialize_apply_outcome writes a list of texts under the same member
  // name; a reader must not treat the two alike.
  write_u64(out, notes_created);
  key(out, "settings");
  write_list(out, settings, serialize_setting_change);
  out.push_back('}');
}

void UndoOutcome::serialize(std::string& out) const {
  out.push_back('{');
  key(out, "reverted", true);
  write_u64(out, reverted);
  key(out, "failed");
  // The only list in this record; the other three members are counts.
  write_text_list(out, failed);
  key(out, "notesCreatedNotReverted");
  write_u64(out, notes_created_not_reverted);
  key(out, "settingsReverted");
  write_u64(out, settings_reverted);
  out.push_back('}');
}

}  // namespace zuvo::agent
