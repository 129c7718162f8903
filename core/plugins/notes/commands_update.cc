// The notes verbs that rewrite a note's text: "note_update" and
// "note_write_batch_transactional".
#include <algorithm>

#include "core/co_try.h"
#include "core/note_txn.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/commands_support.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/snapshot_args.h"
#include "core/task.h"
#include "format/vault_io.h"
#include "protocol/hex.h"
#include "protocol/wipe.h"

namespace zuvo::notes {
using namespace verb;

// ---------------------------------------------------------------- update

namespace {

using Digest = std::array<uint8_t, 32>;

// The caller's base guard: none = no guard. A value that is not 64 lower hex
// digits is refused, never read as no guard.
Result<std::optional<Digest>, NoteError<NoteUpdateError>> read_base_guard(
    const std::optional<std::string>& expected_base_hex) {
  if (!expected_base_hex) return std::optional<Digest>{};
  std::optional<Digest> base;
  // Two digits a byte make 64 for the 32 bytes of a Digest. The digits are checked before
  // decoding, so capitals are refused, and an empty string is a given value of the wrong length,
  // not a missing guard.
  if (expected_base_hex->size() == 64 && is_lower_hex(*expected_base_hex)) base = decode_hex_32(*expected_base_hex);
  if (!base) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_update refused: expected_base_hash_hex failed strict parse"}, {"stage", "base_guard"},
               {"outcome", "malformed_hash"}});
    return fail(NoteUpdateError::InvalidBaseHash);
  }
  return base;
}

// A note kept as a change history: the new text becomes one more change of
// its document, whose chunk is added to the saved bytes of the record (the
// document is saved whole now and then, see commit_nc05_text). The document
// and plaintext kept from the last update are used when the file still holds
// the record they were saved as (the same content nonce); any other record
// is opened and loaded.
struct Nc05Rewrite {
  // Not yet on disk. `doc` and `plaintext` describe this new record, so the caller may cache them
  // only after the write succeeds.
  Bytes record;
  crdt::Document doc;     // the document saved in `record`
  SecretBytes plaintext;  // `record`'s plaintext
};
Result<Nc05Rewrite, NoteUpdateError> rewrite_nc05(ByteView record, const NoteId& nid, const NoteKeys& keys,
                                                  NoteDocCache* docs, const std::string& plaintext,
                                                  const std::optional<Digest>& base,
                                                  const std::optional<PersonIdBytes>& person, uint64_t now) {
  using E = NoteUpdateError;
  std::optional<crdt::Document> doc;
  SecretBytes saved;
  const auto nonce = read_note_nonce_header(record);
  // `saved` is filled together with the document, from the cache here or from the record below,
  // because the commit needs both.
  if (docs && nonce) doc = docs->take(nid, *nonce, &saved);
  if (doc) {
    // A kept document can come without its plaintext. The record is then decrypted for those bytes
    // alone, and the document itself is not loaded again.
    if (saved.empty()) {
      auto plain = decode_crdt_note_blob(record, nid, keys.items_key.span(), keys.items_key_id);
      if (!plain) return std::unexpected(E::CannotDecrypt);
      saved = std::move(*plain);
    }
  } else {
    auto opened = open_nc05_document(record, nid, keys, &saved);
    if (!opened) return std::unexpected(E::CannotDecrypt);
    doc = std::move(*opened);
  }
  if (base) {
    // The caller hashed the note's text, so the comparison uses the document's text and not
    // `saved`, which holds the document in its stored form.
    auto cur = doc->text();
    if (!cur) return std::unexpected(E::CannotDecrypt);
    const bool ok = base_matches(*cur, base);
    // Wiped before the result is looked at, so the decrypted copy goes on a match and on a
    // mismatch alike.
    wipe_string(*cur);
    if (!ok) {
      if (docs && nonce) docs->put(nid, *nonce, std::move(*doc), std::move(saved));  // still the file's
      return std::unexpected(E::BaseMismatch);
    }
  }
  const auto actor = actor_id_or_random(person);
  if (!actor) return std::unexpected(E::JoinFailure);
  SecretBytes written;
  // `saved` is the old plaintext the new change is added to, and `written` receives the plaintext
  // of the new record. That one is returned beside the document, so the next update can start from
  // the pair without decrypting the file.
  auto r = commit_nc05_text(*doc, nid, keys, plaintext, *actor, static_cast<int64_t>(now), saved.view(), &written);
  // Unlike after a base mismatch, the document is not put back here: the commit worked on it
  // directly, so it can no longer be assumed to match the file.
  if (!r) {
    const E e = r.error() == Nc05UpdateError::TooLarge ? E::PlaintextTooLarge
                : r.error() == Nc05UpdateError::Random ? E::JoinFailure
                                                       : E::CannotDecrypt;
    return std::unexpected(e);
  }
  return Nc05Rewrite{std::move(*r), std::move(*doc), std::move(written)};
}

