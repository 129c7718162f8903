// The setter rows and the run that puts a plan through the pipeline.
#include "core/plugins/prefs/setters.h"

#include <asio/detached.hpp>
#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/grants.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/layout_records.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/plugins/prefs/writers.h"
#include "core/session/state.h"
#include "core/task.h"
#include "core/vault_label/blob.h"
#include "protocol/canonical_json.h"
#include "protocol/wipe.h"
#include "protocol/prefs_embedded.h"
#include "protocol/saved_view.h"
#include "protocol/saved_view_interface.h"
#include "protocol/secure.h"

namespace zuvo::prefs {
namespace {

using J = nlohmann::ordered_json;
using Decoded = Result<SetterPlan, J>;

// Pointer to a data member of Prefs. The row builders below take one, so a single builder serves
// many keys: the table names the member once, as in &Prefs::ribbon_visible, and the mutation later
// reaches it in whatever document it is handed with p.*member.
template <typename T>
using Member = T Prefs::*;

const char* flag(bool b) { return b ? "true" : "false"; }

// Gives the second of two kinds of refusal. An argument error is a JSON record that a decoder
// returns before a plan exists; this one comes from a plan's check or from the run, and run_setter
// turns it into text with serialize_prefs_write_error.
PlanResult error_reply(PrefsWriteErrorKind kind) { return std::unexpected(write_error(kind)); }

// A check that needs nothing but the decoded arguments.
template <typename Pred>
auto pure_check(Pred refuse) {
  // The predicate is copied into the closure, and the coroutine reads it through that closure when
  // it runs. The plan that owns the check must therefore stay alive until the awaitable has
  // finished; run_setter_plan holds it in a shared pointer across the co_await. The predicates
  // passed in test values computed at decode time, so the answer does not depend on the document.
  return [refuse](PrefsWriteContext&, const Path&) -> asio::awaitable<std::optional<PlanResult>> {
    if (refuse()) co_return error_reply(PrefsWriteErrorKind::InvalidValue);
    co_return std::nullopt;
  };
}

// The refusal of the argument under `key`: missing when it is absent or
// null, else `reason`.
J refusal(const nlohmann::json& args, std::string_view key, std::string_view reason) {
  const nlohmann::json* v = find_arg(args, key);
  // A record without a reason is what invalid_args_text later words as a missing required key. An
  // explicit null therefore reads to the caller just like an absent argument, even when a reader
  // has supplied its own message.
  if (!v || v->is_null()) return invalid_args_record(key);
  return invalid_args_record(key, reason);
}

// An absent or null argument still comes out as missing, because refusal() drops the type reason
// in that case. Callers can use this for both failures without testing for presence first.
J wrong_type(const nlohmann::json& args, std::string_view key, ArgType expected) {
  return refusal(args, key, invalid_type_reason(expected));
}

// A list whose elements are not all texts is refused for the element.
J wrong_text_list(const nlohmann::json& args, std::string_view key) {
  // For "items": "x" the reason names a sequence, since the argument itself has the wrong type.
  // For "items": [1] the outer type is right and an element is not, so the reason names a string.
  // An absent argument passes through as missing.
  const nlohmann::json* v = find_arg(args, key);
  return wrong_type(args, key, v && v->is_array() ? ArgType::String : ArgType::Sequence);
}

// A text, a boolean or a list of texts under `key` (text_arg, bool_arg,
// text_list_arg); the refusal names the type the reader takes.
template <typename Read>
auto required(Read read, const nlohmann::json& args, std::string_view key)
    -> Result<typename decltype(read(args, key))::value_type, J> {
  using T = typename decltype(read(args, key))::value_type;
  // The reader's optional says just that it failed, not why. The result type T picks the expected
  // type named in the refusal, so the message follows from the reader passed in and cannot be
  // mismatched at the call.
  auto value = read(args, key);
  if (value) return std::move(*value);
  if constexpr (std::is_same_v<T, bool>) return std::unexpected(wrong_type(args, key, ArgType::Boolean));
  else if constexpr (std::is_same_v<T, std::string>) return std::unexpected(wrong_type(args, key, ArgType::String));
  else {
    // Stops the build when a reader of a fourth result type is passed, which would otherwise be
    // refused with the wording for text lists.
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    return std::unexpected(wrong_text_list(args, key));
  }
}

// Absent or null: none; a whole number of 0..2^32-1 written without fraction
// or exponent: the number; anything else: an argument error.
Result<std::optional<uint32_t>, J> optional_u32(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<uint32_t>();
  // The order of the tests decides the message: "5" as a text is a wrong type, while a number that
  // does not fit gets the out-of-range reason below.
  if (!v->is_number()) return std::unexpected(wrong_type(args, key, ArgType::Number));
  // The parser keeps 5 as an unsigned integer, -1 as a signed one and 5.0 or 5e0 as a float, so
  // the last three fail the first half of the test. The second half refuses 4294967296 and lets
  // 4294967295 through. The 64-bit read comes second because it is meaningful just for an unsigned
  // value, and it has to precede the narrowing cast, which would wrap.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(invalid_args_record(key, kOutOfRangeReason));
  return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
}

// Absent and null are refused here because optional_u32 accepts both as none. With them gone, a
// successful result holds a number, which is what makes the double dereference at the end valid.
Result<uint32_t, J> required_u32(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v || v->is_null()) return std::unexpected(invalid_args_record(key));
  auto n = optional_u32(args, key);
  if (!n) return std::unexpected(n.error());
  return **n;
}

// Two layers of optional come back from the reader: an empty outer one means the argument has the
// wrong type, while the inner one is the value to store and may itself be none. Setters that use
// this treat none as clearing their key.
Result<std::optional<std::string>, J> optional_text(const nlohmann::json& args, std::string_view key) {
  auto v = nullable_text_arg(args, key);
  if (!v) return std::unexpected(wrong_type(args, key, ArgType::String));
  return std::move(*v);
}

// Absent or null: none; otherwise a list of texts.
Result<std::optional<std::vector<std::string>>, J> optional_text_list(const nlohmann::json& args,
                                                                      std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  // Null has to be caught before text_list_arg, or it would end in a refusal. The difference
  // between none and an empty list is kept for the caller; keymap_row acts differently on the two.
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  auto list = text_list_arg(args, key);
  if (!list) return std::unexpected(wrong_text_list(args, key));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<SetMutation, J> required_mutation(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  // Just absence is tested here. A null goes on to read_set_mutation, and if that refuses it,
  // refusal() replaces the reader's message with the missing-key form.
  if (!v) return std::unexpected(invalid_args_record(key));
  auto m = read_set_mutation(*v);
  if (!m) return std::unexpected(refusal(args, key, m.error()));
  return std::move(*m);
}

// Wraps a plain assignment as a plan that ignores the load status and returns the default
// decision. The closures are not mutable, so what they captured is copied into the document and
// not moved: the mutation leaves the plan as it was and would give the same result if called
// again. Checks, log fields, effects and answers are left unset for the caller to add.
SetterPlan assign_plan(std::function<void(Prefs&)> assign) {
  SetterPlan plan;
  plan.mutation = [assign = std::move(assign)](Prefs& p, PrefsLoadStatus) {
    assign(p);
    return MutationDecision{};
  };
  return plan;
}

// ---- generic shapes

// A boolean argument into a boolean key; the event names the value.
template <typename T>
SetterRow flag_row(std::string_view command, std::string_view field, std::string_view arg, std::string_view log_key,
                   Member<T> member) {
  // The closures keep string views and own no text, so `arg` and `log_key` must outlive the table.
  // The calls in build_rows pass string literals, which do; a name built at run time would leave
  // the view dangling.
  return {command, field, [arg, log_key, member](const nlohmann::json& args) -> Decoded {
            // TRY leaves the decoder with the argument error when the reader refuses, so the lines
            // after it deal with a decoded value. The other decoders rely on the same early
            // return.
            const bool value = TRY(required(bool_arg, args, arg));
            SetterPlan plan = assign_plan([member, value](Prefs& p) { p.*member = value; });
            // Runs after the document has been written, when log_written asks for it. Decoding a
            // request therefore logs nothing, and a refused or unchanged write never reaches this
            // closure.
            plan.log_fields = [log_key, value] { return LogFields{{std::string(log_key), flag(value)}}; };
            return plan;
          }};
}

// An optional text under "value" (or `arg`) into an optional text key; the
// event carries no value.
SetterRow text_row(std::string_view command, std::string_view field, std::string_view arg,
                   Member<std::optional<std::string>> member) {
  return {command, field, [arg, member](const nlohmann::json& args) -> Decoded {
            auto value = TRY(optional_text(args, arg));
            // text_setting_plan sets no log fields, so the event holds just its name and the
            // field. A null or absent argument stores none.
            return text_setting_plan(member, std::move(value));
          }};
}

// A list of texts replacing a list key whole; the event counts the entries.
SetterRow list_row(std::string_view command, std::string_view field, std::string_view arg,
                   Member<std::vector<std::string>> member) {
  return {command, field, [arg, member](const nlohmann::json& args) -> Decoded {
            auto list = TRY(required(text_list_arg, args, arg));
            // Read before the list is moved into the mutation on the next line; afterwards the
            // size would no longer be that of the request.
            const size_t count = list.size();
            SetterPlan plan = assign_plan([member, list = std::move(list)](Prefs& p) { p.*member = list; });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(count)}}; };
            return plan;
          }};
}

// A SetMutation on a set-valued key; answers the additions left out.
SetterRow set_row(std::string_view command, std::string_view field) {
  // The same `field` names the set to change and the key the event reports. The row's extra last
  // member, "mutation", is the argument that run_setter refuses when the request gives it twice.
  return {command, field, [field](const nlohmann::json& args) -> Decoded {
            auto mutation = TRY(required_mutation(args, "mutation"));
            // Counts of what was asked for, taken before the move below. They cover the plain add
            // and remove lists; duplicates are counted, and so are entries that turn out to change
            // nothing. The prefix members and add_unless_removed do not enter these two numbers.
            const size_t added = mutation.add.size(), removed = mutation.remove.size();
            // Shared cell between three closures: the mutation fills it under the pipeline, and
            // the log fields and the answer read it later. Capturing a plain number would give
            // each closure its own copy, and both readers would see the initial 0.
            auto refused = std::make_shared<uint64_t>(0);
            SetterPlan plan;
            plan.mutation = [field, mutation = std::move(mutation), refused](Prefs& p, PrefsLoadStatus) {
              *refused = apply_set_mutation(p, field, mutation);
              return MutationDecision{};
            };
            plan.log_fields = [added, removed, refused] {
              return LogFields{{"added", std::to_string(added)},
                               {"removed", std::to_string(removed)},
                               {"refused", std::to_string(*refused)}};
            };
            // Evaluated at the end of the run. When three additions are requested and one does not
            // fit the budget, the answer is 1; when nothing was left out it is 0, so the caller
            // can tell a partial success from a full one.
            plan.answer = [refused] { return J(*refused); };
            return plan;
          },
          "mutation"};
}

