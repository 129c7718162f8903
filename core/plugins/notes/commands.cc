// The "notes" plug-in's command table and command bodies.
#include "core/plugins/notes/commands.h"

#include <algorithm>
#include <map>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/log.h"
#include "core/note_txn.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/snapshot_args.h"
#include "core/task.h"
#include "format/vault_io.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::notes {
namespace {

constexpr std::string_view T = "zuvo_core::plugins::notes::commands";

template <typename E>
std::unexpected<NoteError<E>> fail(E e, std::optional<IoFailureKind> io = std::nullopt) {
  return std::unexpected(NoteError<E>{e, io});
}

// The active vault, looked up once: its guard, its id when Unlocked, its keys.
struct ActiveVault {
  SlotReadGuard guard;
  std::optional<VaultId> id;
  std::optional<NoteKeys> keys;
};

ActiveVault take_active(VaultRuntimeState& state) {
  SlotReadGuard g = state.slots.read_active();
  const Slot& slot = state.slots.lookup(g);
  std::optional<VaultId> id;
  std::optional<NoteKeys> keys;
  if (const auto* u = std::get_if<UnlockedSlot>(&slot)) {
    id = g.vault_id();
    keys = NoteKeys{u->items_key.copy(), u->meta_vault_id.bytes};
  }
  return ActiveVault{std::move(g), id, std::move(keys)};
}

template <typename E>
NoteError<E> map_notes_dir(const IoError& err, std::string_view command, E not_dir, E io) {
  if (err.kind == IoErrorKind::AlreadyExists || err.kind == IoErrorKind::NotADirectory) {
    log_event(LogLevel::Error, T,
              {{"message", "notes_dir resolution conflicted with a non-dir entry"}, {"stage", "notes_dir"},
               {"error_kind", "NotesDirNotADirectory"}, {"command", command}});
    return {not_dir, std::nullopt};
  }
  const IoFailureKind k = classify_io_error(err);
  log_event(LogLevel::Error, T,
            {{"message", "notes_dir resolution failed"}, {"stage", "notes_dir"}, {"error_kind", "Io"},
             {"io_failure_kind", io_failure_kind_name(k)}, {"command", command}});
  return {io, k};
}

void slot_event(std::string_view command, bool unlocked) {
  if (unlocked) {
    log_event(LogLevel::Debug, T, {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}, {"command", command}});
  } else {
    const std::string msg = std::string(command) + " rejected: slot is not Unlocked";
    log_event(LogLevel::Debug, T, {{"message", msg}, {"stage", "slot_check"}, {"outcome", "vault_locked"}});
  }
}

void parse_failed_event(std::string_view command, NoteIdParseError e) {
  const std::string msg = std::string(command) + " note_id strict-parse failed";
  log_event(LogLevel::Debug, T, {{"message", msg}, {"stage", note_id_parse_error_name(e)}});
}

uint64_t since(const VaultPathProvider& p, uint64_t start) {
  const uint64_t now = p.monotonic_ms();
  return now > start ? now - start : 0;
}

// New notes of a vault are written in the NC05 form when its "vault.meta"
// is of any generation after "ZUV1".
bool writes_nc05_notes(const Result<Bytes, IoFailureKind>& meta) { return meta && vault_meta_is_v2_family(*meta); }

std::optional<Path> vault_root_of(const Path& notes_dir) {
  Path parent = notes_dir.parent_path();
  if (parent.empty() || parent == notes_dir) return std::nullopt;
  return parent;
}

std::optional<PersonIdBytes> person_of(NotesContext& ctx, const std::optional<Path>& root) {
  if (!root || !ctx.device_actor_person_id) return std::nullopt;
  return ctx.device_actor_person_id(*root);
}

bool is_live(NotesContext& ctx, std::string_view id) { return ctx.is_note_live && ctx.is_note_live(id); }

// Search index and change counter after a note's text changed.
asio::awaitable<void> reindex(NotesContext& ctx, const std::string& id, const std::string& text) {
  const std::string title = extract_title(text).value_or("");
  if (is_drawing_note(text)) {
    ctx.hooks->refresh_search_doc(id, title, extract_drawing_text(text).value_or(""));
  } else {
    ctx.hooks->refresh_search_doc(id, title, text);
    co_await ctx.hooks->start_search_sync(ctx.state, id, title, text);
  }
}

void wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool base_matches(std::string_view text, const std::optional<std::array<uint8_t, 32>>& base) {
  if (!base) return true;
  const auto d = sha256_digest(bytes_of(text));
  if (!ct_equal(ByteView(d), ByteView(*base))) {
    log_event(LogLevel::Debug, T,
              {{"message", "rejected: on-disk base advanced past the caller's declared base"},
               {"stage", "base_guard"}, {"outcome", "mismatch"}, {"phase", "note_update"}});
    return false;
  }
  log_event(LogLevel::Debug, T, {{"stage", "base_guard"}, {"outcome", "match"}});
  return true;
}

}  // namespace

#define NAME_CASE(E, v) \
  case E::v:            \
    return #v;