// A note kept as one sealed text: resealed with the new text.
Result<Bytes, NoteUpdateError> rewrite_sealed(ByteView record, const NoteId& nid, const NoteKeys& keys,
                                              const std::string& plaintext, const std::optional<Digest>& base) {
  using E = NoteUpdateError;
  auto dec = decode_note(record, nid, keys.items_key.span(), keys.items_key_id);
  if (!dec) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_update decode_note returned CannotDecrypt"}, {"stage", "decode_note"},
               {"outcome", "cannot_decrypt"}});
    return std::unexpected(E::CannotDecrypt);
  }
  // The text compared was read under the note lock, so a save that landed after the caller's own
  // read is refused here rather than overwritten. The check has to precede encode_update, which
  // consumes the decoded note.
  if (!base_matches(dec->plaintext.text(), base)) return std::unexpected(E::BaseMismatch);
  auto enc = encode_update(std::move(*dec), bytes_of(plaintext));
  if (!enc) {
    if (enc.error() == ProtocolError::PlaintextTooLarge) {
      log_event(LogLevel::Debug, T,
                {{"message", "note_update rejected: plaintext exceeds MAX_PLAINTEXT_LEN"}, {"stage", "encode_update"},
                 {"error_kind", "PlaintextTooLarge"}});
      return std::unexpected(E::PlaintextTooLarge);
    }
    log_event(LogLevel::Error, T,
              {{"message", "note_update encode_update returned an unreachable ProtocolError under v0.1 fixed params"},
               {"stage", "encode_update"}, {"error_kind", "JoinFailure"}});
    return std::unexpected(E::JoinFailure);
  }
  return std::move(*enc);
}

// Index, change counter and events once the new record is on disk.
asio::awaitable<void> after_update(NotesContext& ctx, const std::string& note_id, const std::string& plaintext,
                                   bool snapshot_failed) {
  // The state is read from the new text's frontmatter, so the same verb serves plain edits and
  // edits that set or clear a marker.
  const auto h = split_frontmatter_h1(plaintext);
  const bool deleted = h.frontmatter && frontmatter_deleted_at(*h.frontmatter);
  // Only the deleted marker takes the note out of the index. A trashed or archived note is indexed
  // again like any other.
  if (deleted) {
    ctx.hooks->remove_search_doc(note_id);
  } else {
    co_await reindex(ctx, note_id, plaintext);
  }
  ctx.hooks->bump_change_counter();
  // The event covers more than deletion: a note whose new text carries just an archived marker
  // stays in the index and is still announced here.
  if (deleted || (h.frontmatter && (frontmatter_trashed_at(*h.frontmatter) || frontmatter_archived_at(*h.frontmatter))))
    ctx.provider.emit_event("notes://deleted", nlohmann::json(note_id));
  // A failed snapshot did not stop the save, so it is reported apart from the verb's result, which
  // is success.
  if (snapshot_failed) ctx.hooks->emit_snapshot_write_failed(nlohmann::json(note_id));
}