// An object whose every value is a text.
Result<TextMap, J> required_text_map(const nlohmann::json& args, std::string_view key) {
  // The map is built apart from the document, so a bad value refuses the whole request and no
  // half-read map is stored. {"a": 1} is refused with the string type under the argument's name,
  // not under "a". An empty object is accepted and, as the key is replaced whole, empties it.
  const nlohmann::json* v = find_arg(args, key);
  if (!v || !v->is_object()) return std::unexpected(wrong_type(args, key, ArgType::Object));
  TextMap out;
  for (const auto& [k, value] : v->items()) {
    if (!value.is_string()) return std::unexpected(wrong_type(args, key, ArgType::String));
    out[k] = value.get<std::string>();
  }
  return out;
}

// An object whose every value is a list of texts.
Result<ListMap, J> required_list_map(const nlohmann::json& args, std::string_view key) {
  // Checks two levels and names the type missing at each: {"a": "x"} lacks a sequence, {"a": [1]}
  // lacks a string. As with the text map, one bad element refuses the request as a whole.
  const nlohmann::json* v = find_arg(args, key);
  if (!v || !v->is_object()) return std::unexpected(wrong_type(args, key, ArgType::Object));
  ListMap out;
  for (const auto& [k, value] : v->items()) {
    if (!value.is_array()) return std::unexpected(wrong_type(args, key, ArgType::Sequence));
    // Creates the entry before its elements are read, so {"a": []} keeps "a" with an empty list
    // instead of dropping it.
    auto& list = out[k];
    for (const auto& e : value) {
      if (!e.is_string()) return std::unexpected(wrong_type(args, key, ArgType::String));
      list.push_back(e.get<std::string>());
    }
  }
  return out;
}

// A map of texts replacing a map key whole; the event counts the entries.
SetterRow text_map_row(std::string_view command, std::string_view field, std::string_view arg,
                       Member<TextMap> member) {
  return {command, field, [arg, member](const nlohmann::json& args) -> Decoded {
            auto map = TRY(required_text_map(args, arg));
            // Taken before the map moves into the mutation, as in list_row.
            const size_t count = map.size();
            SetterPlan plan = assign_plan([member, map = std::move(map)](Prefs& p) { p.*member = map; });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(count)}}; };
            return plan;
          }};
}

// A record read by one of the layout readers; a missing argument or a
// refused record is an argument error, the reader's message its reason.
template <typename Read>
auto required_record(Read read, const nlohmann::json& args, std::string_view key)
    -> Result<typename decltype(read(args))::value_type, J> {
  // Presence is all that is checked before the reader runs; null is passed on to it. If the reader
  // refuses null, refusal() reports the argument as missing, and for another value it passes on
  // the reader's message.
  const nlohmann::json* v = find_arg(args, key);
  if (!v) return std::unexpected(invalid_args_record(key));
  auto r = read(*v);
  if (!r) return std::unexpected(refusal(args, key, r.error()));
  return std::move(*r);
}

// Values the strict reader of the stored document would refuse (nesting past
// its depth limits) never reach the document: it would no longer read.
bool view_reads_back(const SavedView& view) {
  // Tests by doing: the view is written in the document's own canonical form and parsed again by
  // the reader used for stored views. No limit is repeated here, so the test follows the reader if
  // its limits change.
  JsonBuffer out;
  write_saved_views_canonical_json(out, {view}, {});
  return parse_saved_views(out).has_value();
}
// The same round trip for color groups. The zuvo:: qualifier matters: it picks the reader of the
// stored form, while color_groups_row takes the reader of the same name from the prefs namespace
// for the argument.
bool groups_read_back(const std::vector<ColorGroup>& groups) {
  JsonBuffer out;
  write_color_groups_canonical_json(out, groups);
  return zuvo::read_color_groups(std::string_view(out)).has_value();
}

// The first readable view with the id is replaced whole, else it is added.
void upsert_view(Prefs& p, const SavedView& view) {
  auto& views = p.saved_views.views;
  // A replaced view keeps its position in the list, and a new one goes to the end. The search
  // stops at the first match, so a later entry with the same id would stay as it is;
  // delete_view_row, in contrast, removes every match.
  auto it = std::find_if(views.begin(), views.end(), [&](const SavedView& v) { return v.id == view.id; });
  if (it != views.end()) *it = view;
  else views.push_back(view);
}

// ---- shared checks

constexpr std::string_view kRemoteProviders[] = {"openrouter", "opencode-go", "ollama-cloud", "opencode-zen"};
// An exact comparison: a name that differs in case or has a space around it is not found. Both the
// provider setter and the consent setter refuse a name missing from this list, so adding a
// provider here opens it in both.
bool is_remote_provider(std::string_view id) {
  return std::find(std::begin(kRemoteProviders), std::end(kRemoteProviders), id) != std::end(kRemoteProviders);
}

// The write folders of a grant that the exclusions cover; false when none is.
// An excluded root refuses only a root write folder here: the grant is kept,
// and the checks at use, where the root covers everything, refuse its writes.
bool write_folder_covered(const std::set<std::string>& excluded, const std::set<std::string>& write,
                          const Prefs& current) {
  // Three sources are merged: the exclusions of the grant itself and the two exclusion lists of
  // the document. The sets passed in must already hold folder keys; the document's lists are
  // converted here, since text spelled differently would not compare equal. An empty write set
  // gives false whatever is excluded.
  std::set<std::string> all = excluded;
  for (const auto& f : current.ai_excluded_folders) all.insert(folder_key_for(f));
  for (const auto& f : current.cli_excluded_folders) all.insert(folder_key_for(f));
  return std::any_of(write.begin(), write.end(), [&](const std::string& w) { return granted(w, all); });
}

// A working copy of the document wipes its provider key when dropped.
struct WorkingCopy {
  // Refers to the copy and does not own it, so it must be declared after the Prefs it names.
  // Locals are destroyed in reverse order, and the wipe then runs while the document still exists.
  // It also covers the accepted path: after p = std::move(work), a short key text may still sit in
  // the moved-from storage.
  Prefs& doc;
  ~WorkingCopy() { wipe_provider_key(doc); }
};


// A function-local static is created on first use and its construction is thread-safe, so the
// mutex can be used during the start of the program whatever the order in which other statics are
// set up.
std::mutex& tag_release_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference without locking. A caller must hold tag_release_mutex() for as long as it
// reads or replaces the slot, as install_tag_model_release and the effect in auto_tag_row do.
std::shared_ptr<TagModelRelease>& tag_release_slot() {
  static std::shared_ptr<TagModelRelease> slot;
  return slot;
}

// ---- rows with their own mutation

SetterRow keymap_row() {
  // Null or absent chords remove the entry, so the map no longer mentions the command. An empty
  // list is something else: it is stored and stays in the map as a binding with no chords.
  return {"set_keymap_binding", "keymap", [](const nlohmann::json& args) -> Decoded {
            auto id = TRY(required(text_arg, args, "commandId"));
            auto chords = TRY(optional_text_list(args, "chords"));
            // Both this flag and the count must be taken before `chords` is moved into the
            // mutation. A moved-from optional still says it holds a value, but its list would have
            // lost its entries.
            const bool removed = !chords;
            const size_t count = chords ? chords->size() : 0;
            SetterPlan plan = assign_plan([id, chords = std::move(chords)](Prefs& p) {
              if (chords) p.keymap[id] = *chords;
              else p.keymap.erase(id);
            });
            plan.log_fields = [removed, count] {
              return LogFields{{"removed", flag(removed)}, {"count", std::to_string(count)}};
            };
            return plan;
          }};
}

SetterRow layout_row() {
  return {"set_editor_layout", "editor_layout", [](const nlohmann::json& args) -> Decoded {
            const EditorLayout layout = TRY(required_record(read_editor_layout, args, "layout"));
            SetterPlan plan = assign_plan([layout](Prefs& p) { p.editor_layout = layout; });
            // The event carries the two collapsed flags and leaves the rest of the layout out.
            plan.log_fields = [layout] {
              return LogFields{{"left_collapsed", flag(layout.left_collapsed)},
                               {"right_collapsed", flag(layout.right_collapsed)}};
            };
            return plan;
          }};
}

SetterRow color_groups_row() {
  return {"set_color_groups", "color_groups", [](const nlohmann::json& args) -> Decoded {
            // The prefs:: reader takes the argument's form. Its failure is an argument error,
            // whereas groups that it accepts but that would not read back from the document are
            // refused later as an invalid value.
            auto groups = TRY(required_record(prefs::read_color_groups, args, "groups"));
            const size_t count = groups.size();
            // The round trip runs while decoding, before the groups are moved away, and just the
            // verdict is kept. The check reports it, so the request ends before the document is
            // touched.
            const bool refused = !groups_read_back(groups);
            SetterPlan plan = assign_plan([groups = std::move(groups)](Prefs& p) { p.color_groups = groups; });
            plan.check = pure_check([refused] { return refused; });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(count)}}; };
            return plan;
          }};
}

SetterRow upsert_view_row() {
  return {"upsert_saved_view", "saved_views", [](const nlohmann::json& args) -> Decoded {
            SavedView view = TRY(required_record(deserialize_saved_view_interface, args, "view"));
            const bool refused = !view_reads_back(view);
            // The number of views is known once the mutation has run on the loaded document, so it
            // travels to the log fields in a shared cell. Decoding can tell nothing but the one
            // view it was given.
            auto count = std::make_shared<size_t>(0);
            SetterPlan plan = assign_plan([view = std::move(view), count](Prefs& p) {
              upsert_view(p, view);
              *count = p.saved_views.views.size();
            });
            plan.check = pure_check([refused] { return refused; });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(*count)}}; };
            return plan;
          }};
}

