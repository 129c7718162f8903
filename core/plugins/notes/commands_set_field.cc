// The notes verb a saved view writes through: "note_set_field", one
// frontmatter field of a note, only for a view this device approved.
#include <algorithm>

#include "core/co_try.h"
#include "core/note_txn.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/commands_support.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/snapshot_args.h"
#include "core/task.h"
#include "protocol/wipe.h"

namespace zuvo::notes {
using namespace verb;

// ---------------------------------------------------------------- set-field

bool view_is_approved(const CounterMap& approvals, const SavedView& view) {
  if (!view.version) return true;
  auto it = approvals.find(view.id);
  return it != approvals.end() && it->second == *view.version;
}

namespace {

using E = NoteSetFieldError;

// The new record and the note's text after the patch.
using Patched = Result<std::pair<Bytes, std::string>, E>;

// The field may be written through the view: the view exists, this device
// approved its current version, it declares the field writable, and the
// field is a plain key that is not one of the reserved markers.
Result<void, NoteError<E>> check_field_writable(NotesContext& ctx, const std::optional<Path>& root,
                                                std::string_view view_id, const std::string& field) {
  if (!root) return fail(E::PrefsUnreadable);
  std::optional<Prefs> prefs = ctx.read_prefs ? ctx.read_prefs(*root) : std::nullopt;
  if (!prefs) {
    log_event(LogLevel::Warn, T,
              {{"message", "note_set_field refused: the device-local approval map could not be read"},
               {"stage", "prefs_read"}, {"error_kind", "PrefsUnreadable"}});
    return fail(E::PrefsUnreadable);
  }
  const auto& views = prefs->saved_views.views;
  auto view = std::find_if(views.begin(), views.end(), [&](const SavedView& sv) { return sv.id == view_id; });
  if (view == views.end()) {
    log_event(LogLevel::Debug, T, {{"message", "note_set_field refused: no such view"}, {"stage", "approval"}, {"outcome", "unknown_view"}});
    return fail(E::NotApproved);
  }
  if (!view_is_approved(prefs->view_approvals, *view)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: this device has not approved the view's current version"},
               {"stage", "approval"}, {"outcome", "not_approved"}});
    return fail(E::NotApproved);
  }
  if (field == "archived" || field == "deleted" || field == "trashed") {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: the field is a reserved marker"}, {"stage", "field_declaration"},
               {"outcome", "reserved"}});
    return fail(E::FieldReserved);
  }
  if (std::find(view->write_fields.begin(), view->write_fields.end(), field) == view->write_fields.end()) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: the view does not declare the field as writable"},
               {"stage", "field_declaration"}, {"outcome", "not_declared"}});
    return fail(E::FieldNotDeclared);
  }
  if (!is_plain_yaml_key(field)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: the field name is not a plain YAML key"},
               {"stage", "field_declaration"}, {"outcome", "invalid_field"}});
    return fail(E::InvalidField);
  }
  return {};
}

E patch_error(GuardedPatchError g) {
  return g == GuardedPatchError::FieldChanged ? E::FieldChanged
         : g == GuardedPatchError::InvalidField ? E::InvalidField
                                                : E::CannotDecrypt;
}

struct FieldPatch {
  const std::string& field;
  const std::string& new_value;
  const std::optional<std::string>& expected;  // NFC
};

// A note kept as a change history: the patched text becomes one more change.
Patched patch_nc05(ByteView record, const NoteId& nid, const NoteKeys& keys, const FieldPatch& patch,
                   const std::optional<PersonIdBytes>& person, uint64_t now) {
  auto cur = decode_nc05_note(record, nid, keys.items_key.span(), keys.items_key_id);
  if (!cur) return std::unexpected(E::CannotDecrypt);
  auto p = patch_field_guarded(*cur, patch.field, patch.new_value, patch.expected);
  wipe_string(*cur);
  if (p.error) return std::unexpected(patch_error(*p.error));
  if (!is_valid_utf8(*p.text)) return std::unexpected(E::CannotDecrypt);
  auto actor = actor_id_or_random(person);
  if (!actor) return std::unexpected(E::JoinFailure);
  auto r = update_nc05_text(record, nid, keys, *p.text, *actor, static_cast<int64_t>(now));
  if (!r)
    return std::unexpected(r.error() == Nc05UpdateError::TooLarge ? E::ValueTooLarge
                           : r.error() == Nc05UpdateError::Random ? E::JoinFailure
                                                                  : E::CannotDecrypt);
  return std::make_pair(std::move(*r), std::move(*p.text));
}

