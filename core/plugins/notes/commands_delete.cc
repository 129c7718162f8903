// The notes verb that removes a note: "note_delete", then its snapshots.
#include "core/co_try.h"
#include "core/note_txn.h"
#include "core/plugins/notes/commands_support.h"
#include "core/snapshot_store.h"
#include "core/task.h"
#include "format/vault_io.h"

namespace zuvo::notes {
using namespace verb;

// ---------------------------------------------------------------- delete

asio::awaitable<Result<void, NoteError<NoteDeleteError>>> note_delete(NotesContext& ctx, std::string note_id) {
  using E = NoteDeleteError;
  // Under the note write lock, taken before the vault's slot guard as every
  // note writer does: a re-key that staged this note's new bytes promotes
  // them before the file goes, never after, so the deletion is not undone.
  NoteWriteGuard lock = co_await note_write_lock();
  auto found = co_await open_note_vault<E>(ctx, "note_delete", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  const auto id = parse_note_id("note_delete", note_id);
  if (!id) co_return fail(E::InvalidNoteId);
  if (!v.unlocked("note_delete")) co_return fail(E::VaultNotUnlocked);
  const Path path = note_path(v.notes_dir, *id);
  const uint64_t start = ctx.provider.monotonic_ms();
  auto d = co_await ctx.io.is_dir(v.notes_dir);
  if (!d || !*d) {
    log_event(LogLevel::Error, T,
              {{"message", "note_delete notes_dir is not a directory"}, {"stage", "exists_check"},
               {"error_kind", "NotesDirNotADirectory"}});
    co_return fail(E::NotesDirNotADirectory);
  }
  auto rm = co_await ctx.io.remove_file(path);
  if (v.docs) v.docs->forget(*id);  // nothing of a deleted note stays loaded
  // The history goes only once the note has: a note whose removal failed
  // keeps its snapshots. A note already gone still has its history purged.
  // The purge is best-effort; the deletion never depends on it.
  if (rm || rm.error() == IoFailureKind::NotFound) {
    auto purge = [hooks = ctx.hooks, dir = v.notes_dir, note_id] {
      purge_note_snapshots(dir, note_id, *hooks);
      return true;
    };
    if (!co_await run_blocking(std::move(purge)))
      log_event(LogLevel::Warn, T,
                {{"message", "note_delete snapshot purge panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
                 {"error_kind", "JoinFailure"}});
  }
  if (!rm) {
    if (rm.error() == IoFailureKind::NotFound) {
      log_event(LogLevel::Debug, T, {{"message", "note_delete file already gone"}, {"stage", "remove_file"}, {"error_kind", "NoteNotFound"}});
      co_return fail(E::NoteNotFound);
    }
    log_event(LogLevel::Error, T, {{"message", "note_delete remove_file failed"}, {"stage", "remove_file"}, {"error_kind", "Io"}});
    co_return fail(E::Io, rm.error());
  }
  co_await drop_superseded_staged(ctx.io, path);
  auto sync = [dir = v.notes_dir]() -> std::optional<IoFailureKind> {
    auto r = fsync_dir(dir);
    if (!r) return classify_io_error(r.error());
    return std::nullopt;
  };
  auto synced = co_await run_blocking(std::move(sync));
  if (!synced) {
    log_event(LogLevel::Error, T,
              {{"message", "note_delete remove+sync panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  if (*synced) co_return fail(E::Io, **synced);
  v.guard.release();
  lock.release();
  log_event(LogLevel::Debug, T,
            {{"message", "note_delete remove_file + parent_dir_sync (Unix) succeeded"}, {"stage", "remove_file"},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_deleted"}});
  ctx.hooks->remove_search_doc(note_id);
  ctx.hooks->emit_notes_deleted(nlohmann::json(note_id));
  // The sync loop pushes the removal in its next pushing cycle.
  ctx.hooks->bump_change_counter();
  co_return Result<void, NoteError<E>>{};
}

}  // namespace zuvo::notes
