// The four snapshot commands.
#include "core/plugins/snapshots/commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/attachments/decode_jobs.h"
#include "core/plugins/device_binding/identity.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/notes/commands_support.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/snapshots/versions.h"
#include "core/plugins/sync/person/identity_resolver.h"
#include "core/snapshot_args.h"
#include "core/snapshot_store.h"
#include "core/task.h"
#include "protocol/hex.h"
#include "protocol/wipe.h"

namespace zuvo::snapshots {
namespace {

using Json = nlohmann::ordered_json;
using E = SnapshotErrorKind;

// The failure event of every command, logged once before the answer.
SnapshotError failed(std::string_view stage, SnapshotError error) {
  // Hands the error back unchanged, so a return can log and answer in one expression. The event
  // carries the stage and the error's kind, not the note id or any text.
  log_event(LogLevel::Debug, kCommandsTarget,
            {{"message", "snapshot command failed"}, {"stage", stage}, {"error_kind", snapshot_error_name(error.kind)}});
  return error;
}

// The key is copied so that a job run by run_blocking owns its keys and doesn't refer back into
// the coroutine's ActiveVault.
notes::NoteKeys keys_of(const ActiveVault& av) { return notes::NoteKeys{av.items_key.copy(), av.meta_vault_id.bytes}; }

// A locked vault becomes nullopt instead of an error here, so the folder can still be resolved;
// the commands answer VaultNotUnlocked later themselves.
std::optional<VaultId> id_of(const Result<ActiveVault, ActiveVaultError>& av) {
  if (!av) return std::nullopt;
  return av->id;
}

// The snapshots folder of the looked-up vault (of the default vault folder
// when none is unlocked), created when missing.
asio::awaitable<Result<Path, SnapshotError>> resolve_vault_snapshots_dir(const VaultPathProvider& provider,
                                                                         std::optional<VaultId> id) {
  auto root = resolve_vault_root_io(provider, id);
  if (!root) co_return std::unexpected(folder_resolution_error(root.error()));
  auto job = [r = std::move(*root)] { return resolve_snapshots_dir(r); };
  auto joined = co_await run_blocking(std::move(job));
  // The outer result tells whether the blocking job ran to its end, the inner one whether the
  // folder could be resolved. They are checked in that order, since the inner one exists only when
  // the outer one holds a value.
  if (!joined) co_return std::unexpected(snapshot_error(E::JoinFailure));
  if (!*joined) co_return std::unexpected(folder_resolution_error(joined->error()));
  co_return std::move(**joined);
}

// Runs a job that itself answers Result<T, SnapshotError> and folds the two layers into one: a job
// that couldn't be joined becomes JoinFailure, and the job's own answer passes through as it is.
template <typename T>
asio::awaitable<Result<T, SnapshotError>> run_version_job(auto job) {
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(snapshot_error(E::JoinFailure));
  co_return std::move(*joined);
}

// A snapshot file's text, opened by the attachment store's job with a copy
// of the vault's items key.
asio::awaitable<Result<SecretBytes, SnapshotError>> snapshot_file_text(Path path, notes::NoteId id,
                                                                      const ActiveVault& av) {
  using J = attachments::SnapshotJobError::Kind;
  // The lambda is mutable because it moves the path and the key out of its own captures, so it can
  // be run only once.
  auto job = [path = std::move(path), id, key = av.items_key.copy(), key_id = av.meta_vault_id.bytes]() mutable {
    return attachments::read_snapshot_text_job(std::move(path), id, std::move(key), key_id);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(snapshot_error(E::JoinFailure));
  // Only a missing file and an I/O failure keep their own kind; every other failure of the job is
  // answered as CannotDecrypt.
  if (!*joined) {
    const attachments::SnapshotJobError e = joined->error();
    if (e.kind == J::SnapshotNotFound) co_return std::unexpected(snapshot_error(E::SnapshotNotFound));
    if (e.kind == J::Io) co_return std::unexpected(io_snapshot_error(e.io));
    co_return std::unexpected(snapshot_error(E::CannotDecrypt));
  }
  std::string& text = **joined;
  SecretBytes out{std::string_view(text)};
  // The text now lives in the SecretBytes, so the job's plain string is overwritten before it is
  // freed; otherwise the note's text would stay behind in released memory.
  secure_wipe(text.data(), text.size());
  co_return out;
}

// Both sources of versions build their entries here, so a history change and a snapshot file have
// the same four fields. For a history change the uuid field holds the change's hash.
Json list_entry(std::string uuid, uint64_t at, uint64_t size, const device_binding::ResolvedIdentity& author) {
  Json j;
  j["snapshot_uuid"] = std::move(uuid);
  j["captured_at_ms"] = at;
  j["size_bytes"] = size;
  j["resolved_author"] = device_binding::to_json(author);
  return j;
}

// The history entries of an "NC05" note, newest change first; none when
// the note has no readable file or is not a CRDT note.
struct HistoryListJob {
  Path note_file;
  notes::NoteId id{};
  notes::NoteKeys keys;
  device_binding::PersonNames persons;
  TextMap device_names;
  // Nullopt and an empty array mean different things to snapshot_list: nullopt sends it on to the
  // snapshot files, while an array, even an empty one, is the final answer. A note that has the
  // magic but whose history can't be read gives an error, not nullopt.
  Result<std::optional<Json>, SnapshotError> operator()() const {
    auto bytes = fs_sync::read_file(note_file);
    if (!bytes || !notes::has_nc05_magic(*bytes)) return std::optional<Json>{};
    const auto records = TRY(read_note_history(*bytes, id, keys));
    Json out = Json::array();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // An actor of 32 hex digits is a 16-byte device id. One of another length gives no device,
      // and the entry is still listed, with whatever identity the resolver gives for none.
      const auto device = it->actor.size() == 32 ? decode_hex_16(it->actor) : std::nullopt;
      // A negative timestamp is listed as 0. Without the check, -5 would turn into
      // 18446744073709551611 in the unsigned field.
      out.push_back(list_entry(it->hash, it->timestamp < 0 ? 0 : static_cast<uint64_t>(it->timestamp),
                               it->encoded_len, device_binding::resolve_device_identity(persons, device_names, device)));
    }
    return std::optional<Json>(std::move(out));
  }
};

}  // namespace

namespace {

using Live = std::shared_ptr<live::LiveRegistry>;

// This and the three handlers below share one signature so that they fit the command table; each
// leaves unnamed the parameters it doesn't use. They turn the typed error of the command body into
// its JSON form.
asio::awaitable<SnapshotsReply> list_command(notes::NotesContext& ctx, std::string note_id, const nlohmann::json&,
                                             Live) {
  auto r = co_await snapshot_list(ctx, std::move(note_id));
  if (!r) co_return std::unexpected(serialize_snapshot_error(r.error()));
  co_return std::move(*r);
}

asio::awaitable<SnapshotsReply> prune_command(notes::NotesContext& ctx, std::string note_id, const nlohmann::json&,
                                              Live) {
  auto r = co_await snapshot_prune(ctx, std::move(note_id));
  if (!r) co_return std::unexpected(serialize_snapshot_error(r.error()));
  // The answer is a bare JSON number, the count from the prune job.
  co_return Json(*r);
}

asio::awaitable<SnapshotsReply> preview_command(notes::NotesContext& ctx, std::string note_id,
                                                const nlohmann::json& args, Live) {
  auto snapshot_uuid = text_arg(args, "snapshotUuid");
  // A missing id is refused before the command body runs, so neither the vault nor the disk is
  // touched.
  if (!snapshot_uuid) co_return std::unexpected(invalid_arg("snapshotUuid"));
  auto r = co_await snapshot_preview(ctx, std::move(note_id), std::move(*snapshot_uuid));
  if (!r) co_return std::unexpected(serialize_snapshot_error(r.error()));
  Json out(*r);
  // The JSON value holds its own copy of the text, so the string it came from can be wiped before
  // the reply leaves.
  secure_wipe(r->data(), r->size());
  co_return out;
}

asio::awaitable<SnapshotsReply> restore_command(notes::NotesContext& ctx, std::string note_id,
                                                const nlohmann::json& args, Live live) {
  auto snapshot_uuid = text_arg(args, "snapshotUuid");
  if (!snapshot_uuid) co_return std::unexpected(invalid_arg("snapshotUuid"));
  auto r = co_await snapshot_restore(ctx, std::move(note_id), std::move(*snapshot_uuid), std::move(live));
  if (!r) co_return std::unexpected(serialize_snapshot_error(r.error()));
  // Success has nothing to report and is answered as JSON null.
  co_return Json(nullptr);
}

using Handler = asio::awaitable<SnapshotsReply> (*)(notes::NotesContext&, std::string, const nlohmann::json&, Live);

// The plug-in's commands, each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"snapshot_list", list_command},
    {"snapshot_prune", prune_command},
    {"snapshot_preview", preview_command},
    {"snapshot_restore", restore_command},
};

}  // namespace