asio::awaitable<Result<void, NoteError<NoteUpdateError>>> update_here(NotesContext& ctx, std::string note_id,
                                                                      std::string plaintext,
                                                                      std::optional<std::string> expected_base_hex) {
  using E = NoteUpdateError;
  // The new text is wiped on every way out, the refusals included.
  struct WipeText {
    // Refers to the coroutine's own parameter. As the first local it is destroyed last, after the
    // job and the other locals that refer to the text.
    std::string& text;
    ~WipeText() { wipe_string(text); }
  } wipe_text{plaintext};
  // An early refusal that spares the wait for the lock. It settles nothing for good, as a session
  // can open during that wait; the check under the lock decides.
  if (is_live(ctx, note_id)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_update refused: a live co-editing session owns this note"}, {"stage", "live_session"},
               {"outcome", "refused"}});
    co_return fail(E::LiveSessionOpen);
  }
  // The note lock before the slot guard and its keys: a removal re-keys the
  // notes under this lock and gives the slot its new keys before letting go.
  NoteWriteGuard lock = co_await note_write_lock();
  auto found = co_await open_note_vault<E>(ctx, "note_update", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  // Parsed before the note is read, so a malformed hash is refused whatever the file holds.
  const std::optional<Digest> base = CO_TRY(read_base_guard(expected_base_hex));
  const auto id = parse_note_id("note_update", note_id);
  if (!id) co_return fail(E::InvalidNoteId);
  // From here on `v.keys` is known to be set, which the job's `v.keys->copy()` relies on.
  if (!v.unlocked("note_update")) co_return fail(E::VaultNotUnlocked);
  // A context tied to one vault answers as if locked when another vault is the active one, so the
  // text cannot land in the wrong vault.
  if (ctx.only_vault && v.id != ctx.only_vault) co_return fail(E::VaultNotUnlocked);

  // Again under the lock: a live open holds it from its read to its insert,
  // so a session opened meanwhile is seen here rather than overwritten.
  if (is_live(ctx, note_id)) co_return fail(E::LiveSessionOpen);
  const Path path = note_path(v.notes_dir, *id);
  const std::string id_text = note_id_text(*id);
  const auto root = v.root();
  // Two clocks: `now` is wall time, stamped on the change or the snapshot, while `start` is
  // monotonic and serves just the logged duration.
  const uint64_t now = ctx.provider.now_unix_ms();
  const uint64_t start = ctx.provider.monotonic_ms();
  const auto person = co_await note_actor(ctx, root);
  auto read = co_await read_note_record<E>(ctx, path, "note_update");
  Bytes bytes = CO_TRY(std::move(read));
  // Found out before `bytes` moves into the job, since the later log lines and the write need the
  // answer too.
  const bool nc05 = has_nc05_magic(bytes);

  struct Out {
    // Holds either the new record or the reason it was refused; the other members matter only with
    // a record. `doc` and `plaintext` are filled for a change history and stay empty for a sealed
    // text.
    Result<Bytes, E> record;
    bool snapshot_failed = false;
    std::optional<crdt::Document> doc = std::nullopt;
    SecretBytes plaintext = {};
  };
  // A sealed text keeps the version it replaces once the new one is encoded;
  // a change history is its own record of every version, so it takes none.
  auto job = [&, record = std::move(bytes), keys = v.keys->copy(), nid = *id]() -> Out {
    std::optional<crdt::Document> doc;
    SecretBytes plain;
    // A starting value that does not get out: each branch below either assigns `enc` or returns
    // its own error.
    Result<Bytes, E> enc = std::unexpected(E::JoinFailure);
    if (nc05) {
      auto r = rewrite_nc05(record, nid, keys, v.docs.get(), plaintext, base, person, now);
      if (!r) return {std::unexpected(r.error())};
      enc = std::move(r->record);
      doc = std::move(r->doc);
      plain = std::move(r->plaintext);
    } else {
      enc = rewrite_sealed(record, nid, keys, plaintext, base);
    }
    if (!enc) return {std::move(enc)};
    bool snap_failed = false;
    // `record` is still the old file's bytes. Coming after the encoding, the capture is skipped
    // for an update refused for its base or size, so refusals leave no extra versions. Its failure
    // is only noted and the save goes on; without a vault folder none is taken.
    if (root && !nc05) snap_failed = ctx.hooks->snapshot_before_overwrite_failed(SnapshotCaptureArgs{*root, id_text, record, now, false});
    return {std::move(enc), snap_failed, std::move(doc), std::move(plain)};
  };
  // The job owns the record, keys and id but refers to this coroutine's locals for the rest. They
  // stay alive because the coroutine waits here until the job is done.
  auto joined = co_await run_blocking(std::move(job));
  // Two layers of failure: an empty `joined` means the job did not run to its end, while an error
  // in `record` is a refusal the job itself decided on. Neither has touched the note's file.
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "read+decode+encode panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}, {"phase", nc05 ? "note_update NC05" : "note_update"}});
    co_return fail(E::JoinFailure);
  }
  if (!joined->record) co_return fail(joined->record.error());
  const std::string dur = std::to_string(since(ctx.provider, start));
  if (!nc05)
    log_event(LogLevel::Debug, T,
              {{"message", "note_update read + AEAD verify + re-encrypt succeeded"}, {"stage", "encode_update"}, {"duration_ms", dur}});

  // Read before the record is moved into the write. It is the key under which rewrite_nc05 will
  // look for the document when it next meets this record.
  const auto written_nonce = read_note_nonce_header(*joined->record);
  auto w = co_await atomic_write(ctx.io, path, v.notes_dir, std::move(*joined->record), nc05 ? "note_update NC05" : "note_update");
  // The document is kept only once its record is on disk, before the lock goes.
  if (w && v.docs && joined->doc && written_nonce)
    v.docs->put(*id, *written_nonce, std::move(*joined->doc), std::move(joined->plaintext));
  // The file and the cached document now agree, so other writers may go on. The index work and
  // events below run without the lock or the slot guard, and `v.keys` must not be taken as the
  // slot's current keys after this.
  lock.release();
  v.guard.release();
  if (!w) {
    // A non-folder in place of the notes folder keeps its own error, as in open_note_vault; other
    // write failures carry their I/O kind to the caller.
    if (w.error().error == AtomicWriteError::NotesDirNotADirectory) co_return fail(E::NotesDirNotADirectory);
    co_return fail(E::Io, w.error().kind);
  }
  if (nc05)
    log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_updated"}, {"note_type", "nc05"}, {"duration_ms", dur}});
  else
    log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_updated"}});
  co_await after_update(ctx, note_id, plaintext, joined->snapshot_failed);
  co_return Result<void, NoteError<E>>{};
}

}  // namespace