SetterRow approval_row() {
  // Sets or withdraws the approval of a view and can store the view's definition in the same
  // write, so that an approved version and its definition cannot be saved one without the other.
  // With viewId "v1" and version 3, the approvals hold "v1" as 3; with a null version the entry
  // goes away.
  return {"set_view_approval", "view_approvals", [](const nlohmann::json& args) -> Decoded {
            auto id = TRY(required(text_arg, args, "viewId"));
            auto version = TRY(optional_u32(args, "version"));
            std::optional<SavedView> definition;
            // Null counts as not given and is filtered out first. What reaches the reader is a
            // real value, so its message can be used directly without the missing-key case of
            // refusal().
            if (const nlohmann::json* d = find_arg(args, "definition"); d && !d->is_null()) {
              auto read = deserialize_saved_view_interface(*d);
              if (!read) return std::unexpected(invalid_args_record("definition", read.error()));
              definition = std::move(*read);
            }
            // Refuses a definition whose id is not the viewId, which would approve one view while
            // changing another, and one that would not read back. Without a definition the test is
            // false. It has to run before the definition is moved into the mutation.
            const bool refused = definition && (definition->id != id || !view_reads_back(*definition));
            auto count = std::make_shared<size_t>(0);
            // The definition is stored first and the approval second, on the same document.
            // Withdrawing an approval with a definition attached still stores that definition, as
            // the two steps are independent. The count is that of approvals, not views.
            SetterPlan plan = assign_plan([id, version, definition = std::move(definition), count](Prefs& p) {
              if (definition) upsert_view(p, *definition);
              if (version) p.view_approvals[id] = *version;
              else p.view_approvals.erase(id);
              *count = p.view_approvals.size();
            });
            plan.check = pure_check([refused] { return refused; });
            const bool approved = version.has_value();
            plan.log_fields = [approved, count] {
              return LogFields{{"approved", flag(approved)}, {"count", std::to_string(*count)}};
            };
            return plan;
          }};
}

SetterRow theme_row() {
  return {"set_theme", "theme", [](const nlohmann::json& args) -> Decoded {
            std::optional<ThemeChoice> theme;
            // An absent argument leaves the theme empty. A present one, null included, is left to
            // read_theme_choice to accept or refuse.
            if (const nlohmann::json* v = find_arg(args, "theme")) {
              auto read = read_theme_choice(*v);
              if (!read) return std::unexpected(invalid_args_record("theme", read.error()));
              theme = *read;
            }
            SetterPlan plan = assign_plan([theme](Prefs& p) { p.theme = theme; });
            // An empty choice is logged as "system". The name is copied into a string here, so the
            // log closure does not depend on the decoded value.
            const std::string name = theme ? std::string(theme_choice_text(*theme)) : std::string("system");
            plan.log_fields = [name] { return LogFields{{"value", name}}; };
            return plan;
          }};
}

SetterRow home_cards_row() {
  return {"set_home_cards", "home_cards", [](const nlohmann::json& args) -> Decoded {
            auto cards = TRY(required_record(prefs::read_home_cards, args, "cards"));
            // Validation runs on the decoded cards before they move into the mutation. Cards of
            // the wrong form fail one line earlier as an argument error; well-formed cards that
            // break the rules end as an invalid value through the check.
            const bool refused = !validate_home_cards(cards);
            const size_t count = cards.size();
            SetterPlan plan = assign_plan([cards = std::move(cards)](Prefs& p) { p.home_cards = cards; });
            plan.check = pure_check([refused] { return refused; });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(count)}}; };
            return plan;
          }};
}

SetterRow item_order_row() {
  return {"set_item_order", "item_order", [](const nlohmann::json& args) -> Decoded {
            auto map = TRY(required_list_map(args, "order"));
            // Adds up the entries of the lists for the event. An order of {"a": ["x", "y"], "b":
            // []} gives 2 containers and 2 items. Both totals are taken before the map is moved.
            size_t items = 0;
            for (const auto& [k, list] : map) items += list.size();
            const size_t containers = map.size();
            SetterPlan plan = assign_plan([map = std::move(map)](Prefs& p) { p.item_order = map; });
            plan.log_fields = [containers, items] {
              return LogFields{{"containers", std::to_string(containers)}, {"items", std::to_string(items)}};
            };
            return plan;
          }};
}

SetterRow ribbon_items_row() {
  return {"set_ribbon_items", "ribbon_items", [](const nlohmann::json& args) -> Decoded {
            auto items = TRY(required(text_list_arg, args, "items"));
            // The limits are inclusive: 128 entries pass and 129 do not, and an entry may have 200
            // but not 201. The size is in bytes of the encoded text, so letters that take two
            // bytes each fill an entry after 100.
            const bool refused = items.size() > 128 || std::any_of(items.begin(), items.end(), [](const std::string& e) {
                                   return e.size() > 200;
                                 });
            const size_t count = items.size();
            SetterPlan plan = assign_plan([items = std::move(items)](Prefs& p) { p.ribbon_items = items; });
            plan.check = pure_check([refused] { return refused; });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(count)}}; };
            return plan;
          }};
}

SetterRow delete_view_row() {
  return {"delete_saved_view", "saved_views", [](const nlohmann::json& args) -> Decoded {
            auto id = TRY(required(text_arg, args, "id"));
            auto count = std::make_shared<size_t>(0);
            // Removes the view from the three places that hold its id, in one mutation. Leaving
            // one out would keep an order entry or an approval for a view that is gone, and a
            // later view with the same id would inherit that approval. An unknown id removes
            // nothing and is not an error; the count is what remains.
            SetterPlan plan = assign_plan([id, count](Prefs& p) {
              std::erase_if(p.saved_views.views, [&](const SavedView& v) { return v.id == id; });
              std::erase(p.view_order, id);
              p.view_approvals.erase(id);
              *count = p.saved_views.views.size();
            });
            plan.log_fields = [count] { return LogFields{{"count", std::to_string(*count)}}; };
            return plan;
          }};
}

SetterRow horizon_row() {
  return {"set_reminder_horizon_days", "reminder_horizon_days", [](const nlohmann::json& args) -> Decoded {
            auto days = TRY(optional_u32(args, "days"));
            SetterPlan plan = assign_plan([days](Prefs& p) { p.reminder_horizon_days = days; });
            // Without a number the event has no value field at all, in contrast to
            // chat_history_budget, which spells out the absence.
            plan.log_fields = [days] {
              return days ? LogFields{{"value", std::to_string(*days)}} : LogFields{};
            };
            return plan;
          }};
}

SetterRow auto_lock_row() {
  return {"set_auto_lock_timeout", "auto_lock_seconds", [](const nlohmann::json& args) -> Decoded {
            const uint32_t seconds = TRY(required_u32(args, "seconds"));
            // The document gets the number as it was sent. The running session gets what the hook
            // makes of it, in the effect below, so the two may differ.
            SetterPlan plan = assign_plan([seconds](Prefs& p) { p.auto_lock_seconds = seconds; });
            plan.log_fields = [seconds] { return LogFields{{"value", std::to_string(seconds)}}; };
            // Effects run just when the pipeline reports the document as written, so the session
            // never takes a timeout that was not saved. Together with the flag below, the new
            // timeout is in force before the event is logged.
            plan.effect = [seconds](PrefsWriteContext& ctx, const Path&) -> asio::awaitable<void> {
              store_auto_lock_seconds(ctx.state, Hooks::auto_lock_timeout_secs(seconds));
              co_return;
            };
            plan.effect_before_event = true;
            return plan;
          }};
}

SetterRow capture_row() {
  return {"set_screen_capture_protection", "screen_capture_protection", [](const nlohmann::json& args) -> Decoded {
            const bool enabled = TRY(required(bool_arg, args, "enabled"));
            SetterPlan plan = assign_plan([enabled](Prefs& p) { p.screen_capture_protection = enabled; });
            plan.log_fields = [enabled] { return LogFields{{"value", flag(enabled)}}; };
            plan.effect = [enabled](PrefsWriteContext& ctx, const Path&) -> asio::awaitable<void> {
              // Hooks are optional; without them the setting is stored and nothing is applied at
              // run time. This effect runs after the event, since the plan does not ask for the
              // earlier order.
              if (ctx.hooks) ctx.hooks->apply_capture_protection(enabled, "runtime_apply");
              co_return;
            };
            return plan;
          }};
}

// Mode and note are replaced as a pair. A request that gives a mode and no note clears the stored
// note, so a caller that wants to keep it must send it again. No log fields are set, which keeps
// both texts out of the event.
SetterRow startup_row() {
  return {"set_startup_open", "startup_open", [](const nlohmann::json& args) -> Decoded {
            auto mode = TRY(optional_text(args, "mode"));
            auto note = TRY(optional_text(args, "note"));
            return assign_plan([mode = std::move(mode), note = std::move(note)](Prefs& p) {
              p.startup_open = mode;
              p.startup_open_note = note;
            });
          }};
}

// The runtime icon and label caches take an entry only while the vault's
// slot is still unlocked, under its read guard: a vault locked since the
// write has dropped its entries, and a late one would show on the vault
// list while it is locked (its label also when vault names are hidden).
template <typename Cache>
void cache_while_unlocked(VaultRuntimeState& state, const VaultId& id, Cache cache) {
  // The guard lives until the function returns, so the state test and cache() happen under the
  // same hold. Testing first and caching after the guard is released would let the vault lock in
  // between. The callback runs at once, which is why icon_row can capture by reference.
  SlotReadGuard guard = state.slots.read(id);
  if (slot_kind_of(state.slots.lookup(guard)) == SlotKind::Unlocked) cache();
}

// The vault written is the one whose root passed the locked target check.
SetterRow icon_row() {
  return {"vault_set_icon", "icon", [](const nlohmann::json& args) -> Decoded {
            auto icon = TRY(optional_text(args, "icon"));
            const bool cleared = !icon;
            SetterPlan plan = assign_plan([icon](Prefs& p) { p.icon = icon; });
            plan.log_fields = [cleared] { return LogFields{{"cleared", flag(cleared)}}; };
            plan.effect = [icon](PrefsWriteContext& ctx, const Path& root) -> asio::awaitable<void> {
              // The vault is identified from the root that run_setter_plan hands to the effect,
              // not by asking which vault is active now. The user may have switched vaults while
              // the write was awaited.
              const VaultId id = vault_id_for_root(root);
              cache_while_unlocked(ctx.state, id, [&] { ctx.state.labels.cache_icon(id, icon); });
              co_return;
            };
            plan.effect_before_event = true;
            return plan;
          }};
}