// Reads the same table as the name list and the dispatch in invoke_snapshots, so a new row in
// kCommands reaches all three.
bool snapshots_handles(std::string_view c) { return table_has(kCommands, c); }

std::vector<std::string_view> snapshots_command_names() { return command_names(kCommands); }

// ---------------------------------------------------------------- list

asio::awaitable<Result<Json, SnapshotError>> snapshot_list(notes::NotesContext& ctx, std::string note_id) {
  constexpr std::string_view stage = "snapshot_list";
  // The result is kept, not returned on failure, because the folder and the note id are checked
  // first. With a locked vault and a malformed id the answer is therefore InvalidNoteId, not
  // VaultNotUnlocked. Preview and prune keep the same order.
  auto av = ctx.state.slots.active_vault_in(ctx.provider, GuardHold::Keep);
  auto resolved = co_await resolve_vault_snapshots_dir(ctx.provider, id_of(av));
  auto dir = CO_TRY(std::move(resolved));
  const Path parent = dir.parent_path();
  // A path of one relative part, such as "snapshots", has an empty parent; the folder itself then
  // serves as the root.
  const Path root = parent.empty() ? dir : parent;
  TextMap device_names;
  if (ctx.read_prefs)
    if (auto prefs = ctx.read_prefs(root)) device_names = std::move(prefs->device_names);
  // One table of proven member names for every entry listed.
  auto persons = co_await sync::build_device_names_map(ctx.io, root, ctx.state);
  auto id = notes::strict_parse_note_id(note_id);
  if (!id) co_return std::unexpected(failed(stage, snapshot_error(E::InvalidNoteId)));
  if (!av) co_return std::unexpected(failed(stage, snapshot_error(E::VaultNotUnlocked)));
  const std::string id_text = notes::note_id_text(*id);
  // The note's own history is tried first. Only when the job finds no history to read, or there is
  // no notes folder beside this one, does the list come from the snapshot files.
  if (auto notes_dir = sibling_notes_dir(dir)) {
    HistoryListJob job{*notes_dir / (id_text + ".zuv"), *id, keys_of(*av), std::move(persons), std::move(device_names)};
    auto history = co_await run_version_job<std::optional<Json>>(std::move(job));
    // A history that fails to read ends the command here, so the error isn't hidden behind a list
    // of snapshot files.
    if (!history) co_return std::unexpected(failed(stage, history.error()));
    if (*history) co_return std::move(**history);
  }
  auto job = snapshot_list_job{dir, id_text};
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(failed(stage, snapshot_error(E::JoinFailure)));
  if (!*joined) co_return std::unexpected(failed(stage, io_snapshot_error(classify_io_error(joined->error()))));
  Json out = Json::array();
  // Snapshot files are listed with a default identity; the name tables built above serve the
  // history entries only.
  for (auto& e : **joined)
    out.push_back(list_entry(std::move(e.snapshot_uuid), e.captured_at_ms, e.size_bytes, {}));
  co_return out;
}