asio::awaitable<Result<void, NoteError<NoteUpdateError>>> note_update(NotesContext& ctx, std::string note_id,
                                                                      std::string plaintext,
                                                                      std::optional<std::string> expected_base_hex) {
  // The whole update, its file steps included, runs on one blocking thread:
  // one hand-off instead of one a step.
  using R = Result<void, NoteError<NoteUpdateError>>;
  // Good for one call, since running it moves the captures out. update_here takes its strings by
  // value, so its coroutine owns them and does not depend on the lambda; `ctx` is a reference and
  // must outlive the wait below.
  std::move_only_function<asio::awaitable<R>()> body =
      [&ctx, id = std::move(note_id), text = std::move(plaintext), base = std::move(expected_base_hex)]() mutable {
        return update_here(ctx, std::move(id), std::move(text), std::move(base));
      };
  auto joined = co_await run_blocking_inline<R>(std::move(body));
  // Empty when the blocking run itself failed. Refusals decided by update_here are inside the
  // value and pass through unchanged.
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "read+decode+encode panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}, {"phase", "note_update"}});
    co_return fail(NoteUpdateError::JoinFailure);
  }
  co_return std::move(*joined);
}

// ---------------------------------------------------------------- batch

asio::awaitable<Result<void, NoteError<NoteBatchError>>> note_write_batch(NotesContext& ctx,
                                                                          std::vector<NoteBatchUpdate> notes) {
  using E = NoteBatchError;
  // Nothing to write is a success, decided before the lock and the vault lookup, so it holds with
  // a locked vault too.
  if (notes.empty()) co_return Result<void, NoteError<E>>{};
  // The new texts are wiped on every way out, as in update_here.
  struct WipeTexts {
    std::vector<NoteBatchUpdate>& notes;
    ~WipeTexts() {
      // The entries are wiped in place, which is why the job and the reindex loop read the texts
      // from `notes` and leave them there.
      for (auto& n : notes) wipe_string(n.plaintext);
    }
  } wipe_texts{notes};
  // The note lock before the slot guard, as in update_here.
  NoteWriteGuard lock = co_await note_write_lock();
  auto found = co_await open_note_vault<E>(ctx, "note_write_batch", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  const uint64_t now = ctx.provider.now_unix_ms();
  // One live note refuses the whole batch, as a part of it must not be written alone.
  for (const auto& n : notes)
    if (is_live(ctx, n.note_id)) co_return fail(E::LiveSessionOpen);
  const auto person = co_await note_actor(ctx, v.root());
  // `ids`, `olds` and `notes` share one index. Each loop adds one entry per note in order or
  // leaves the verb, so entry i belongs to the same note in all three.
  std::vector<NoteId> ids;
  for (const auto& n : notes) {
    auto id = strict_parse_note_id(n.note_id);
    if (!id) {
      parse_failed_event("note_write_batch", id.error());
      co_return fail(E::InvalidNoteId);
    }
    ids.push_back(*id);
  }
  if (!v.unlocked("note_write_batch")) co_return fail(E::VaultNotUnlocked);
  // Asked again after the wait for note_actor and before the first record is read.
  for (const auto& n : notes)
    if (is_live(ctx, n.note_id)) co_return fail(E::LiveSessionOpen);
  const uint64_t start = ctx.provider.monotonic_ms();
  // Every record is rebuilt in memory before any file is written.
  std::vector<Bytes> olds;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A single missing or unreadable note ends the batch here, with no file changed.
    auto read = co_await read_note_record<E>(ctx, note_path(v.notes_dir, ids[i]), "note_write_batch", "fs_read");
    olds.push_back(CO_TRY(std::move(read)));
  }
  auto job = [&, keys = v.keys->copy()]() -> Result<std::vector<StagedNoteWrite>, E> {
    std::vector<StagedNoteWrite> out;
    // The first entry that cannot be rebuilt ends the job with its error and drops the records
    // made so far, so the commit gets the full set or is not reached.
    for (size_t i = 0; i < ids.size(); ++i) {
      Bytes rec;
      if (has_nc05_magic(olds[i])) {
        auto actor = actor_id_or_random(person);
        if (!actor) return std::unexpected(E::JoinFailure);
        // Works from the record alone, without the document cache. A document cached earlier does
        // no harm: note_update uses it only while the file still carries the nonce it was kept
        // under.
        auto r = update_nc05_text(olds[i], ids[i], keys, notes[i].plaintext, *actor, static_cast<int64_t>(now));
        if (!r && r.error() == Nc05UpdateError::TooLarge) {
          log_event(LogLevel::Debug, T,
                    {{"message", "note_write_batch rejected: a rewritten body exceeds MAX_PLAINTEXT_LEN"},
                     {"stage", "encode_update"}, {"error_kind", "PlaintextTooLarge"}});
          return std::unexpected(E::PlaintextTooLarge);
        }
        if (!r) {
          log_event(LogLevel::Debug, T,
                    {{"message", "note_write_batch NC05 re-encode failed"}, {"stage", "decode_note"}, {"outcome", "cannot_decrypt"}});
          return std::unexpected(E::CannotDecrypt);
        }
        rec = std::move(*r);
      } else {
        auto dec = decode_note(olds[i], ids[i], keys.items_key.span(), keys.items_key_id);
        if (!dec) {
          log_event(LogLevel::Debug, T,
                    {{"message", "note_write_batch decode_note returned CannotDecrypt"}, {"stage", "decode_note"},
                     {"outcome", "cannot_decrypt"}});
          return std::unexpected(E::CannotDecrypt);
        }
        // Takes the decoded note over and reseals it with the whole new text. A batch entry has no
        // base to compare, so the text replaces whatever the record held.
        auto enc = encode_update(std::move(*dec), bytes_of(notes[i].plaintext));
        if (!enc) {
          if (enc.error() == ProtocolError::PlaintextTooLarge) {
            log_event(LogLevel::Debug, T,
                      {{"message", "note_write_batch rejected: a rewritten body exceeds MAX_PLAINTEXT_LEN"},
                       {"stage", "encode_update"}, {"error_kind", "PlaintextTooLarge"}});
            return std::unexpected(E::PlaintextTooLarge);
          }
          log_event(LogLevel::Error, T,
                    {{"message", "note_write_batch encode_update returned an unreachable ProtocolError under v0.1 fixed params"},
                     {"stage", "encode_update"}, {"error_kind", "JoinFailure"}});
          return std::unexpected(E::JoinFailure);
        }
        rec = std::move(*enc);
      }
      const Path target = note_path(v.notes_dir, ids[i]);
      // One id given twice: the later entry's record is the one committed.
      auto same = std::find_if(out.begin(), out.end(), [&](const StagedNoteWrite& w) { return w.final_path == target; });
      // For the entries A, B, A the list ends as A, B, with A holding the third entry's record.
      // Both records of A were built from the same old bytes, so the first entry's text leaves no
      // trace, not even as a change in a history.
      if (same != out.end()) same->bytes = std::move(rec);
      else out.push_back(StagedNoteWrite{target, std::move(rec)});
    }
    return out;
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "note_write_batch pipeline panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  // Still before any write: up to here the batch has lived in memory only.
  if (!*joined) co_return fail(joined->error());
  // The first step that writes, given all records at once and made while the note lock is held, so
  // no other writer taking that lock comes between the reads and the commit.
  auto commit = co_await commit_note_transaction(ctx.io, v.notes_dir, std::move(**joined));
  lock.release();
  v.guard.release();
  if (!commit) {
    // `committed` separates two outcomes. Unset, the batch failed as an I/O error; set, it counts
    // as written although its files are not all in place, so a caller must not treat it as undone.
    // note_set_field, for one, calls finish_pending_note_batch before it reads a note.
    const E e = commit.error().committed ? E::CommittedPendingPublish : E::Io;
    log_event(LogLevel::Error, T,
              {{"message", "note_write_batch transactional commit failed"}, {"stage", "write_batch_transactional"},
               {"error_kind", name(e)}});
    co_return fail(e, commit.error().failure_kind);
  }
  log_event(LogLevel::Debug, T,
            {{"message", "note_write_batch read + AEAD + transactional commit succeeded"}, {"stage", "encode_commit"},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  // Runs after the lock is gone and in list order, so for an id given twice the later text reaches
  // the index last, in line with the record that was committed.
  for (auto& n : notes) co_await reindex(ctx, n.note_id, n.plaintext);
  log_event(LogLevel::Debug, T,
            {{"message", "note_write_batch committed + re-indexed"}, {"stage", "success"}, {"count", std::to_string(notes.size())}});
  co_return Result<void, NoteError<E>>{};
}

}  // namespace zuvo::notes