SetterRow label_row() {
  return {"vault_set_label", "label", [](const nlohmann::json& args) -> Decoded {
            auto label = TRY(optional_text(args, "label"));
            const bool cleared = !label;
            SetterPlan plan = assign_plan([label](Prefs& p) { p.label = label; });
            plan.log_fields = [cleared] { return LogFields{{"cleared", flag(cleared)}}; };
            // Unlike the icon, a label is cached and also written back beyond the preferences
            // document, and that second step is awaited. The guard is therefore a local of this
            // coroutine and is kept across the suspension; cache_while_unlocked would release it
            // too early.
            plan.effect = [label](PrefsWriteContext& ctx, const Path& root) -> asio::awaitable<void> {
              const VaultId id = vault_id_for_root(root);
              // A vault locked since the write keeps its sealed label and
              // gains no label key: the guard holds the lock off until the
              // write-back is done.
              SlotReadGuard guard = ctx.state.slots.read(id);
              // Leaving here skips both the cache and the write-back. The label already written to
              // the preferences stays.
              if (slot_kind_of(ctx.state.slots.lookup(guard)) != SlotKind::Unlocked) co_return;
              ctx.state.labels.cache_label(id, label);
              co_await vault_label::write_back_vault_label(ctx.provider, ctx.io, platform_keychain(),
                                                           root, id, label);
            };
            plan.effect_before_event = true;
            return plan;
          }};
}

SetterRow custom_theme_row() {
  return {"set_custom_theme", "custom_theme", [](const nlohmann::json& args) -> Decoded {
            auto theme = TRY(optional_text(args, "customTheme"));
            // Taken before the theme is moved. The event says whether a theme is set and leaves
            // out its text.
            const bool set = theme.has_value();
            SetterPlan plan = assign_plan([theme = std::move(theme)](Prefs& p) { p.custom_theme = theme; });
            plan.log_fields = [set] { return LogFields{{"set", flag(set)}}; };
            return plan;
          }};
}

SetterRow auto_tag_row() {
  return {"set_auto_tag_enabled", "auto_tag_enabled", [](const nlohmann::json& args) -> Decoded {
            const bool enabled = TRY(required(bool_arg, args, "enabled"));
            SetterPlan plan = assign_plan([enabled](Prefs& p) { p.auto_tag_enabled = enabled; });
            plan.log_fields = [enabled] { return LogFields{{"value", flag(enabled)}}; };
            // Just turning the feature off has an effect. Turning it on stores the flag and does
            // nothing else here.
            if (!enabled)
              plan.effect = [](PrefsWriteContext&, const Path&) -> asio::awaitable<void> {
                // The pointer is copied under the mutex and used after it is released, so the job
                // never holds up install_tag_model_release. The copy also keeps the object alive:
                // if another release is installed while the job waits or runs, the old one lasts
                // until the job ends.
                std::shared_ptr<TagModelRelease> release;
                {
                  std::lock_guard lock(tag_release_mutex());
                  release = tag_release_slot();
                }
                // Nothing has been installed, or it was replaced by null. The setting is stored
                // all the same.
                if (!release) co_return;
                // Nobody waits for the job or learns how it ended.
                auto job = [release] {
                  release->release_tag_models();
                  return true;
                };
                // The job is handed off and the effect returns without waiting for it, so the
                // setter's answer does not wait for the models to be released.
                run_blocking(std::move(job), asio::detached);
              };
            return plan;
          }};
}

SetterRow calendar_row() {
  return {"set_calendar_setting", "calendar_settings", [](const nlohmann::json& args) -> Decoded {
            auto setting = TRY(required(text_arg, args, "setting"));
            auto value = TRY(optional_text(args, "value"));
            // The grammar judges setting and value together and answers a word for the log, or
            // nothing when the pair is not allowed. The check below turns that absence into a
            // refusal, so the mutation can use `setting` as a key without testing it again.
            const auto entry = calendar_setting_entry(setting, value);
            const bool cleared = !value;
            SetterPlan plan = assign_plan([setting, value](Prefs& p) {
              if (value) p.calendar_settings[setting] = *value;
              else p.calendar_settings.erase(setting);
            });
            plan.check = pure_check([ok = entry.has_value()] { return !ok; });
            // The word is one of a few fixed ones, so the event shows the type of setting and not
            // the key or its value, which may name a calendar. A refused entry gives an empty word
            // here, but its plan ends at the check and logs nothing.
            const std::string word(entry.value_or(""));
            plan.log_fields = [word, cleared] { return LogFields{{"entry", word}, {"cleared", flag(cleared)}}; };
            return plan;
          }};
}

SetterRow ai_provider_row() {
  return {"set_ai_provider", "ai_provider", [](const nlohmann::json& args) -> Decoded {
            auto provider = TRY(optional_text(args, "provider"));
            const bool cleared = !provider;
            // Key, consent and model belong to one provider. Choosing the same provider again
            // keeps all three. Changing from one to another drops them, so the new provider does
            // not get a key or a consent given for the old one.
            SetterPlan plan = assign_plan([provider](Prefs& p) {
              // Must be read before the next line overwrites the old value; afterwards the
              // comparison would hold for every request.
              const bool same = p.ai_provider == provider;
              p.ai_provider = provider;
              // Clearing drops the three even when no provider was stored. In that case `same` is
              // true, and without the first half of the condition a leftover key would survive.
              if (!provider || !same) {
                // The key's text is wiped in place; letting the string go would leave its bytes in
                // freed memory.
                wipe_provider_key(p);
                p.ai_provider_consent.reset();
                p.ai_provider_model.reset();
              }
            });
            // None passes, since clearing needs no known name.
            plan.check = pure_check([provider] { return provider && !is_remote_provider(*provider); });
            plan.log_fields = [cleared] { return LogFields{{"value", flag(cleared)}}; };
            return plan;
          }};
}

SetterRow ai_model_row() {
  // Stores the model name trimmed. A name of nothing but white space counts as none and clears the
  // key.
  return {"set_ai_provider_model", "ai_provider_model", [](const nlohmann::json& args) -> Decoded {
            auto model = TRY(optional_text(args, "model"));
            std::optional<std::string> stored;
            bool too_long = false;
            if (model) {
              const std::string_view trimmed = trim_white_space(*model);
              if (!trimmed.empty()) {
                // The limit of 200 bytes applies to the text as sent, not to the trimmed name: 195
                // bytes of name with 10 spaces are refused. The test sits inside the non-empty
                // branch, so a long run of spaces clears the model and is not refused.
                too_long = model->size() > 200;
                stored = std::string(trimmed);
              }
            }
            const bool set = stored.has_value();
            SetterPlan plan = assign_plan([stored](Prefs& p) { p.ai_provider_model = stored; });
            // The refusal depends on the argument alone, so it is given before a target vault is
            // looked for. A name that is too long is reported as such even when no vault could be
            // resolved.
            plan.check_before_root = true;
            plan.check = pure_check([too_long] { return too_long; });
            plan.log_fields = [set] { return LogFields{{"value", flag(set)}}; };
            return plan;
          }};
}

SetterRow ai_key_row() {
  return {"set_ai_provider_key", "ai_provider_key", [](const nlohmann::json& args) -> Decoded {
            // Both copies are built in place: a moved short text would leave
            // the key behind in the storage it was moved from.
            const nlohmann::json* arg = find_arg(args, "key");
            // The argument is read by hand because optional_text would return an ordinary string
            // that is not wiped when it is dropped. Null and absent are both accepted and clear
            // the key.
            if (arg && !arg->is_null() && !arg->is_string())
              return std::unexpected(wrong_type(args, "key", ArgType::String));
            // Each is wiped when the last holder lets go.
            auto received = std::make_shared<std::optional<WipedText>>();
            // get_ref gives a reference to the text inside the JSON value, so no plain copy is
            // made on the way. The JSON value itself is wiped by run_setter, which holds it.
            if (arg && arg->is_string()) received->emplace(arg->get_ref<const std::string&>());
            auto stored = std::make_shared<std::optional<WipedText>>();
            if (*received) {
              const std::string_view trimmed = trim_white_space((*received)->text);
              // A key of white space alone leaves `stored` empty and so removes the saved key.
              // Otherwise the key is stored without the white space around it, as it may have been
              // pasted with a line break.
              if (!trimmed.empty()) stored->emplace(std::string(trimmed));
            }
            const bool set = stored->has_value();
            SetterPlan plan;
            plan.mutation = [received, stored](Prefs& p, PrefsLoadStatus) {
              // The old key is wiped before it is replaced. Assigning over it first would release
              // its storage with the text still in it.
              wipe_provider_key(p);
              if (*stored) p.ai_provider_key.emplace((*stored)->text);
              else p.ai_provider_key.reset();
              return MutationDecision{};
            };
            // The event says whether a key is now set; neither the key nor its length goes into
            // the log.
            plan.log_fields = [set] { return LogFields{{"value", flag(set)}}; };
            return plan;
          }};
}

SetterRow ai_consent_row() {
  return {"set_ai_provider_consent", "ai_provider_consent", [](const nlohmann::json& args) -> Decoded {
            // Null withdraws the consent. A name is accepted when it is a known remote provider,
            // whether or not it is the provider chosen at the moment; the two keys are not
            // compared here.
            auto granted = TRY(optional_text(args, "grantedFor"));
            const bool refused = granted && !is_remote_provider(*granted);
            std::optional<std::string> value;
            // The suffix ties the stored text to this device, so the value in the document is not
            // the bare provider name that was sent. It is not computed for a refused name.
            if (granted && !refused) value = append_device_suffix(*granted);
            const bool set = value.has_value();
            SetterPlan plan = assign_plan([value](Prefs& p) { p.ai_provider_consent = value; });
            plan.check_before_root = true;
            plan.check = pure_check([refused] { return refused; });
            plan.log_fields = [set] { return LogFields{{"value", flag(set)}}; };
            return plan;
          }};
}