// ---------------------------------------------------------------- preview

asio::awaitable<Result<std::string, SnapshotError>> snapshot_preview(notes::NotesContext& ctx, std::string note_id,
                                                                     std::string snapshot_uuid) {
  constexpr std::string_view stage = "snapshot_preview";
  auto av = ctx.state.slots.active_vault_in(ctx.provider, GuardHold::Keep);
  auto resolved = co_await resolve_vault_snapshots_dir(ctx.provider, id_of(av));
  auto dir = CO_TRY(std::move(resolved));
  auto id = notes::strict_parse_note_id(note_id);
  if (!id) co_return std::unexpected(failed(stage, snapshot_error(E::InvalidNoteId)));
  // The form of the id picks the source: a version 7 UUID names a snapshot file, and any other
  // string is looked up as a change hash in the note's history.
  const bool file_version = is_uuid_v7(snapshot_uuid);
  if (!av) co_return std::unexpected(failed(stage, snapshot_error(E::VaultNotUnlocked)));
  const std::string id_text = notes::note_id_text(*id);
  // Only a start value: one of the two branches below always replaces it.
  Result<SecretBytes, SnapshotError> text = std::unexpected(snapshot_error(E::JoinFailure));
  // The jobs are named before they are awaited (GCC 12 destroys a
  // temporary inside a co_await expression twice).
  if (file_version) {
    text = co_await snapshot_file_text(dir / snapshot_file_name(id_text, snapshot_uuid), *id, *av);
  } else {
    const Path notes = sibling_notes_dir(dir).value_or(Path());
    history_version_job job{notes / (id_text + ".zuv"), *id, keys_of(*av), snapshot_uuid};
    text = co_await run_version_job<SecretBytes>(std::move(job));
  }
  // The keys have done their work, so the vault's read guard is let go before the result is looked
  // at, on success and failure alike.
  av->guard.reset();
  if (!text) co_return std::unexpected(failed(stage, text.error()));
  // The text leaves its SecretBytes as a plain string here, so wiping it falls to the caller, as
  // preview_command does.
  co_return std::string(text->text());
}