const char* name(NoteCreateError e) {
  using E = NoteCreateError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, NoteAlreadyExists) NAME_CASE(E, PlaintextTooLarge)
    NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteReadError e) {
  using E = NoteReadError;
  switch (e) { NAME_CASE(E, NoteNotFound) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, VaultNotUnlocked)
    NAME_CASE(E, CannotDecrypt) NAME_CASE(E, InvalidPlaintextEncoding) NAME_CASE(E, NotesDirNotADirectory)
    NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteListError e) {
  using E = NoteListError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, Io)
    NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteTitleError e) {
  using E = NoteTitleError;
  switch (e) { NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NoteNotFound) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteTitleBatchError e) {
  using E = NoteTitleBatchError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, BatchTooLarge)
    NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteBatchError e) {
  using E = NoteBatchError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, PlaintextTooLarge) NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NotesDirNotADirectory)
    NAME_CASE(E, Io) NAME_CASE(E, CommittedPendingPublish) NAME_CASE(E, JoinFailure) NAME_CASE(E, LiveSessionOpen) }
  return "Io";
}
const char* name(NoteDeleteError e) {
  using E = NoteDeleteError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteUpdateError e) {
  using E = NoteUpdateError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, PlaintextTooLarge) NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NotesDirNotADirectory)
    NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) NAME_CASE(E, BaseMismatch) NAME_CASE(E, LiveSessionOpen)
    NAME_CASE(E, InvalidBaseHash) }
  return "Io";
}
const char* name(NoteSetFieldError e) {
  using E = NoteSetFieldError;
  switch (e) { NAME_CASE(E, VaultLocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NotApproved) NAME_CASE(E, FieldNotDeclared) NAME_CASE(E, FieldReserved)
    NAME_CASE(E, FieldChanged) NAME_CASE(E, InvalidField) NAME_CASE(E, ValueTooLarge) NAME_CASE(E, LiveSessionOpen)
    NAME_CASE(E, PrefsUnreadable) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
#undef NAME_CASE

// ---------------------------------------------------------------- enumeration

std::vector<NoteId> list_note_ids(const std::vector<DirEntryInfo>& entries) {
  std::vector<NoteId> ids;
  for (const auto& e : entries) {
    const std::string_view n = e.name;
    if (n.size() < 4 || n.substr(n.size() - 4) != ".zuv") {
      log_event(LogLevel::Debug, T, {{"stage", "skip_orphan"}});
      continue;
    }
    auto id = strict_parse_note_id(n.substr(0, n.size() - 4));
    if (!id) {
      log_event(LogLevel::Warn, T, {{"stage", "skip_malformed_uuid"}, {"cause", note_id_parse_error_name(id.error())}});
      continue;
    }
    ids.push_back(*id);
  }
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

asio::awaitable<std::map<std::string, NoteNonceState>> collect_note_nonce_states(VaultIo& io, Path notes_dir) {
  std::map<std::string, NoteNonceState> out;
  auto entries = co_await io.list_dir(notes_dir);
  if (!entries) co_return out;
  for (const auto& id : list_note_ids(*entries)) {
    auto head = co_await io.read_prefix(note_path(notes_dir, id), 136);
    if (!head) continue;
    if (auto n = read_note_nonce_header(*head)) out.emplace(note_id_text(id), *n);
  }
  co_return out;
}

// ---------------------------------------------------------------- create

namespace {

// Seals `plaintext` as a new note of the active vault and writes it; it is
// handed back for the index (empty when the job could not be joined).
asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> create_note_file(NotesContext& ctx,
                                                                                 std::string& plaintext) {
  using E = NoteCreateError;
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_create", E::NotesDirNotADirectory, E::Io));
  slot_event("note_create", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  if (ctx.only_vault && av.id != ctx.only_vault) co_return fail(E::VaultNotUnlocked);
  const NoteId id = new_note_id();
  const std::string id_text = note_id_text(id);
  const auto root = vault_root_of(*nd);
  bool nc05 = false;
  if (root) nc05 = writes_nc05_notes(co_await ctx.io.read(*root / std::string(kVaultMetaFileName)));
  crdt::ActorId actor{};
  if (nc05) {
    auto a = actor_id_or_random(person_of(ctx, root));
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
  job_in.text = std::move(plaintext);
  job_in.actor_id = actor;
  job_in.time = static_cast<int64_t>(ctx.provider.now_unix_ms());
  job_in.items_key = av.keys->items_key.copy();
  job_in.vault_id = av.keys->items_key_id;
  job_in.note_id = id;
  job_in.crdt = nc05;
  auto job = [j = std::move(job_in)]() mutable {
    std::string text = j.text;  // kept for the hooks below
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
  plaintext = std::move(text);
  const std::string dur = std::to_string(since(ctx.provider, start));
  if (!record) {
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
  const Path path = note_path(*nd, id);
  auto w = co_await ctx.io.write(path, std::move(*record), WriteOptions::create_new());
  if (!w) {
    NoteError<E> err{E::Io, w.error()};
    auto ex = co_await ctx.io.exists(path);
    if (ex && *ex) {
      err = {E::NoteAlreadyExists, std::nullopt};
    } else {
      auto d = co_await ctx.io.is_dir(*nd);
      if (d && !*d) err = {E::NotesDirNotADirectory, std::nullopt};
    }
    log_event(LogLevel::Error, T,
              {{"message", "note_create atomic_write failed"}, {"stage", "atomic_write"}, {"error_kind", name(err.kind)}});
    co_return std::unexpected(err);
  }
  av.guard.release();
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_created"}});
  co_return id_text;
}

}  // namespace

asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> note_create(NotesContext& ctx, std::string plaintext) {
  auto r = co_await create_note_file(ctx, plaintext);
  if (r) {
    co_await reindex(ctx, *r, plaintext);
    ctx.hooks->bump_change_counter();
  }
  wipe(plaintext);
  co_return r;
}

asio::awaitable<Result<std::string, HostCreateRefusal>> host_create_note(NotesContext& ctx, NewNoteRequest request) {
  std::optional<std::string> folder;
  if (request.folder && !request.folder->empty()) {
    folder = quote_frontmatter_scalar(*request.folder);
    if (!folder) co_return std::unexpected(HostCreateRefusal(PlainRefusal{}));
  }
  std::string markdown = compose_note_text(request.title, folder, request.body);
  wipe(request.body);
  if (auto refusal = ctx.check_event_note ? ctx.check_event_note(markdown) : std::nullopt) {
    wipe(markdown);
    co_return std::unexpected(HostCreateRefusal(CalendarRefusal{*refusal}));
  }
  auto r = co_await create_note_file(ctx, markdown);
  if (!r) {
    log_event(LogLevel::Warn, T, {{"event", "agent_create_refused"}, {"error_kind", name(r.error().kind)}});
    wipe(markdown);
    co_return std::unexpected(HostCreateRefusal(PlainRefusal{}));
  }
  co_await reindex(ctx, *r, markdown);
  ctx.hooks->bump_change_counter();
  wipe(markdown);
  co_return std::move(*r);
}

// ---------------------------------------------------------------- read

asio::awaitable<Result<std::string, NoteError<NoteReadError>>> note_read(NotesContext& ctx, std::string note_id) {
  using E = NoteReadError;
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_read", E::NotesDirNotADirectory, E::Io));
  auto id = strict_parse_note_id(note_id);
  if (!id) {
    parse_failed_event("note_read", id.error());
    co_return fail(E::InvalidNoteId);
  }
  log_event(LogLevel::Debug, T, {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  slot_event("note_read", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  const uint64_t start = ctx.provider.monotonic_ms();
  auto bytes = co_await ctx.io.read(note_path(*nd, *id));
  if (!bytes) {
    const bool nf = bytes.error() == IoFailureKind::NotFound;
    log_event(LogLevel::Error, T,
              {{"message", "note_read blob read failed"}, {"stage", "read_blob"}, {"error_kind", nf ? "NoteNotFound" : "Io"}});
    if (nf) co_return fail(E::NoteNotFound);
    co_return fail(E::Io, bytes.error());
  }
  auto job = [record = std::move(*bytes), nid = *id, keys = av.keys->copy()] {
    return read_note_payload(record, nid, keys.items_key.span(), keys.items_key_id);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "note_read read+decode panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  if (!*joined)
    co_return fail(joined->error() == PayloadError::CannotDecrypt ? E::CannotDecrypt : E::InvalidPlaintextEncoding);
  log_event(LogLevel::Debug, T,
            {{"message", "note_read read + AEAD verification + decrypt succeeded"}, {"stage", "decode"},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  av.guard.release();
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_read"}});
  co_return std::move(**joined);
}

// ---------------------------------------------------------------- list

asio::awaitable<Result<std::vector<std::string>, NoteError<NoteListError>>> note_list(NotesContext& ctx) {
  using E = NoteListError;
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_list", E::NotesDirNotADirectory, E::Io));
  slot_event("note_list", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  av.guard.release();
  const uint64_t start = ctx.provider.monotonic_ms();
  auto entries = co_await ctx.io.list_dir(*nd);
  if (!entries) {
    NoteError<E> err{E::Io, entries.error()};
    if (entries.error() == IoFailureKind::Other) {
      auto d = co_await ctx.io.is_dir(*nd);
      if (d && !*d) err = {E::NotesDirNotADirectory, std::nullopt};
    }
    log_event(LogLevel::Error, T, {{"message", "note_list enumerate failed"}, {"stage", "enumerate"}, {"error_kind", name(err.kind)}});
    co_return std::unexpected(err);
  }
  std::vector<std::string> out;
  for (const auto& id : list_note_ids(*entries)) out.push_back(note_id_text(id));
  log_event(LogLevel::Info, T,
            {{"stage", "success"}, {"event", "note_listed"}, {"count", std::to_string(out.size())},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  co_return out;
}

// ---------------------------------------------------------------- delete

asio::awaitable<Result<void, NoteError<NoteDeleteError>>> note_delete(NotesContext& ctx, std::string note_id) {
  using E = NoteDeleteError;
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_delete", E::NotesDirNotADirectory, E::Io));
  auto id = strict_parse_note_id(note_id);
  if (!id) {
    parse_failed_event("note_delete", id.error());
    co_return fail(E::InvalidNoteId);
  }
  log_event(LogLevel::Debug, T, {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  slot_event("note_delete", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  const Path path = note_path(*nd, *id);
  const uint64_t start = ctx.provider.monotonic_ms();
  auto d = co_await ctx.io.is_dir(*nd);
  if (!d || !*d) {
    log_event(LogLevel::Error, T,
              {{"message", "note_delete notes_dir is not a directory"}, {"stage", "exists_check"},
               {"error_kind", "NotesDirNotADirectory"}});
    co_return fail(E::NotesDirNotADirectory);
  }
  auto purge = [hooks = ctx.hooks, root = vault_root_of(*nd), note_id] {
    if (!root) return true;
    auto r = hooks->purge_snapshots(*root, note_id);
    if (!r)
      log_event(LogLevel::Warn, T, {{"message", "note_delete snapshot purge failed for some files"}, {"stage", "purge_snapshots"}});
    return true;
  };
  if (!co_await run_blocking(std::move(purge))) {
    log_event(LogLevel::Error, T,
              {{"message", "note_delete snapshot purge panicked or runtime shutdown — the live note is left in place rather than orphaned"},
               {"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  auto rm = co_await ctx.io.remove_file(path);
  if (!rm) {
    if (rm.error() == IoFailureKind::NotFound) {
      log_event(LogLevel::Debug, T, {{"message", "note_delete file already gone"}, {"stage", "remove_file"}, {"error_kind", "NoteNotFound"}});
      co_return fail(E::NoteNotFound);
    }
    log_event(LogLevel::Error, T, {{"message", "note_delete remove_file failed"}, {"stage", "remove_file"}, {"error_kind", "Io"}});
    co_return fail(E::Io, rm.error());
  }
  auto sync = [dir = *nd]() -> std::optional<IoFailureKind> {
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
  av.guard.release();
  log_event(LogLevel::Debug, T,
            {{"message", "note_delete remove_file + parent_dir_sync (Unix) succeeded"}, {"stage", "remove_file"},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_deleted"}});
  ctx.hooks->remove_search_doc(note_id);
  ctx.hooks->emit_notes_deleted(nlohmann::json(note_id));
  co_return Result<void, NoteError<E>>{};
}

// ---------------------------------------------------------------- update

asio::awaitable<Result<void, NoteError<NoteUpdateError>>> note_update(NotesContext& ctx, std::string note_id,
                                                                      std::string plaintext,
                                                                      std::optional<std::string> expected_base_hex) {
  using E = NoteUpdateError;
  if (is_live(ctx, note_id)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_update refused: a live co-editing session owns this note"}, {"stage", "live_session"},
               {"outcome", "refused"}});
    co_return fail(E::LiveSessionOpen);
  }
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_update", E::NotesDirNotADirectory, E::Io));
  std::optional<std::array<uint8_t, 32>> base;
  if (expected_base_hex) {
    if (expected_base_hex->size() == 64 && is_lower_hex(*expected_base_hex)) base = decode_hex_32(*expected_base_hex);
    if (!base) {
      // Refused: an unreadable guard must not turn into no guard.
      log_event(LogLevel::Debug, T,
                {{"message", "note_update refused: expected_base_hash_hex failed strict parse"}, {"stage", "base_guard"},
                 {"outcome", "malformed_hash"}});
      co_return fail(E::InvalidBaseHash);
    }
  }
  auto id = strict_parse_note_id(note_id);
  if (!id) {
    parse_failed_event("note_update", id.error());
    co_return fail(E::InvalidNoteId);
  }
  log_event(LogLevel::Debug, T, {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  slot_event("note_update", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  if (ctx.only_vault && av.id != ctx.only_vault) co_return fail(E::VaultNotUnlocked);
  NoteWriteGuard lock = co_await note_write_lock();
  const Path path = note_path(*nd, *id);
  const std::string id_text = note_id_text(*id);
  const auto root = vault_root_of(*nd);
  const uint64_t now = ctx.provider.now_unix_ms();
  const uint64_t start = ctx.provider.monotonic_ms();
  const auto person = person_of(ctx, root);
  auto bytes = co_await ctx.io.read(path);
  if (!bytes) {
    const bool nf = bytes.error() == IoFailureKind::NotFound;
    log_event(LogLevel::Error, T,
              {{"message", "note_update blob read failed"}, {"stage", "read_blob"}, {"error_kind", nf ? "NoteNotFound" : "Io"}});
    if (nf) co_return fail(E::NoteNotFound);
    co_return fail(E::Io, bytes.error());
  }
  const bool nc05 = has_nc05_magic(*bytes);
  struct Out {
    Result<Bytes, E> record;
    bool snapshot_failed = false;
  };
  auto job = [&, record = std::move(*bytes), keys = av.keys->copy(), nid = *id]() mutable -> Out {
    if (nc05) {
      if (base) {
        auto cur = decode_nc05_note(record, nid, keys.items_key.span(), keys.items_key_id);
        if (!cur) return {std::unexpected(E::CannotDecrypt)};
        const bool ok = base_matches(*cur, base);
        wipe(*cur);
        if (!ok) return {std::unexpected(E::BaseMismatch)};
      }
      const auto actor = actor_id_or_random(person);
      if (!actor) return {std::unexpected(E::JoinFailure)};
      auto r = update_nc05_text(record, nid, keys, plaintext, *actor, static_cast<int64_t>(now));
      if (!r) {
        const E e = r.error() == Nc05UpdateError::CannotDecrypt ? E::CannotDecrypt
                    : r.error() == Nc05UpdateError::TooLarge    ? E::PlaintextTooLarge
                                                                : E::JoinFailure;
        return {std::unexpected(e)};
      }
      return {std::move(*r)};
    }
    auto dec = decode_note(record, nid, keys.items_key.span(), keys.items_key_id);
    if (!dec) {
      log_event(LogLevel::Debug, T,
                {{"message", "note_update decode_note returned CannotDecrypt"}, {"stage", "decode_note"},
                 {"outcome", "cannot_decrypt"}});
      return {std::unexpected(E::CannotDecrypt)};
    }
    if (!base_matches(dec->plaintext.text(), base)) return {std::unexpected(E::BaseMismatch)};
    auto enc = encode_update(std::move(*dec), bytes_of(plaintext));
    if (!enc) {
      if (enc.error() == ProtocolError::PlaintextTooLarge) {
        log_event(LogLevel::Debug, T,
                  {{"message", "note_update rejected: plaintext exceeds MAX_PLAINTEXT_LEN"}, {"stage", "encode_update"},
                   {"error_kind", "PlaintextTooLarge"}});
        return {std::unexpected(E::PlaintextTooLarge)};
      }
      log_event(LogLevel::Error, T,
                {{"message", "note_update encode_update returned an unreachable ProtocolError under v0.1 fixed params"},
                 {"stage", "encode_update"}, {"error_kind", "JoinFailure"}});
      return {std::unexpected(E::JoinFailure)};
    }
    bool snap_failed = false;
    if (root) snap_failed = ctx.hooks->snapshot_before_overwrite_failed(SnapshotCaptureArgs{*root, id_text, record, now, false});
    return {std::move(*enc), snap_failed};
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "read+decode+encode panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}, {"phase", "note_update"}});
    co_return fail(E::JoinFailure);
  }
  if (!joined->record) co_return fail(joined->record.error());
  const std::string dur = std::to_string(since(ctx.provider, start));
  if (!nc05)
    log_event(LogLevel::Debug, T,
              {{"message", "note_update read + AEAD verify + re-encrypt succeeded"}, {"stage", "encode_update"}, {"duration_ms", dur}});
  auto w = co_await atomic_write(ctx.io, path, *nd, std::move(*joined->record), nc05 ? "note_update NC05" : "note_update");
  lock.release();
  av.guard.release();
  if (!w) {
    if (w.error().error == AtomicWriteError::NotesDirNotADirectory) co_return fail(E::NotesDirNotADirectory);
    co_return fail(E::Io, w.error().kind);
  }
  if (nc05)
    log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_updated"}, {"note_type", "nc05"}, {"duration_ms", dur}});
  else
    log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_updated"}});
  // Hooks after the write.
  const auto h = split_frontmatter_h1(plaintext);
  const bool deleted = h.frontmatter && frontmatter_deleted_at(*h.frontmatter);
  if (deleted) {
    ctx.hooks->remove_search_doc(note_id);
  } else {
    co_await reindex(ctx, note_id, plaintext);
  }
  ctx.hooks->bump_change_counter();
  if (deleted || (h.frontmatter && (frontmatter_trashed_at(*h.frontmatter) || frontmatter_archived_at(*h.frontmatter))))
    ctx.provider.emit_event("notes://deleted", nlohmann::json(note_id));
  if (joined->snapshot_failed) ctx.hooks->emit_snapshot_write_failed(nlohmann::json(note_id));
  wipe(plaintext);
  co_return Result<void, NoteError<E>>{};
}

// ---------------------------------------------------------------- batch

asio::awaitable<Result<void, NoteError<NoteBatchError>>> note_write_batch(NotesContext& ctx,
                                                                          std::vector<NoteBatchUpdate> notes) {
  using E = NoteBatchError;
  if (notes.empty()) co_return Result<void, NoteError<E>>{};
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_write_batch", E::NotesDirNotADirectory, E::Io));
  const uint64_t now = ctx.provider.now_unix_ms();
  for (const auto& n : notes)
    if (is_live(ctx, n.note_id)) co_return fail(E::LiveSessionOpen);
  const auto person = person_of(ctx, vault_root_of(*nd));
  std::vector<NoteId> ids;
  for (const auto& n : notes) {
    auto id = strict_parse_note_id(n.note_id);
    if (!id) {
      parse_failed_event("note_write_batch", id.error());
      co_return fail(E::InvalidNoteId);
    }
    ids.push_back(*id);
  }
  slot_event("note_write_batch", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  NoteWriteGuard lock = co_await note_write_lock();
  const uint64_t start = ctx.provider.monotonic_ms();
  // Every record is rebuilt in memory before any file is written.
  std::vector<Bytes> olds;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto b = co_await ctx.io.read(note_path(*nd, ids[i]));
    if (!b) {
      const bool nf = b.error() == IoFailureKind::NotFound;
      log_event(LogLevel::Error, T,
                {{"message", "note_write_batch blob read failed"}, {"stage", "fs_read"}, {"error_kind", nf ? "NoteNotFound" : "Io"}});
      if (nf) co_return fail(E::NoteNotFound);
      co_return fail(E::Io, b.error());
    }
    olds.push_back(std::move(*b));
  }
  auto job = [&, keys = av.keys->copy()]() -> Result<std::vector<StagedNoteWrite>, E> {
    std::vector<StagedNoteWrite> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      Bytes rec;
      if (has_nc05_magic(olds[i])) {
        auto actor = actor_id_or_random(person);
        if (!actor) return std::unexpected(E::JoinFailure);
        auto r = update_nc05_text(olds[i], ids[i], keys, notes[i].plaintext, *actor, static_cast<int64_t>(now));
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
        auto enc = encode_update(std::move(*dec), bytes_of(notes[i].plaintext));
        if (!enc) {
          if (enc.error() == ProtocolError::PlaintextTooLarge) {
            log_event(LogLevel::Debug, T,
                      {{"message", "note_write_batch rejected: a rewritten body exceeds MAX_PLAINTEXT_LEN"},
                       {"stage", "encode_update"}, {"error_kind", "PlaintextTooLarge"}});
            return std::unexpected(E::PlaintextTooLarge);
          }
          return std::unexpected(E::JoinFailure);
        }
        rec = std::move(*enc);
      }
      const Path target = note_path(*nd, ids[i]);
      // One id given twice: the later entry's record is the one committed.
      auto same = std::find_if(out.begin(), out.end(), [&](const StagedNoteWrite& w) { return w.final_path == target; });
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
  if (!*joined) co_return fail(joined->error());
  auto commit = co_await commit_note_transaction(ctx.io, *nd, std::move(**joined));
  lock.release();
  av.guard.release();
  if (!commit) {
    const E e = commit.error().committed ? E::CommittedPendingPublish : E::Io;
    log_event(LogLevel::Error, T,
              {{"message", "note_write_batch transactional commit failed"}, {"stage", "write_batch_transactional"},
               {"error_kind", name(e)}});
    co_return fail(e, commit.error().failure_kind);
  }
  log_event(LogLevel::Debug, T,
            {{"message", "note_write_batch read + AEAD + transactional commit succeeded"}, {"stage", "encode_commit"},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  for (auto& n : notes) co_await reindex(ctx, n.note_id, n.plaintext);
  log_event(LogLevel::Debug, T,
            {{"message", "note_write_batch committed + re-indexed"}, {"stage", "success"}, {"count", std::to_string(notes.size())}});
  for (auto& n : notes) wipe(n.plaintext);
  co_return Result<void, NoteError<E>>{};
}

// ---------------------------------------------------------------- titles

std::optional<NoteTitleSource> note_title_source(const NoteId& id, ByteView record, const NoteKeys& keys) {
  SecretBytes scratch(record);
  auto text = decode_note_text(scratch.view(), id, keys.items_key.span(), keys.items_key_id);
  if (!text) return std::nullopt;
  const auto h = split_frontmatter_h1(text->text());
  NoteTitleSource s;
  s.note_uuid = note_id_text(id);
  if (h.frontmatter) s.frontmatter_bytes = lossy_utf8(*h.frontmatter);
  if (h.first_h1_line) s.first_h1_line = lossy_utf8(*h.first_h1_line);
  return s;
}

asio::awaitable<Result<std::vector<NoteTitleItem>, NoteError<NoteTitleBatchError>>> note_titles_batch(
    NotesContext& ctx, std::vector<std::string> ids) {
  using E = NoteTitleBatchError;
  using TE = NoteTitleError;
  if (ids.size() > kTitlesBatchCap) {
    log_event(LogLevel::Warn, T,
              {{"message", "note_titles_batch rejected: input exceeds per-call cap"}, {"stage", "cap_check"},
               {"error_kind", "BatchTooLarge"}, {"requested", std::to_string(ids.size())}, {"cap", "100"}});
    co_return fail(E::BatchTooLarge);
  }
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) co_return std::unexpected(map_notes_dir(nd.error(), "note_titles_batch", E::NotesDirNotADirectory, E::Io));
  slot_event("note_titles_batch", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultNotUnlocked);
  const uint64_t start = ctx.provider.monotonic_ms();
  std::vector<NoteTitleItem> out;
  size_t ok = 0;
  for (const auto& text : ids) {
    auto id = strict_parse_note_id(text);
    if (!id) {
      log_event(LogLevel::Debug, T,
                {{"message", "note_titles_batch per-item note_id strict-parse failed; mapping to NoteNotFound"},
                 {"stage", "note_id_parse"}, {"outcome", "invalid"}, {"cause", note_id_parse_error_name(id.error())}});
      out.push_back(std::unexpected(NoteError<TE>{TE::NoteNotFound, std::nullopt}));
      continue;
    }
    auto bytes = co_await ctx.io.read(note_path(*nd, *id));
    if (!bytes) {
      if (bytes.error() == IoFailureKind::NotFound) out.push_back(std::unexpected(NoteError<TE>{TE::NoteNotFound, std::nullopt}));
      else out.push_back(std::unexpected(NoteError<TE>{TE::Io, bytes.error()}));
      continue;
    }
    auto job = [nid = *id, record = std::move(*bytes), keys = av.keys->copy()] {
      return note_title_source(nid, record, keys);
    };
    auto joined = co_await run_blocking(std::move(job));
    if (!joined) {
      log_event(LogLevel::Error, T,
                {{"message", "note_titles_batch per-item task panicked or runtime shutdown"},
                 {"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
      out.push_back(std::unexpected(NoteError<TE>{TE::JoinFailure, std::nullopt}));
    } else if (!*joined) {
      out.push_back(std::unexpected(NoteError<TE>{TE::CannotDecrypt, std::nullopt}));
    } else {
      out.push_back(std::move(**joined));
      ++ok;
    }
  }
  for (const auto& item : out)
    if (!item)
      log_event(LogLevel::Warn, T,
                {{"message", "note_titles_batch per-item failed"}, {"stage", "title_extract"}, {"error_kind", name(item.error().kind)}});
  log_event(LogLevel::Info, T,
            {{"stage", "success"}, {"event", "note_titles_batched"}, {"count", std::to_string(out.size())},
             {"ok_count", std::to_string(ok)}, {"err_count", std::to_string(out.size() - ok)},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  co_return out;
}

// ---------------------------------------------------------------- set-field

bool view_is_approved(const CounterMap& approvals, const SavedView& view) {
  if (!view.version) return true;
  auto it = approvals.find(view.id);
  return it != approvals.end() && it->second == *view.version;
}

asio::awaitable<Result<std::string, NoteError<NoteSetFieldError>>> note_set_field(
    NotesContext& ctx, std::string note_id, std::string view_id, std::string field,
    std::optional<std::string> expected_value, std::string new_value) {
  using E = NoteSetFieldError;
  ActiveVault av = take_active(ctx.state);
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av.id);
  if (!nd) {
    const IoFailureKind k = classify_io_error(nd.error());
    log_event(LogLevel::Error, T,
              {{"message", "notes_dir resolution failed"}, {"stage", "notes_dir"}, {"error_kind", "Io"},
               {"io_failure_kind", io_failure_kind_name(k)}, {"command", "note_set_field"}});
    co_return fail(E::Io, k);
  }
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
  slot_event("note_set_field", av.keys.has_value());
  if (!av.keys) co_return fail(E::VaultLocked);
  const auto root = vault_root_of(*nd);
  if (!root) co_return fail(E::PrefsUnreadable);
  std::optional<Prefs> prefs = ctx.read_prefs ? ctx.read_prefs(*root) : std::nullopt;
  if (!prefs) {
    log_event(LogLevel::Warn, T,
              {{"message", "note_set_field refused: the device-local approval map could not be read"},
               {"stage", "prefs_read"}, {"error_kind", "PrefsUnreadable"}});
    co_return fail(E::PrefsUnreadable);
  }
  const auto& views = prefs->saved_views.views;
  auto view = std::find_if(views.begin(), views.end(), [&](const SavedView& v) { return v.id == view_id; });
  if (view == views.end()) {
    log_event(LogLevel::Debug, T, {{"message", "note_set_field refused: no such view"}, {"stage", "approval"}, {"outcome", "unknown_view"}});
    co_return fail(E::NotApproved);
  }
  if (!view_is_approved(prefs->view_approvals, *view)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: this device has not approved the view's current version"},
               {"stage", "approval"}, {"outcome", "not_approved"}});
    co_return fail(E::NotApproved);
  }
  if (field == "archived" || field == "deleted" || field == "trashed") {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: the field is a reserved marker"}, {"stage", "field_declaration"},
               {"outcome", "reserved"}});
    co_return fail(E::FieldReserved);
  }
  if (std::find(view->write_fields.begin(), view->write_fields.end(), field) == view->write_fields.end()) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: the view does not declare the field as writable"},
               {"stage", "field_declaration"}, {"outcome", "not_declared"}});
    co_return fail(E::FieldNotDeclared);
  }
  if (!is_plain_yaml_key(field)) {
    log_event(LogLevel::Debug, T,
              {{"message", "note_set_field refused: the field name is not a plain YAML key"},
               {"stage", "field_declaration"}, {"outcome", "invalid_field"}});
    co_return fail(E::InvalidField);
  }
  // The guard of the first lookup is still held: the slot cannot have changed.
  NoteWriteGuard lock = co_await note_write_lock();
  const Path path = note_path(*nd, *id);
  auto bytes = co_await ctx.io.read(path);
  if (!bytes) {
    const bool nf = bytes.error() == IoFailureKind::NotFound;
    log_event(LogLevel::Error, T,
              {{"message", "note_set_field blob read failed"}, {"stage", "read_blob"}, {"error_kind", nf ? "NoteNotFound" : "Io"}});
    if (nf) co_return fail(E::NoteNotFound);
    co_return fail(E::Io, bytes.error());
  }
  const uint64_t now = ctx.provider.now_unix_ms();
  const auto person = person_of(ctx, root);
  const bool nc05 = has_nc05_magic(*bytes);
  std::optional<std::string> expected;
  if (expected_value) expected = normalize_nfc_text(*expected_value);
  auto job = [&, record = *bytes, keys = av.keys->copy(), nid = *id]() -> Result<std::pair<Bytes, std::string>, E> {
    auto map_patch = [](GuardedPatchError g) {
      return g == GuardedPatchError::FieldChanged ? E::FieldChanged
             : g == GuardedPatchError::InvalidField ? E::InvalidField
                                                    : E::CannotDecrypt;
    };
    if (nc05) {
      auto cur = decode_nc05_note(record, nid, keys.items_key.span(), keys.items_key_id);
      if (!cur) return std::unexpected(E::CannotDecrypt);
      auto p = patch_field_guarded(*cur, field, new_value, expected);
      wipe(*cur);
      if (p.error) return std::unexpected(map_patch(*p.error));
      if (!is_valid_utf8(*p.text)) return std::unexpected(E::CannotDecrypt);
      auto actor = actor_id_or_random(person);
      if (!actor) return std::unexpected(E::JoinFailure);
      auto r = update_nc05_text(record, nid, keys, *p.text, *actor, static_cast<int64_t>(now));
      if (!r)
        return std::unexpected(r.error() == Nc05UpdateError::CannotDecrypt ? E::CannotDecrypt
                               : r.error() == Nc05UpdateError::TooLarge    ? E::ValueTooLarge
                                                                           : E::JoinFailure);
      return std::make_pair(std::move(*r), std::move(*p.text));
    }
    auto dec = decode_note(record, nid, keys.items_key.span(), keys.items_key_id);
    if (!dec) {
      log_event(LogLevel::Debug, T,
                {{"message", "note_set_field decode_note returned CannotDecrypt"}, {"stage", "decode_note"},
                 {"outcome", "cannot_decrypt"}});
      return std::unexpected(E::CannotDecrypt);
    }
    auto p = patch_field_guarded(dec->plaintext.text(), field, new_value, expected);
    if (p.error) return std::unexpected(map_patch(*p.error));
    if (!is_valid_utf8(*p.text)) return std::unexpected(E::CannotDecrypt);
    auto enc = encode_update(std::move(*dec), bytes_of(*p.text));
    if (!enc)
      return std::unexpected(enc.error() == ProtocolError::PlaintextTooLarge ? E::ValueTooLarge : E::JoinFailure);
    return std::make_pair(std::move(*enc), std::move(*p.text));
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
  if (!nc05) {
    auto outcome = ctx.hooks->snapshot_before_overwrite(SnapshotCaptureArgs{*root, id_text, *bytes, now, false});
    if (std::holds_alternative<SnapshotFailed>(outcome)) ctx.hooks->emit_snapshot_write_failed(nlohmann::json(id_text));
  }
  auto w = co_await ctx.io.write(path, std::move(record), WriteOptions::replace());
  if (!w) {
    IoFailureKind k = w.error();
    auto d = co_await ctx.io.is_dir(*nd);
    if (d && !*d) k = IoFailureKind::Other;
    log_event(LogLevel::Error, T, {{"message", "note_set_field atomic_write failed"}, {"stage", "atomic_write"}, {"error_kind", "Io"}});
    co_return fail(E::Io, k);
  }
  lock.release();
  av.guard.release();
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_field_set"}});
  if (!is_drawing_note(text)) ctx.hooks->refresh_search_doc(note_id, extract_title(text).value_or(""), text);
  ctx.hooks->bump_change_counter();
  co_return std::move(text);
}

// ---------------------------------------------------------------- the table

namespace {

using J = nlohmann::ordered_json;

template <typename V, typename E>
NotesReply reply(Result<V, NoteError<E>> r) {
  if (!r) return std::unexpected(error_record(r.error()));
  if constexpr (std::is_void_v<V>) return J(nullptr);
  else return J(std::move(*r));
}

constexpr std::string_view kCommands[] = {"note_create", "note_read", "note_update", "note_list", "note_delete",
                                          "note_titles_batch", "note_write_batch_transactional", "note_set_field"};

}  // namespace

bool notes_handles(std::string_view command) {
  return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

asio::awaitable<NotesReply> invoke_notes(NotesContext& ctx, std::string_view command, const nlohmann::json& args) {
  if (command == "note_create") {
    auto p = CO_TRY(required_arg(text_arg, args, "plaintext"));
    co_return reply(co_await note_create(ctx, std::move(p)));
  }
  if (command == "note_read") {
    auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
    co_return reply(co_await note_read(ctx, std::move(id)));
  }
  if (command == "note_update") {
    auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
    auto p = CO_TRY(required_arg(text_arg, args, "plaintext"));
    auto base = CO_TRY(required_arg(nullable_text_arg, args, "expectedBaseHashHex"));
    co_return reply(co_await note_update(ctx, std::move(id), std::move(p), std::move(base)));
  }
  if (command == "note_list") {
    auto r = co_await note_list(ctx);
    if (!r) co_return std::unexpected(error_record(r.error()));
    co_return J(*r);
  }
  if (command == "note_delete") {
    auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
    co_return reply(co_await note_delete(ctx, std::move(id)));
  }
  if (command == "note_titles_batch") {
    if (!args.is_object() || !args.contains("ids") || !args["ids"].is_array())
      co_return std::unexpected(invalid_arg("ids"));
    std::vector<std::string> ids;
    for (const auto& v : args["ids"]) {
      if (!v.is_string()) co_return std::unexpected(invalid_arg("ids"));
      ids.push_back(v.get<std::string>());
    }
    auto r = co_await note_titles_batch(ctx, std::move(ids));
    if (!r) {
      J e = error_record(r.error());
      if (r.error().kind == NoteTitleBatchError::BatchTooLarge) e["detail"] = {{"cap", kTitlesBatchCap}};
      co_return std::unexpected(e);
    }
    J arr = J::array();
    for (auto& item : *r) {
      if (!item) {
        arr.push_back(J{{"Err", error_record(item.error())}});
        continue;
      }
      J s;
      s["note_uuid"] = item->note_uuid;
      s["frontmatter_bytes"] = item->frontmatter_bytes ? J(*item->frontmatter_bytes) : J(nullptr);
      s["first_h1_line"] = item->first_h1_line ? J(*item->first_h1_line) : J(nullptr);
      arr.push_back(J{{"Ok", s}});
    }
    co_return arr;
  }
  if (command == "note_write_batch_transactional") {
    if (!args.is_object() || !args.contains("notes") || !args["notes"].is_array())
      co_return std::unexpected(invalid_arg("notes"));
    std::vector<NoteBatchUpdate> notes;
    for (const auto& n : args["notes"]) {
      if (n.is_object() && n.contains("noteId") && n["noteId"].is_string() && n.contains("plaintext") &&
          n["plaintext"].is_string()) {
        notes.push_back({n["noteId"].get<std::string>(), n["plaintext"].get<std::string>()});
      } else if (n.is_array() && n.size() == 2 && n[0].is_string() && n[1].is_string()) {
        notes.push_back({n[0].get<std::string>(), n[1].get<std::string>()});
      } else {
        co_return std::unexpected(invalid_arg("notes"));
      }
    }
    co_return reply(co_await note_write_batch(ctx, std::move(notes)));
  }
  if (command == "note_set_field") {
    auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
    auto view = CO_TRY(required_arg(text_arg, args, "viewId"));
    auto field = CO_TRY(required_arg(text_arg, args, "field"));
    auto expected = CO_TRY(required_arg(nullable_text_arg, args, "expectedValue"));
    auto value = CO_TRY(required_arg(text_arg, args, "newValue"));
    co_return reply(co_await note_set_field(ctx, std::move(id), std::move(view), std::move(field),
                                            std::move(expected), std::move(value)));
  }
  co_return std::unexpected(J{{"kind", "UnknownCommand"}, {"detail", {{"command", command}}}});
}

}  // namespace zuvo::notes