SetterRow budget_row() {
  return {"set_chat_history_budget", "chat_history_budget", [](const nlohmann::json& args) -> Decoded {
            auto budget = TRY(optional_u32(args, "budget"));
            // Too large a budget is lowered and not refused: 15000 becomes 12000, and 0 stays 0.
            // None stays none, which is a different state from 0. The event shows the lowered
            // number, since the log closure captures it after this line.
            if (budget) budget = std::min<uint32_t>(*budget, 12000);
            SetterPlan plan = assign_plan([budget](Prefs& p) { p.chat_history_budget = budget; });
            plan.log_fields = [budget] {
              return LogFields{{"value", budget ? "Some(" + std::to_string(*budget) + ")" : std::string("None")}};
            };
            return plan;
          }};
}

SetterRow prompt_row() {
  return {"set_meeting_ai_prompt", "meeting_ai_prompt", [](const nlohmann::json& args) -> Decoded {
            auto prompt = TRY(optional_text(args, "prompt"));
            // Blank prompts become none before the length is tested, so 5000 spaces clear the
            // prompt and are not refused. Other prompts are stored as sent, with the white space
            // around them, and may have up to 4000 bytes. No log fields are set, so the event does
            // not carry the text.
            if (prompt && trim_white_space(*prompt).empty()) prompt.reset();
            const bool too_long = prompt && prompt->size() > 4000;
            SetterPlan plan = assign_plan([prompt](Prefs& p) { p.meeting_ai_prompt = prompt; });
            plan.check = pure_check([too_long] { return too_long; });
            return plan;
          }};
}

// Answers whether the grant changed; the headroom test keeps the loaded
// document when the changed one would not fit.
SetterRow accept_row(std::string_view command, McpRequestKind kind) {
  // Takes one pending request of a connection and, if the rules allow it, widens that connection's
  // grant. The work happens on a clone that replaces the document at the end or is dropped, so the
  // request cannot vanish while the grant stays unsaved, or the other way round.
  return {command, "mcp_connections", [kind](const nlohmann::json& args) -> Decoded {
            auto connection = TRY(required(text_arg, args, "connection"));
            auto folder = TRY(required(text_arg, args, "folder"));
            const auto key = fold_name(connection);
            auto extended = std::make_shared<bool>(false);
            SetterPlan plan;
            plan.check = pure_check([empty = !key] { return empty; });
            // The empty text for a name that does not fold is a placeholder: the check just above
            // refuses such a request before the pipeline runs, so the mutation never searches for
            // it.
            plan.mutation = [kind, key = key.value_or(""), folder, extended](Prefs& p, PrefsLoadStatus) {
              Prefs work = clone_prefs(p);
              const WorkingCopy guard{work};
              auto request = take_pending_mcp_request(work.mcp_write_requests, key, folder, kind);
              // Removes the request from the clone and returns it. Without a match the document
              // stays as loaded and the answer is false; accepting the same request twice
              // therefore succeeds once.
              if (!request) return MutationDecision{};
              bool changed = false;
              auto grant = work.mcp_connections.find(key);
              // Null when the connection has no grant yet. Both rule functions below receive this
              // pointer and must answer with the granting result just when it is set, because the
              // branches that follow write through it.
              McpConnectionGrant* record = grant == work.mcp_connections.end() ? nullptr : &grant->second;
              // Folders closed to outside access are taken from the same clone, so an exclusion
              // saved since the request was made is taken into account.
              const std::vector<std::string> closed = outside_access_exclusions(work);
              if (kind == McpRequestKind::Read) {
                auto scope = mcp_request_scope_check(record, request->folder, closed);
                // A read request widens the scope by replacing the exclusion list with the one the
                // scope check worked out. Other results leave the grant alone, though the request
                // has still been taken.
                if (scope.kind == ReadRequestScopeKind::Grant) {
                  record->excluded_folders = std::move(scope.new_excluded);
                  changed = true;
                }
              } else {
                const std::string f = folder_key_for(request->folder);
                const GrantView view = mcp_grant_view(key, work.mcp_connections, closed);
                // Writing is granted just for a folder the connection can already read. Accepting
                // a write request does not open a folder to reading; that takes a read request.
                const bool readable = mcp_folder_reachable(view, f);
                const bool held =
                    record && std::find(record->write_folders.begin(), record->write_folders.end(), f) !=
                                  record->write_folders.end();
                if (mcp_grant_mode_for_folder(record, f, readable && !held) == McpGrantMode::ExcludeNotHeld) {
                  record->write_folders.push_back(f);
                  // Keeps the list in order, as mcp_grant_plan also stores it sorted from a set.
                  // The `held` test above has ruled out a duplicate.
                  std::sort(record->write_folders.begin(), record->write_folders.end());
                  changed = true;
                }
              }
              // A clone that would not fit is dropped whole: the pending request stays and the
              // answer is false. One that fits is stored even when the grant did not change, which
              // saves the removal of the request while the answer is still false.
              if (prefs_has_headroom(work)) {
                p = std::move(work);
                *extended = changed;
              }
              return MutationDecision{};
            };
            const char* scope = kind == McpRequestKind::Read ? "read_scope_extended" : "write_scope_extended";
            plan.log_fields = [extended, scope] {
              return LogFields{{"accepted", flag(*extended)}, {scope, flag(*extended)}};
            };
            plan.answer = [extended] { return J(*extended); };
            return plan;
          }};
}

SetterRow dismiss_row() {
  return {"dismiss_mcp_write_request", "mcp_write_requests", [](const nlohmann::json& args) -> Decoded {
            // Drops a pending request without touching any grant, and answers whether there was
            // one. It works on the document itself: removing an entry cannot make it larger, so
            // neither a clone nor a headroom test is needed.
            auto connection = TRY(required(text_arg, args, "connection"));
            auto folder = TRY(required(text_arg, args, "folder"));
            auto kind_text = TRY(required(text_arg, args, "kind"));
            // Another word is an argument error that lists the accepted ones. The line after it
            // may then treat whatever is not "read" as a write request.
            if (kind_text != "write" && kind_text != "read")
              return std::unexpected(
                  invalid_args_record("kind", "unknown variant `" + kind_text + "`, expected `write` or `read`"));
            const McpRequestKind kind = kind_text == "read" ? McpRequestKind::Read : McpRequestKind::Write;
            const auto key = fold_name(connection);
            auto removed = std::make_shared<bool>(false);
            SetterPlan plan;
            plan.check = pure_check([empty = !key] { return empty; });
            plan.mutation = [key = key.value_or(""), folder, kind, removed](Prefs& p, PrefsLoadStatus) {
              *removed = take_pending_mcp_request(p.mcp_write_requests, key, folder, kind).has_value();
              return MutationDecision{};
            };
            // Suppresses the event that log_written would otherwise write for this change.
            plan.logged = false;
            plan.answer = [removed] { return J(*removed); };
            return plan;
          }};
}

SetterRow revoke_row() {
  return {"revoke_mcp_connection", "mcp_connections", [](const nlohmann::json& args) -> Decoded {
            auto name = TRY(required(text_arg, args, "name"));
            const auto key = fold_name(name);
            auto removed = std::make_shared<bool>(false);
            SetterPlan plan;
            plan.check = pure_check([empty = !key] { return empty; });
            // Takes away the grant and the connection's open requests together, so that an old
            // request cannot be accepted after the connection was revoked. The answer is about the
            // grant alone: a connection that had just requests loses them and the answer is false.
            plan.mutation = [key = key.value_or(""), removed](Prefs& p, PrefsLoadStatus) {
              *removed = p.mcp_connections.erase(key) > 0;
              std::erase_if(p.mcp_write_requests, [&](const McpAccessRequest& r) { return r.connection == key; });
              return MutationDecision{};
            };
            plan.log_fields = [removed] { return LogFields{{"removed", flag(*removed)}}; };
            plan.answer = [removed] { return J(*removed); };
            return plan;
          }};
}

SetterRow grant_row() {
  return {"set_mcp_connection_grant", "mcp_connections", [](const nlohmann::json& args) -> Decoded {
            auto name = TRY(required(text_arg, args, "name"));
            auto excluded = TRY(required(text_list_arg, args, "excludedFolders"));
            auto write = TRY(required(text_list_arg, args, "writeFolders"));
            auto verbs = TRY(required(text_list_arg, args, "disabledVerbs"));
            // Argument reading stops here; folding, checks and the write itself are in
            // mcp_grant_plan, which the writers can use without a JSON request.
            return mcp_grant_plan(std::move(name), std::move(excluded), std::move(write), std::move(verbs));
          }};
}

SetterRow rewrite_row() {
  // Carries a folder rename or move into the grants and the pending requests. Without it a grant
  // would go on naming the old path, so an exclusion would no longer cover the folder it was made
  // for.
  return {"rewrite_mcp_folder_paths", "mcp_connections", [](const nlohmann::json& args) -> Decoded {
            auto from = TRY(required(text_arg, args, "from"));
            auto to = TRY(required(text_arg, args, "to"));
            // Both ends are turned into folder keys first, as the grants store keys. Two spellings
            // of one folder then count as the same, and the check below answers 0 without opening
            // the document.
            const std::string f = folder_key_for(from), t = folder_key_for(to);
            auto count = std::make_shared<uint64_t>(0);
            SetterPlan plan;
            plan.check = [same = f == t](PrefsWriteContext&, const Path&) -> asio::awaitable<std::optional<PlanResult>> {
              if (same) co_return PlanResult(J(0));
              co_return std::nullopt;
            };
            plan.mutation = [f, t, count](Prefs& p, PrefsLoadStatus) {
              Prefs work = clone_prefs(p);
              const WorkingCopy guard{work};
              uint64_t n = 0;
              // Counts a key just when the prefix changed it, so unrelated folders add nothing.
              // The callers pass references, which lets the lists be updated in place.
              auto rewrite = [&](std::string& key) {
                std::string next = rewrite_folder_prefix(key, f, t);
                if (next != key) {
                  key = std::move(next);
                  ++n;
                }
              };
              // A rename can put keys out of order or make two alike. With "a" and "b" in a list
              // and "b" renamed to "a", both read "a" and one is dropped. Sorting has to come
              // first, because std::unique removes just neighbours. The count is not lowered for
              // the dropped one.
              auto tidy = [](std::vector<std::string>& list) {
                std::sort(list.begin(), list.end());
                list.erase(std::unique(list.begin(), list.end()), list.end());
              };
              for (auto& [name, grant] : work.mcp_connections) {
                for (auto& k : grant.excluded_folders) rewrite(k);
                for (auto& k : grant.write_folders) rewrite(k);
                tidy(grant.excluded_folders);
                tidy(grant.write_folders);
              }
              // A request keeps the folder as the connection spelled it; it
              // is matched by its key and, once moved, holds the new key.
              for (auto& r : work.mcp_write_requests) {
                // The comparison is made on a key derived from the request, and the request is
                // overwritten just when that key moved. An untouched request keeps its original
                // spelling. A moved one counts toward `n` like a grant entry.
                std::string key = folder_key_for(r.folder);
                rewrite(key);
                if (key != folder_key_for(r.folder)) r.folder = std::move(key);
              }
              // The new path may be longer than the old one, so a rename can push the document
              // over its limit. Then, or when nothing matched, the document is left as loaded and
              // the answer stays 0.
              if (n > 0 && prefs_has_headroom(work)) {
                p = std::move(work);
                *count = n;
              }
              return MutationDecision{};
            };
            plan.log_fields = [count] { return LogFields{{"rewritten", std::to_string(*count)}}; };
            plan.answer = [count] { return J(*count); };
            return plan;
          }};
}