// ---------------------------------------------------------------- prune

asio::awaitable<Result<uint32_t, SnapshotError>> snapshot_prune(notes::NotesContext& ctx, std::string note_id) {
  constexpr std::string_view stage = "snapshot_prune";
  auto av = ctx.state.slots.active_vault_in(ctx.provider, GuardHold::Keep);
  auto resolved = co_await resolve_vault_snapshots_dir(ctx.provider, id_of(av));
  auto dir = CO_TRY(std::move(resolved));
  // The time is read once and handed to the job, so the whole prune measures age against one
  // moment, however long it waits to run.
  const uint64_t now = ctx.provider.now_unix_ms();
  auto id = notes::strict_parse_note_id(note_id);
  if (!id) co_return std::unexpected(failed(stage, snapshot_error(E::InvalidNoteId)));
  if (!av) co_return std::unexpected(failed(stage, snapshot_error(E::VaultNotUnlocked)));
  auto job = snapshot_prune_job{dir, notes::note_id_text(*id), now};
  auto joined = co_await run_blocking(std::move(job));
  av->guard.reset();
  if (!joined) co_return std::unexpected(failed(stage, snapshot_error(E::JoinFailure)));
  if (!*joined) co_return std::unexpected(failed(stage, io_snapshot_error(classify_io_error(joined->error()))));
  // Clamps instead of wrapping: a count of 5000000000 is answered as 4294967295, where a bare cast
  // would give 705032704.
  co_return static_cast<uint32_t>(std::min<size_t>(**joined, UINT32_MAX));
}

