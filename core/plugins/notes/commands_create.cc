// The notes verbs that make a note: "note_create" and the approved new note
// of an agent run.
#include <algorithm>

#include "core/co_try.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/commands_support.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/task.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/wipe.h"

namespace zuvo::notes {
using namespace verb;

namespace {

// New notes of a vault are written in the NC05 form when its "vault.meta"
// is of any generation after "ZUV1".
bool writes_nc05_notes(const Result<Bytes, IoFailureKind>& meta) { return meta && vault_meta_is_v2_family(*meta); }

// Seals `plaintext` as a new note of the active vault and writes it; it is
// handed back for the index (empty when the job could not be joined).
asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> create_note_file(NotesContext& ctx,
                                                                                 std::string& plaintext) {
  using E = NoteCreateError;
  // The note lock before the slot guard and its keys: a note written while a
  // removal re-keys the notes would keep the retired key.
  NoteWriteGuard lock = co_await note_write_lock();
  auto found = co_await open_note_vault<E>(ctx, "note_create", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  if (!v.unlocked("note_create")) co_return fail(E::VaultNotUnlocked);
  // A context tied to one vault refuses to write when another vault is the active one, and answers
  // with the same error as for a locked vault.
  if (ctx.only_vault && v.id != ctx.only_vault) co_return fail(E::VaultNotUnlocked);
  const NoteId id = new_note_id();
  const std::string id_text = note_id_text(id);
  const auto root = v.root();
  bool nc05 = false;
  // A failed read of the meta file counts as "not NC05", as does a vault without a root, so in
  // both cases the note is made in the older form instead of being refused.
  if (root) nc05 = writes_nc05_notes(co_await ctx.io.read(*root / std::string(kVaultMetaFileName)));
  crdt::ActorId actor{};
  if (nc05) {
    // Only the NC05 form needs an actor. In the older form the id stays all zero and nothing is
    // derived for it.
    auto a = actor_id_or_random(co_await note_actor(ctx, root));
    if (!a) {
      log_event(LogLevel::Error, T,
                {{"message", "note_create failed to derive an NC05 actor id for this device"}, {"stage", "encode"},
                 {"error_kind", "JoinFailure"}});
      co_return fail(E::JoinFailure);
    }
    actor = *a;
  }
  const uint64_t start = ctx.provider.monotonic_ms();
  live::NoteEncodeJob job_in;
  // From here until the job is joined the caller's string is moved from. The job hands the text
  // back beside the record, which is why it returns a pair.
  job_in.text = std::move(plaintext);
  job_in.actor_id = actor;
  job_in.time = static_cast<int64_t>(ctx.provider.now_unix_ms());
  // The job gets its own copy of the key, so the pool thread never reaches into the vault slot's
  // keys.
  job_in.items_key = v.keys->items_key.copy();
  job_in.vault_id = v.keys->items_key_id;
  job_in.note_id = id;
  job_in.crdt = nc05;
  auto job = [j = std::move(job_in)]() mutable {
    // Must be copied before `j` is moved into the encode call below, which consumes it.
    std::string text = j.text;  // kept for the hooks below
    // Adapter between the encoder's fixed-size spans and the array types that seal_note_blob
    // takes. `fresh` does the same for encode_new_note, and both are passed to the encode task.
    auto seal = [](const Key32& k, std::span<const uint8_t, 16> kid, std::span<const uint8_t, 16> note, ByteView p) {
      ItemsKeyIdBytes a{};
      NoteId b{};
      std::copy(kid.begin(), kid.end(), a.begin());
      std::copy(note.begin(), note.end(), b.begin());
      return seal_note_blob(k.span(), a, b, p);
    };
    auto fresh = [](const Key32& k, std::span<const uint8_t, 16> kid, std::span<const uint8_t, 16> note, ByteView p) {
      ItemsKeyIdBytes a{};
      NoteId b{};
      std::copy(kid.begin(), kid.end(), a.begin());
      std::copy(note.begin(), note.end(), b.begin());
      return encode_new_note(k.span(), a, b, p);
    };
    auto r = live::encode_note_blob_task(std::move(j), seal, fresh);
    return std::make_pair(std::move(r), std::move(text));
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "note_create encode panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  auto& [record, text] = *joined;
  // Given back before the record is checked, so a caller still holds the text to wipe when the
  // encode or the write fails.
  plaintext = std::move(text);
  const std::string dur = std::to_string(since(ctx.provider, start));
  if (!record) {
    // An oversized text is the caller's to correct and is logged at debug level. Any other encode
    // error is reported as JoinFailure, since the error enum is not given a kind of its own for it
    // here.
    if (record.error() == ProtocolError::PlaintextTooLarge) {
      log_event(LogLevel::Debug, T,
                {{"message", "note_create rejected: plaintext exceeds MAX_PLAINTEXT_LEN"}, {"stage", "encode"},
                 {"error_kind", "PlaintextTooLarge"}});
      co_return fail(E::PlaintextTooLarge);
    }
    log_event(LogLevel::Error, T,
              {{"message", "note_create encode_new_note returned an unreachable ProtocolError under v0.1 fixed params"},
               {"stage", "encode"}, {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  log_event(LogLevel::Debug, T, {{"message", "note_create AEAD seal succeeded"}, {"stage", "encode"}, {"duration_ms", dur}});
  const Path path = note_path(v.notes_dir, id);
  // create_new makes an existing file an error instead of overwriting it, so an id collision
  // cannot destroy another note.
  auto w = co_await ctx.io.write(path, std::move(*record), WriteOptions::create_new());
  if (!w) {
    NoteError<E> err{E::Io, w.error()};
    // The write error alone does not tell the cause, so the disk is asked: a file now at the path
    // means NoteAlreadyExists, and a notes path that is no directory means NotesDirNotADirectory.
    // If neither probe gives an answer, the error stays Io with the failure of the write itself.
    auto ex = co_await ctx.io.exists(path);
    if (ex && *ex) {
      err = {E::NoteAlreadyExists, std::nullopt};
    } else {
      auto d = co_await ctx.io.is_dir(v.notes_dir);
      if (d && !*d) err = {E::NotesDirNotADirectory, std::nullopt};
    }
    log_event(LogLevel::Error, T,
              {{"message", "note_create atomic_write failed"}, {"stage", "atomic_write"}, {"error_kind", name(err.kind)}});
    co_return std::unexpected(err);
  }
  v.guard.release();
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_created"}});
  co_return id_text;
}

}  // namespace

// Writes the file only. The index and the change counter stay as they were until announce_new_note
// is called with the returned id and the same plaintext.
asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> write_new_note(NotesContext& ctx, std::string& plaintext) {
  co_return co_await create_note_file(ctx, plaintext);
}

// The index is updated before the counter is bumped, so whoever reacts to the counter finds the
// note already indexed.
asio::awaitable<void> announce_new_note(NotesContext& ctx, const std::string& note_id, const std::string& plaintext) {
  co_await reindex(ctx, note_id, plaintext);
  ctx.hooks->bump_change_counter();
}

// Announces only after create_note_file has returned, when the note write lock it held is already
// gone. The text is wiped whether or not the note was made.
asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> note_create(NotesContext& ctx, std::string plaintext) {
  auto r = co_await create_note_file(ctx, plaintext);
  if (r) co_await announce_new_note(ctx, *r, plaintext);
  wipe_string(plaintext);
  co_return r;
}

// Builds the note's markdown from the request, has it checked, then takes the same path as
// note_create. The check comes before the write, so a refused note leaves no file behind.
asio::awaitable<Result<std::string, HostCreateRefusal>> host_create_note(NotesContext& ctx, NewNoteRequest request) {
  std::optional<std::string> folder;
  if (request.folder && !request.folder->empty()) {
    // An empty folder counts as none given. One that cannot be put as a frontmatter scalar refuses
    // the whole request; the note is not made without its folder.
    folder = frontmatter_scalar(*request.folder);
    if (!folder) co_return std::unexpected(HostCreateRefusal(PlainRefusal{}));
  }
  std::string markdown = compose_note_text(request.title, folder, request.body);
  // The composed markdown now carries the body, so this copy is wiped early and `markdown` is the
  // one left to wipe on the exits below.
  wipe_string(request.body);
  // The check is optional: with no hook set, the text passes. A refusal of the hook is handed on
  // with its reason, unlike the plain refusals.
  if (auto refusal = ctx.check_event_note ? ctx.check_event_note(markdown) : std::nullopt) {
    wipe_string(markdown);
    co_return std::unexpected(HostCreateRefusal(CalendarRefusal{*refusal}));
  }
  auto r = co_await create_note_file(ctx, markdown);
  // The error kind goes to the log only. The requester gets a plain refusal that does not tell,
  // for example, a locked vault from a failed write.
  if (!r) {
    // Logged as the agent's, beside its other write refusals.
    log_event(LogLevel::Warn, "zuvo_core::agent",
              {{"event", "agent_create_refused"}, {"error_kind", name(r.error().kind)}});
    wipe_string(markdown);
    co_return std::unexpected(HostCreateRefusal(PlainRefusal{}));
  }
  co_await announce_new_note(ctx, *r, markdown);
  wipe_string(markdown);
  co_return std::move(*r);
}

}  // namespace zuvo::notes