SetterRow device_name_row() {
  return {"set_device_name", "device_names", [](const nlohmann::json& args) -> Decoded {
            auto id = TRY(required(text_arg, args, "deviceIdHex"));
            auto name = TRY(required(text_arg, args, "name"));
            const bool self = TRY(required(bool_arg, args, "selfName"));
            return device_name_plan(std::move(id), std::move(name), self);
          }};
}

SetterRow daily_template_row() {
  return {"set_daily_template", "daily_template", [](const nlohmann::json& args) -> Decoded {
            auto id = TRY(optional_text(args, "templateId"));
            // The flag asks for the template id to be tested as a UUID. Callers of the shared plan
            // that pass false skip that test.
            return daily_template_plan(std::move(id), true);
          }};
}

SetterRow periodic_row() {
  return {"set_periodic_note_setting", "periodic_notes", [](const nlohmann::json& args) -> Decoded {
            auto period = TRY(required(text_arg, args, "period"));
            auto setting = TRY(required(text_arg, args, "setting"));
            auto value = TRY(optional_text(args, "value"));
            return periodic_note_plan(std::move(period), std::move(setting), std::move(value), true);
          }};
}

// The plan's mutation behind its check on the locked document.
std::function<MutationDecision(Prefs&, PrefsLoadStatus)> locked_mutation(std::shared_ptr<SetterPlan> plan,
                                                                         std::shared_ptr<bool> refused) {
  // Runs the second check on the document the pipeline has loaded, just before the change, which
  // catches what was written since the first check. A refusal cannot travel through the decision,
  // so it is left in the shared flag, which run_setter_plan reads after the pipeline returns. The
  // captured pointer keeps the plan alive for as long as the pipeline holds the mutation.
  return [plan, refused](Prefs& p, PrefsLoadStatus status) {
    if (plan->locked_check && !plan->locked_check(p)) {
      *refused = true;
      return MutationDecision{false, false};
    }
    return plan->mutation(p, status);
  };
}

void log_written(const SetterPlan& plan, std::string_view field) {
  if (!plan.logged) return;
  LogFields fields = {{"event", "prefs_written"}, {"field", std::string(field)}};
  // The plan's fields are computed at this point and not earlier, because many of them read cells
  // that the mutation has filled. They follow the two fixed fields.
  if (plan.log_fields)
    for (auto& f : plan.log_fields()) fields.push_back(std::move(f));
  log_prefs_event(LogLevel::Info, fields);
}

std::vector<SetterRow> build_rows() {
  // The table that connects each command to its document key and decoder. Command names must be
  // unique, since find_setter stops at the first match. Keys may repeat: several commands change
  // mcp_connections or saved_views. The names of arguments and log fields differ from row to row,
  // so a new row has to spell out both.
  std::vector<SetterRow> rows = {
      // Editor and layout.
      flag_row("set_editor_line_numbers", "editor_line_numbers", "enabled", "value", &Prefs::editor_line_numbers),
      flag_row("set_editor_vim_mode", "editor_vim_mode", "enabled", "value", &Prefs::editor_vim_mode),
      flag_row("set_editor_focus_typewriter", "editor_focus_typewriter", "enabled", "value",
               &Prefs::editor_focus_typewriter),
      flag_row("set_editor_focus_dim_inactive", "editor_focus_dim_inactive", "enabled", "value",
               &Prefs::editor_focus_dim_inactive),
      list_row("set_editor_toolbar_order", "editor_toolbar_order", "order", &Prefs::editor_toolbar_order),
      list_row("set_editor_toolbar_hidden", "editor_toolbar_hidden", "items", &Prefs::editor_toolbar_hidden),
      list_row("set_editor_slash_order", "editor_slash_order", "order", &Prefs::editor_slash_order),
      list_row("set_editor_slash_hidden", "editor_slash_hidden", "items", &Prefs::editor_slash_hidden),
      text_row("set_editor_line_spacing", "editor_line_spacing", "value", &Prefs::editor_line_spacing),
      text_row("set_editor_text_size", "editor_text_size", "value", &Prefs::editor_text_size),
      text_row("set_editor_font_family", "editor_font_family", "value", &Prefs::editor_font_family),
      text_row("set_editor_default_view_mode", "editor_default_view_mode", "value", &Prefs::editor_default_view_mode),
      text_row("set_editor_content_width", "editor_content_width", "value", &Prefs::editor_content_width),
      layout_row(),
      keymap_row(),
      flag_row("set_ribbon_visible", "ribbon_visible", "visible", "visible", &Prefs::ribbon_visible),
      list_row("set_right_panel_tab_order", "right_panel_tab_order", "order", &Prefs::right_panel_tab_order),
      text_row("set_right_panel_active_tab", "right_panel_active_tab", "value", &Prefs::right_panel_active_tab),
      list_row("set_favorites", "favorites", "order", &Prefs::favorites),
      list_row("set_view_order", "view_order", "order", &Prefs::view_order),
      color_groups_row(),
      text_row("set_active_workspace", "active_workspace", "value", &Prefs::active_workspace),
      list_row("set_hidden_bar_items", "hidden_bar_items", "items", &Prefs::hidden_bar_items),
      list_row("set_bar_items_order", "bar_items_order", "order", &Prefs::bar_items_order),
      list_row("set_right_panel_hidden_tabs", "right_panel_hidden_tabs", "items", &Prefs::right_panel_hidden_tabs),
      text_map_row("set_item_colors", "item_colors", "colors", &Prefs::item_colors),
      text_map_row("set_folder_icons", "folder_icons", "icons", &Prefs::folder_icons),
      item_order_row(),
      upsert_view_row(),
      approval_row(),
      delete_view_row(),
      ribbon_items_row(),
      home_cards_row(),
      // App and appearance.
      flag_row("set_developer_mode", "developer_mode", "enabled", "enabled", &Prefs::developer_mode),
      flag_row("set_home_open_on_start", "home_open_on_start", "enabled", "enabled", &Prefs::home_open_on_start),
      flag_row("set_spell_enabled", "spell_enabled", "enabled", "value", &Prefs::spell_enabled),
      auto_lock_row(),
      capture_row(),
      startup_row(),
      icon_row(),
      label_row(),
      set_row("set_spell_languages", "spell_languages"),
      theme_row(),
      custom_theme_row(),
      // Notes, folders, dates and reminders.
      flag_row("set_reminders_enabled", "reminders_enabled", "enabled", "value", &Prefs::reminders_enabled),
      flag_row("set_reminder_show_text", "reminder_show_text", "enabled", "value", &Prefs::reminder_show_text),
      horizon_row(),
      flag_row("set_show_note_timestamps", "show_note_timestamps", "enabled", "value", &Prefs::show_note_timestamps),
      flag_row("set_show_task_marker", "show_task_marker", "enabled", "value", &Prefs::show_task_marker),
      flag_row("set_folder_notes_enabled", "folder_notes_enabled", "enabled", "value", &Prefs::folder_notes_enabled),
      flag_row("set_archive_disabled", "archive_disabled", "enabled", "value", &Prefs::archive_disabled),
      flag_row("set_attachment_compression_enabled", "attachment_compression_enabled", "enabled", "enabled",
               &Prefs::attachment_compression_enabled),
      flag_row("set_attachment_ocr_enabled", "attachment_ocr_enabled", "enabled", "enabled",
               &Prefs::attachment_ocr_enabled),
      flag_row("set_transcription_enabled", "transcription_enabled", "enabled", "value",
               &Prefs::transcription_enabled),
      auto_tag_row(),
      set_row("set_deliberate_folders", "deliberate_folders"),
      set_row("set_attachment_folders", "deliberate_attachment_folders"),
      set_row("set_archived_folders", "archived_folders"),
      calendar_row(),
      {"set_daily_folder", "daily_folder",
       [](const nlohmann::json& args) -> Decoded { return daily_folder_plan(TRY(required(text_arg, args, "folder"))); }},
      {"set_daily_date_format", "daily_date_format",
       [](const nlohmann::json& args) -> Decoded {
         return daily_date_format_plan(TRY(required(text_arg, args, "format")));
       }},
      daily_template_row(),
      periodic_row(),
      text_row("set_timezone", "timezone", "value", &Prefs::timezone),
      text_row("set_date_format", "date_format", "value", &Prefs::date_format),
      text_row("set_time_format", "time_format", "value", &Prefs::time_format),
      {"set_new_note_location", "new_note_location",
       [](const nlohmann::json& args) -> Decoded {
         // Both parts are read before the plan is made, and the plan replaces both. A request
         // without a folder therefore clears the stored one.
         auto location = TRY(optional_text(args, "location"));
         auto folder = TRY(optional_text(args, "folder"));
         return new_note_location_plan(std::move(location), std::move(folder));
       }},
      // AI, MCP and command-line access.
      flag_row("set_ai_enabled", "ai_enabled", "enabled", "enabled", &Prefs::ai_enabled),
      flag_row("set_cli_enabled", "cli_enabled", "enabled", "enabled", &Prefs::cli_enabled),
      flag_row("set_cli_rate_limit_disabled", "cli_rate_limit_disabled", "disabled", "disabled",
               &Prefs::cli_rate_limit_disabled),
      set_row("set_ai_excluded_folders", "ai_excluded_folders"),
      set_row("set_cli_excluded_folders", "cli_excluded_folders"),
      ai_provider_row(),
      ai_model_row(),
      ai_key_row(),
      ai_consent_row(),
      budget_row(),
      prompt_row(),
      accept_row("accept_mcp_read_request", McpRequestKind::Read),
      accept_row("accept_mcp_write_request", McpRequestKind::Write),
      dismiss_row(),
      revoke_row(),
      grant_row(),
      rewrite_row(),
      device_name_row(),
  };
  return rows;
}

}  // namespace