// ---------------------------------------------------------------- restore

SnapshotError restore_update_error(const notes::NoteError<notes::NoteUpdateError>& error) {
  using U = notes::NoteUpdateError;
  // A missing note is reported as SnapshotNotFound, the nearest kind a snapshot command has. An
  // I/O error without a recorded kind becomes Other.
  switch (error.kind) {
    case U::VaultNotUnlocked: return snapshot_error(E::VaultNotUnlocked);
    case U::InvalidNoteId: return snapshot_error(E::InvalidNoteId);
    case U::NoteNotFound: return snapshot_error(E::SnapshotNotFound);
    case U::CannotDecrypt: return snapshot_error(E::CannotDecrypt);
    case U::NotesDirNotADirectory: return snapshot_error(E::NotesDirNotADirectory);
    case U::Io: return io_snapshot_error(error.io.value_or(IoFailureKind::Other));
    // LiveSessionOpen lands here too, but snapshot_restore sends it to the live route first
    // whenever it has a registry.
    default: return snapshot_error(E::JoinFailure);
  }
}

namespace {

// The restored text into the open session's document, then flushed.
asio::awaitable<bool> restore_live(notes::NotesContext& ctx, std::shared_ptr<live::LiveRegistry> registry,
                                   const std::string& id_text, const std::string& text) {
  const auto now = static_cast<int64_t>(ctx.provider.now_unix_ms());
  // A refused patch stops before the flush, so no flush is started for a document that didn't take
  // the text.
  if (!live::patch_live_frontmatter(*registry, id_text, text, std::nullopt, std::nullopt, now)) co_return false;
  live::LiveContext lctx{ctx, registry, nullptr};
  auto flushed = co_await live::flush_live_session(lctx, id_text);
  // False can also mean that the document already holds the restored text and only the flush
  // failed.
  co_return flushed.has_value();
}

}  // namespace