// A note kept as one sealed text: resealed with the patched text.
Patched patch_sealed(ByteView record, const NoteId& nid, const NoteKeys& keys, const FieldPatch& patch) {
  auto dec = decode_note(record, nid, keys.items_key.span(), keys.items_key_id);
  if (!dec) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field decode_note returned CannotDecrypt"}, {"stage", "decode_note"},
               {"outcome", "cannot_decrypt"}});
    return std::unexpected(E::CannotDecrypt);
  }
  auto p = patch_field_guarded(dec->plaintext.text(), patch.field, patch.new_value, patch.expected);
  if (p.error) return std::unexpected(patch_error(*p.error));
  if (!is_valid_utf8(*p.text)) return std::unexpected(E::CannotDecrypt);
  auto enc = encode_update(std::move(*dec), bytes_of(*p.text));
  if (!enc)
    return std::unexpected(enc.error() == ProtocolError::PlaintextTooLarge ? E::ValueTooLarge : E::JoinFailure);
  return std::make_pair(std::move(*enc), std::move(*p.text));
}

}  // namespace

asio::awaitable<Result<std::string, NoteError<NoteSetFieldError>>> note_set_field(
    NotesContext& ctx, std::string note_id, std::string view_id, std::string field,
    std::optional<std::string> expected_value, std::string new_value) {
  // The note lock before the slot guard and its keys: a removal re-keys the
  // notes under this lock and gives the slot its new keys before letting go.
  NoteWriteGuard lock = co_await note_write_lock();
  auto found = co_await open_note_vault<E>(ctx, "note_set_field", std::nullopt, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  auto id = strict_parse_note_id(note_id);
  if (!id) {
    log_event(LogLevel::Debug, T, {{"message", "note_set_field note_id refused"}, {"stage", "note_id_parse"}, {"outcome", "invalid"}});
    co_return fail(E::InvalidNoteId);
  }
  const std::string id_text = note_id_text(*id);
  if (is_live(ctx, id_text)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: a live co-editing session owns this note"}, {"stage", "live_session"},
               {"outcome", "refused"}});
    co_return fail(E::LiveSessionOpen);
  }
  if (!v.unlocked("note_set_field")) co_return fail(E::VaultLocked);
  const auto root = v.root();
  CO_TRY_VOID(check_field_writable(ctx, root, view_id, field));

  // The guard of the first lookup is still held: the slot cannot have changed.
  const Path path = note_path(v.notes_dir, *id);
  // The field is set on the text a committed batch gave the note, when its
  // promotion is still pending; should that not go through, the edit is made
  // on the file and supersedes the batch's text (dropped after the write).
  (void)co_await finish_pending_note_batch(ctx.io, v.notes_dir);
  auto read = co_await read_note_record<E>(ctx, path, "note_set_field");
  const Bytes bytes = CO_TRY(std::move(read));
  const uint64_t now = ctx.provider.now_unix_ms();
  const auto person = co_await note_actor(ctx, root);
  const bool nc05 = has_nc05_magic(bytes);
  std::optional<std::string> expected;
  if (expected_value) expected = normalize_nfc_text(*expected_value);
  auto job = [&, record = bytes, keys = v.keys->copy(), nid = *id]() -> Patched {
    const FieldPatch patch{field, new_value, expected};
    if (nc05) return patch_nc05(record, nid, keys, patch, person, now);
    return patch_sealed(record, nid, keys, patch);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "note_set_field read+decode+encode panicked or runtime shutdown"},
               {"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  if (!*joined) co_return fail(joined->error());
  auto& [record, text] = **joined;

  // A CRDT note keeps its history in its document. The capture is file
  // work, so it runs on the blocking pool, not on the command task; a join
  // failure counts as a failed capture and the save goes on.
  if (!nc05 && root) {
    auto capture = [hooks = ctx.hooks, args = SnapshotCaptureArgs{*root, id_text, bytes, now, false}] {
      return std::holds_alternative<SnapshotFailed>(hooks->snapshot_before_overwrite(args));
    };
    auto captured = co_await run_blocking(std::move(capture));
    if (!captured || *captured) ctx.hooks->emit_snapshot_write_failed(nlohmann::json(id_text));
  }
  auto w = co_await ctx.io.write(path, std::move(record), WriteOptions::replace());
  if (!w) {
    IoFailureKind k = w.error();
    auto d = co_await ctx.io.is_dir(v.notes_dir);
    if (d && !*d) k = IoFailureKind::Other;
    log_event(LogLevel::Error, T, {{"message", "note_set_field atomic_write failed"}, {"stage", "atomic_write"}, {"error_kind", "Io"}});
    co_return fail(E::Io, k);
  }
  co_await drop_superseded_staged(ctx.io, path);
  lock.release();
  v.guard.release();
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_field_set"}});
  if (!is_drawing_note(text)) ctx.hooks->refresh_search_doc(note_id, extract_title(text).value_or(""), text);
  ctx.hooks->bump_change_counter();
  co_return std::move(text);
}

}  // namespace zuvo::notes