J invalid_args_record(std::string_view key, std::string_view reason) {
  // Gives {"detail": {"key": ..., "reason": ...}, "kind": "InvalidArgs"}. The reason is left out
  // when it is empty, and its absence is what marks a missing argument. The ordered JSON type
  // keeps the members in the order they are set here.
  J j = J::object();
  j["detail"] = {{"key", std::string(key)}};
  if (!reason.empty()) j["detail"]["reason"] = std::string(reason);
  j["kind"] = "InvalidArgs";
  return j;
}

J invalid_args_text(std::string_view command, const J& record) {
  // The record is const, and reading an absent member of a const JSON object with [] is not
  // allowed, so presence is tested before each access.
  const std::string key = record.contains("detail") ? record["detail"].value("key", std::string()) : std::string();
  std::string why;
  if (record.contains("detail") && record["detail"].contains("reason"))
    why = record["detail"]["reason"].get<std::string>();
  else
    why = "command " + std::string(command) + " missing required key " + key;
  // With key "seconds" and no reason, the command set_auto_lock_timeout gives: invalid args
  // `seconds` for command `set_auto_lock_timeout`: command set_auto_lock_timeout missing required
  // key seconds. With a reason, that text takes the place of the last part.
  return J("invalid args `" + key + "` for command `" + std::string(command) + "`: " + why);
}

void install_tag_model_release(std::shared_ptr<TagModelRelease> release) {
  // The lock matches the one the auto-tag effect takes to copy the pointer. Passing null
  // uninstalls the release, and later switch-offs then do nothing beyond saving the flag.
  std::lock_guard lock(tag_release_mutex());
  tag_release_slot() = std::move(release);
}

const std::vector<SetterRow>& setter_rows() {
  // Built once, on first use, and const from then on. The rows do not move, so a pointer from
  // find_setter stays valid until the program ends.
  static const std::vector<SetterRow> rows = build_rows();
  return rows;
}

const SetterRow* find_setter(std::string_view command) {
  for (const auto& row : setter_rows())
    if (row.command == command) return &row;
  return nullptr;
}

// Takes a plan through its stages in a fixed order: an early check, the target root, the remaining
// check, the locked read and write, the effect and the event, and last the answer. `field` is a
// view that is still read after the awaits, so the caller's text has to outlive the call, and so
// must the context.
asio::awaitable<PlanResult> run_setter_plan(PrefsWriteContext& ctx, std::string_view field, SetterPlan plan,
                                            std::optional<Path> root) {
  // Shared because two owners need the plan: this coroutine, and the mutation wrapper handed to
  // the pipeline.
  auto shared = std::make_shared<SetterPlan>(std::move(plan));
  if (shared->check && shared->check_before_root) {
    // This check gets an empty path, so it must not depend on the vault. A value from a check ends
    // the run, and it need not be an error: rewrite_mcp_folder_paths answers 0 this way and
    // set_device_name answers false.
    auto early = co_await shared->check(ctx, Path());
    if (early) co_return std::move(*early);
  }
  // A caller that already knows the vault passes its root and skips the resolution; run_setter
  // passes none. From here on, the checks, the write and the effects use this one root, even if
  // the active vault changes in the meantime.
  if (!root) {
    auto resolved = CO_TRY(resolve_target_root(ctx));
    root = std::move(resolved);
  }
  if (shared->check && !shared->check_before_root) {
    auto early = co_await shared->check(ctx, *root);
    if (early) co_return std::move(*early);
  }

  auto refused = std::make_shared<bool>(false);
  PrefsWrite write{std::string(field), locked_mutation(shared, refused), nullptr};
  // The pipeline's own event is turned off because log_written writes one below, with the fields
  // the plan adds.
  write.logged = false;
  auto fetched = co_await prefs_read_modify_write(ctx, *root, std::move(write));
  auto outcome = CO_TRY(std::move(fetched));
  // Read after the pipeline's own errors have been passed on. The mutation that sets the flag also
  // declines the write, so a refusal here means the document was left alone.
  if (*refused) co_return error_reply(PrefsWriteErrorKind::InvalidValue);

  // An outcome other than Written skips both the effect and the event, so neither reports nor
  // applies a change that is not in the document.
  if (outcome == PrefsWriteOutcome::Written) {
#ifdef ZUVO_TEST_HOOKS
    if (shared->effect) co_await test_hold("ZUVO_TEST_PREFS_EFFECT_HOLD", std::string(field));
#endif
    // One of the two effect calls runs, depending on the plan's flag. With the flag set, the event
    // is logged when the session state or the cache already has the new value.
    if (shared->effect && shared->effect_before_event) co_await shared->effect(ctx, *root);
    log_written(*shared, field);
    if (shared->effect && !shared->effect_before_event) co_await shared->effect(ctx, *root);
  }
  // Asked for whatever the outcome was. The shared cells start as 0 or false, so a mutation that
  // declined answers "nothing changed" without extra handling. A plan without an answer gives
  // null.
  co_return shared->answer ? shared->answer() : J(nullptr);
}

asio::awaitable<SetterReply> run_setter(PrefsWriteContext& ctx, const SetterRow& row, nlohmann::json args,
                                        std::vector<std::string> repeated) {
  // This copy of the request may hold the provider key.
  const WipedJson<> held(std::move(args));
  const nlohmann::json& request = held.value;
  // A parsed object holds one value for each name, so a repeated key can no longer be seen in
  // `request`; the caller passes the repeated names separately. The test comes before decoding,
  // which would quietly work with the one value that was kept.
  if (!row.record_arg.empty() && std::find(repeated.begin(), repeated.end(), row.record_arg) != repeated.end())
    co_return std::unexpected(
        invalid_args_text(row.command, invalid_args_record(row.record_arg, "duplicate field: a key is given twice")));
  auto plan = row.decode(request);
  // Here the command name joins the record: the decoders do not know it and report just the key
  // and the reason.
  if (!plan) co_return std::unexpected(invalid_args_text(row.command, plan.error()));
  auto r = co_await run_setter_plan(ctx, row.field, std::move(*plan));
  if (!r) co_return std::unexpected(serialize_prefs_write_error(r.error()));
  co_return std::move(*r);
}

// ---- plans shared with the writers

SetterPlan text_setting_plan(std::optional<std::string> Prefs::*member, std::optional<std::string> value) {
  // No check and no log fields, so text of any length or content is passed on to the pipeline.
  return assign_plan([member, value = std::move(value)](Prefs& p) { p.*member = value; });
}

SetterPlan daily_template_plan(std::optional<std::string> template_id, bool check_note_id) {
  // The UUID test looks at the text as sent, before the next line trims it. None passes and clears
  // the template. With check_note_id false, any text is accepted and stored trimmed.
  const bool refused = check_note_id && template_id && !is_uuid_text(*template_id);
  if (template_id) template_id = std::string(trim_white_space(*template_id));
  const bool cleared = !template_id;
  SetterPlan plan = assign_plan([template_id](Prefs& p) { p.daily_template = template_id; });
  plan.check = pure_check([refused] { return refused; });
  plan.log_fields = [cleared] { return LogFields{{"cleared", flag(cleared)}}; };
  return plan;
}