// Reads the old version's text first, then keeps the current file if a snapshot file is being
// restored, and only then writes. The write goes into the open session's document when the note is
// live, otherwise through note_update. Failures before the write leave the note as it was.
asio::awaitable<Result<void, SnapshotError>> snapshot_restore(notes::NotesContext& ctx, std::string note_id,
                                                              std::string snapshot_uuid,
                                                              std::shared_ptr<live::LiveRegistry> live) {
  constexpr std::string_view stage = "snapshot_restore";
  auto av = ctx.state.slots.active_vault_in(ctx.provider, GuardHold::Keep);
  // Copied out of the lookup because it is used twice: to find the notes folder, where nullopt is
  // allowed, and to bind the update below, which is reached only with an unlocked vault.
  const std::optional<VaultId> vault = id_of(av);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, vault);
  if (!nd) co_return std::unexpected(folder_resolution_error(nd.error()));
  auto id = notes::strict_parse_note_id(note_id);
  if (!id) co_return std::unexpected(failed(stage, snapshot_error(E::InvalidNoteId)));
  const bool file_version = is_uuid_v7(snapshot_uuid);
  const Path root = nd->parent_path();
  // The snapshots folder is a sibling of the notes folder, so a real parent is needed. A bare
  // "notes" has an empty parent and "/" is its own parent; both are refused.
  if (root.empty() || root == *nd) co_return std::unexpected(failed(stage, snapshot_error(E::NotesDirNotADirectory)));
  if (!av) co_return std::unexpected(failed(stage, snapshot_error(E::VaultNotUnlocked)));
  const std::string id_text = notes::note_id_text(*id);
  const Path note_file = *nd / (id_text + ".zuv");
  Result<SecretBytes, SnapshotError> text = std::unexpected(snapshot_error(E::JoinFailure));
  if (file_version) {
    text = co_await snapshot_file_text(root / kSnapshotsDirName / snapshot_file_name(id_text, snapshot_uuid), *id, *av);
  } else {
    history_version_job job{note_file, *id, keys_of(*av), snapshot_uuid};
    text = co_await run_version_job<SecretBytes>(std::move(job));
  }
  // From here on the command no longer holds the vault, so the active one may change before the
  // write. The only_vault setting below ties the update to the vault the text was read from.
  av->guard.reset();
  if (!text) co_return std::unexpected(failed(stage, text.error()));
  if (file_version) {
    // The version being replaced is kept first, inside the window too.
    auto capture = [note_file, root, id_text, hooks = ctx.hooks, now = ctx.provider.now_unix_ms()] {
      // The job answers true when the capture failed. A note file that can't be read leaves
      // nothing to keep, so it answers false and the restore goes on.
      auto current = fs_sync::read_file(note_file);
      if (!current) return false;
      return hooks->snapshot_before_overwrite_failed(SnapshotCaptureArgs{root, id_text, std::move(*current), now, true});
    };
    auto joined = co_await run_blocking(std::move(capture));
    if (!joined) co_return std::unexpected(failed(stage, snapshot_error(E::JoinFailure)));
    // A failed capture stops the restore before anything is written, so the current text isn't
    // replaced without a kept copy.
    if (*joined) co_return std::unexpected(failed(stage, io_snapshot_error(IoFailureKind::Other)));
  }
  // The writers take a plain string, so the text is copied out and the secret buffer cleared at
  // once. From here each route must wipe this string itself when it is done.
  std::string restored(text->text());
  text->clear();
  // Captures by reference, so it must be awaited while this coroutine's frame is alive, as both
  // uses do. It wipes the text when it ends, so only one run of it can be made.
  const auto live_route = [&]() -> asio::awaitable<Result<void, SnapshotError>> {
    const bool done = co_await restore_live(ctx, live, id_text, restored);
    wipe_string(restored);
    if (!done) co_return std::unexpected(failed(stage, snapshot_error(E::LiveSessionOpen)));
    co_return Result<void, SnapshotError>{};
  };
  if (live && live->is_note_live(id_text)) co_return co_await live_route();
  // The update writes into the looked-up vault only; it re-seals the note,
  // takes its own unforced snapshot and refreshes the note's search entry.
  // It checks again under the note write lock: a session opened since the
  // check above takes the text instead.
  notes::NotesContext update_ctx = ctx;
  update_ctx.only_vault = *vault;
  // The check holds its own reference to the registry, so it stays valid for as long as the update
  // context keeps it.
  if (live) update_ctx.is_note_live = [live](std::string_view id) { return live->is_note_live(id); };
  auto updated = co_await notes::note_update(update_ctx, id_text, restored, std::nullopt);
  // This must come before the wipe below, because the live route still needs the text. Here the
  // note was closed at the first check and opened before the update took its lock.
  if (!updated && updated.error().kind == notes::NoteUpdateError::LiveSessionOpen && live) co_return co_await live_route();
  wipe_string(restored);
  if (!updated) co_return std::unexpected(failed(stage, restore_update_error(updated.error())));
  co_return Result<void, SnapshotError>{};
}

// ---------------------------------------------------------------- table

asio::awaitable<SnapshotsReply> invoke_snapshots(notes::NotesContext& ctx, std::string_view command,
                                                 const nlohmann::json& args,
                                                 std::shared_ptr<live::LiveRegistry> live) {
  // The note id is checked before the command's name, so an unknown command without one is
  // answered as a bad noteId.
  auto note_id = text_arg(args, "noteId");
  if (!note_id) co_return std::unexpected(invalid_arg("noteId"));
  if (const Handler* handler = find_command(kCommands, command))
    co_return co_await (*handler)(ctx, std::move(*note_id), args, std::move(live));
  // Another name: the snapshot id is read first, as for the two that take one.
  if (!text_arg(args, "snapshotUuid")) co_return std::unexpected(invalid_arg("snapshotUuid"));
  co_return std::unexpected(Json{{"kind", "UnknownCommand"}});
}

}  // namespace zuvo::snapshots