SetterPlan periodic_note_plan(std::string period, std::string setting, std::optional<std::string> value,
                              bool check_note_id) {
  // The checks build the rule for the key: one of three settings, and a period of the letters a to
  // z. "weekly" passes, while "Weekly", "week-2" and an empty text do not. "daily" is refused
  // because the daily note has keys of its own, such as daily_template and daily_folder.
  bool refused = setting != "template" && setting != "folder" && setting != "format";
  refused = refused || period.empty() || period == "daily" ||
            !std::all_of(period.begin(), period.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  refused = refused || (check_note_id && setting == "template" && value && !is_uuid_text(*value));
  // Template ids are trimmed; folder and format keep their white space, where it may have a
  // meaning.
  if (setting == "template" && value) value = std::string(trim_white_space(*value));
  // "weekly" and "folder" give "weekly.folder". The period consists of letters alone, so the first
  // dot in an entry is where it ends.
  const std::string entry = period + "." + setting;
  const bool cleared = !value, folder = setting == "folder";
  SetterPlan plan = assign_plan([entry, value, folder](Prefs& p) {
    // Clearing a setting removes its entry. A folder that an earlier value added to the deliberate
    // folders stays in that set.
    if (!value) {
      p.periodic_notes.erase(entry);
      return;
    }
    p.periodic_notes[entry] = *value;
    // A folder chosen as a target is also recorded as a deliberate one, in the same write. The
    // number of additions left out for the budget is not looked at: the setting is stored even
    // when the set had no room for the folder.
    if (folder) add_deliberate_folder(p, *value);
  });
  plan.check = pure_check([refused] { return refused; });
  plan.log_fields = [entry, cleared] { return LogFields{{"entry", entry}, {"cleared", flag(cleared)}}; };
  return plan;
}

SetterPlan daily_folder_plan(std::string folder) {
  // Both changes are made in one mutation, so the folder setting and the deliberate set reach the
  // file together.
  return assign_plan([folder](Prefs& p) {
    p.daily_folder = folder;
    add_deliberate_folder(p, folder);
  });
}

SetterPlan daily_date_format_plan(std::string format) {
  return assign_plan([format](Prefs& p) { p.daily_date_format = format; });
}

SetterPlan new_note_location_plan(std::optional<std::string> location, std::optional<std::string> folder) {
  // Location and folder replace the stored pair as a whole. The folder becomes a deliberate one
  // just when it is given; clearing it takes nothing out of the set.
  return assign_plan([location, folder](Prefs& p) {
    p.new_note_location = location;
    p.new_note_location_folder = folder;
    if (folder) add_deliberate_folder(p, *folder);
  });
}

SetterPlan mcp_grant_plan(std::string name, std::vector<std::string> excluded_folders,
                          std::vector<std::string> write_folders, std::vector<std::string> disabled_verbs) {
  const auto key = fold_name(name);
  // Sets of folder keys remove duplicates that differ just in spelling and give the sorted order
  // in which the lists are stored.
  std::set<std::string> excluded, write, verbs;
  for (const auto& f : excluded_folders) excluded.insert(folder_key_for(f));
  for (const auto& f : write_folders) write.insert(folder_key_for(f));
  // Verbs are trimmed and blank ones dropped, but they are not compared with a list of known
  // verbs.
  for (const auto& v : disabled_verbs)
    if (auto t = trim_white_space(v); !t.empty()) verbs.insert(std::string(t));
  auto accepted = std::make_shared<bool>(false);
  // Filled by the check and read by the mutation. The check therefore has to run first, which
  // run_setter_plan ensures; a caller that ran the mutation alone would store 0 as the time of
  // approval.
  auto approved_at = std::make_shared<uint64_t>(0);

  SetterPlan plan;
  plan.check = [key, excluded, write, approved_at](PrefsWriteContext& ctx,
                                      const Path& root) -> asio::awaitable<std::optional<PlanResult>> {
    if (!key) co_return error_reply(PrefsWriteErrorKind::InvalidValue);
    // Whole seconds of the same clock that stamps the field clocks.
    *approved_at = ctx.provider.now_unix_ms() / 1000;
    // A first look at the document without the lock, to refuse early. It is not the last word:
    // locked_check repeats the test on the document that is really changed. A failed read refuses
    // the grant, since the exclusions are then unknown.
    auto current = co_await read_prefs(root, ctx.state, ctx.io);
    if (!current) co_return error_reply(PrefsWriteErrorKind::InvalidValue);
    // Just the exclusion lists are needed from this copy, so the provider key in it is wiped right
    // after the read and before either way out.
    wipe_provider_key(*current);
    if (write_folder_covered(excluded, write, *current)) co_return error_reply(PrefsWriteErrorKind::InvalidValue);
    co_return std::nullopt;
  };
  // An exclusion written between the check and the lock counts too.
  plan.locked_check = [excluded, write](const Prefs& p) { return !write_folder_covered(excluded, write, p); };
  plan.mutation = [connection = key.value_or(""), excluded, write, verbs, accepted, approved_at](Prefs& p,
                                                                                              PrefsLoadStatus) {
    Prefs work = clone_prefs(p);
    const WorkingCopy guard{work};
    // The new grant replaces the old one whole; folders and verbs missing from the request are
    // gone. The time of last use alone is carried over, as it tells of the connection and not of
    // what it may do.
    McpConnectionGrant grant;
    grant.model = McpScopeModel::Exclude;
    grant.approved_at = *approved_at;
    grant.excluded_folders.assign(excluded.begin(), excluded.end());
    grant.write_folders.assign(write.begin(), write.end());
    grant.disabled_verbs.assign(verbs.begin(), verbs.end());
    if (auto it = work.mcp_connections.find(connection); it != work.mcp_connections.end())
      grant.last_used_at = it->second.last_used_at;
    work.mcp_connections[connection] = std::move(grant);
    // Declines without an error: the document keeps its old grant and its requests, and the answer
    // is false. The requests are removed after this test, which is sound because removing them can
    // just make the document smaller.
    if (!prefs_has_headroom(work)) return MutationDecision{};
    // A request names its folder as the connection spelled it: compared by key.
    std::erase_if(work.mcp_write_requests, [&](const McpAccessRequest& r) {
      // Closes the requests that the new grant has settled, those for a folder now on the write
      // list. Requests of this connection for other folders stay open, and so do those of other
      // connections.
      return r.connection == connection && write.contains(folder_key_for(r.folder));
    });
    p = std::move(work);
    *accepted = true;
    return MutationDecision{};
  };
  // Sizes after folding and removing duplicates, so they can be lower than the length of the lists
  // sent. They are turned into text here and the log closure needs no copy of the sets.
  const std::string sizes[3] = {std::to_string(excluded.size()), std::to_string(write.size()),
                                std::to_string(verbs.size())};
  plan.log_fields = [accepted, sizes] {
    return LogFields{{"accepted", flag(*accepted)},
                     {"excluded_folders", sizes[0]},
                     {"write_folders", sizes[1]},
                     {"disabled_verbs", sizes[2]}};
  };
  plan.answer = [accepted] { return J(*accepted); };
  return plan;
}

SetterPlan device_name_plan(std::string device_id_hex, std::string name, bool self_name) {
  // Empty when the id or the name is not acceptable. The pair it holds otherwise is what gets
  // stored, not the raw arguments.
  auto fields = validate_device_name_request(std::move(device_id_hex), std::move(name));
  auto written = std::make_shared<bool>(false);
  SetterPlan plan;
  // Invalid names answer false, not an error.
  plan.check = [valid = fields.has_value(), self_name](PrefsWriteContext& ctx,
                                                       const Path&) -> asio::awaitable<std::optional<PlanResult>> {
    if (!valid) co_return PlanResult(J(false));
    // A vault held through its group key only has a roster of persons, not
    // of devices: a device's own name would label no row of it. A vault not
    // unlocked passes on to the pipeline's refusal.
    if (self_name) {
      // The active vault may be missing, so the pointer is tested before it is used. The roster
      // question matters in self mode alone; naming another device skips it.
      auto active = ctx.state.slots.active_vault();
      if (active && active->group_only()) {
        log_event(LogLevel::Info, kPrefsLogTarget,
                  {{"message", "the roster speaks for a person account, so this name would label no row of the "
                               "vault's roster"},
                   {"event", "prefs_write_refused"},
                   {"field", "device_names"},
                   {"reason", "person_plane"}});
        co_return PlanResult(J(false));
      }
    }
    co_return std::nullopt;
  };
  // Self mode names a device once, never creates the file and stamps no
  // clock.
  plan.mutation = [self_name, fields, written](Prefs& p, PrefsLoadStatus status) {
    // The check has refused invalid fields, so dereferencing `fields` is valid here. In self mode
    // a name that is already there wins over the new one, whatever it says, and the answer is then
    // false because `written` was not set.
    if (self_name && (status == PrefsLoadStatus::Missing || has_device_name(p, fields->first)))
      return MutationDecision{false, false};
    p.device_names[fields->first] = fields->second;
    *written = true;
    // The first value asks for the write and the second for the clocks. A name set by a user's
    // request gets a stamped clock; the automatic self name is written without one.
    return MutationDecision{true, !self_name};
  };
  plan.answer = [written] { return J(*written); };
  return plan;
}

// ---- the calendar-setting grammar

bool is_known_time_zone(std::string_view name) {
  if (name.empty()) return false;
  try {
    // The list of zones the database read at start-up; no path is made from
    // the name.
    const auto& zones = date::get_tzdb().zones;
    // The binary search relies on the zone list being sorted by name, as the library keeps it. It
    // gives the first zone not less than the name, which may be a different one, so the next line
    // still has to compare.
    auto it = std::lower_bound(zones.begin(), zones.end(), name,
                               [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    return it != zones.end() && it->name() == name;
  } catch (const std::exception&) {
    // The library throws when it cannot load its database. Every name then counts as unknown, so a
    // time zone setting is refused and the exception does not leave the decoder.
    return false;
  }
}

std::optional<std::string_view> calendar_setting_entry(std::string_view setting,
                                                       const std::optional<std::string>& value) {
  // Flags are stored as the text "1" and switched off by removing the entry. "0" and "true" are
  // therefore refused.
  auto is_one = [](const std::string& v) { return v == "1"; };
  // The fixed names are tested first, then the two prefixes, and what is left must split into a
  // calendar and a field. In each branch a null value checks the name alone, because clearing
  // needs no valid value. The words returned are string literals, so the views stay valid after
  // the call.
  if (setting == "day_reminder_anchor") {
    if (value && !is_valid_hhmm(*value)) return std::nullopt;
    return "anchor";
  }
  if (setting == "default_calendar") {
    if (value && !calendar_setting_forward(*value)) return std::nullopt;
    return "default";
  }
  if (setting == "default_timezone") {
    if (value && !is_known_time_zone(*value)) return std::nullopt;
    return "default";
  }
  if (setting == "calendar_model_version") {
    if (value && !is_one(*value)) return std::nullopt;
    return "default";
  }
  if (setting.starts_with("colours.")) {
    // The prefix "colours." has 8 characters, so for "colours.x" the text tested is "x". The
    // prefix "hidden." below has 7. The offsets must change together with the prefixes.
    if (!calendar_setting_forward(setting.substr(8))) return std::nullopt;
    if (value && !is_valid_setting_id(*value)) return std::nullopt;
    return "colour";
  }
  if (setting.starts_with("hidden.")) {
    if (!calendar_setting_forward(setting.substr(7))) return std::nullopt;
    if (value && !is_one(*value)) return std::nullopt;
    return "hidden";
  }
  auto parts = split_calendar_setting_key(setting);
  if (!parts || !calendar_setting_forward(parts->first)) return std::nullopt;
  const std::string& field = parts->second;
  // The word for the log: "colour" and "hidden" keep their own, and the other fields share
  // "calendar". With order or timezone as the field, the event does not say which of them was set.
  const std::string_view word = field == "colour" ? "colour" : field == "hidden" ? "hidden" : "calendar";
  if (!value) return word;
  // Starts as refused, and just a field listed below can change that. A field that is not in the
  // list but comes with a value is therefore turned down, and a new field needs a line here before
  // it can be stored.
  bool ok = false;
  if (field == "order") ok = parse_signed_int(*value);
  else if (field == "colour") ok = is_valid_setting_id(*value);
  else if (field == "hidden") ok = is_one(*value);
  else if (field == "timezone") ok = is_known_time_zone(*value);
  else if (field == "default_reminders") ok = is_valid_offset_text(*value);
  if (!ok) return std::nullopt;
  return word;
}

}  // namespace zuvo::prefs
