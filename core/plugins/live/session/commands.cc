// The live plug-in's command table and its flush.
#include "core/plugins/live/session/commands.h"

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/session/rebase.h"
#include "core/plugins/live/session/session_ops.h"
#include "core/plugins/notes/commands_support.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/session/ids.h"
#include "core/test_kill_switch.h"
#include "protocol/hex.h"

namespace zuvo::live {
namespace {

using Json = nlohmann::ordered_json;
using E = LiveErrorKind;
// Opens, reads, patches, flushes and closes live note sessions, and routes the plug-in's named
// commands to them. invoke_live finds a handler in kCommands, which runs the matching session
// function and turns its result into JSON. Opening loads a document from the sealed note record
// into the shared LiveRegistry; a patch edits it there and then flushes; a close flushes first and
// removes the session afterwards. Opens and flushes hold the note write lock and resolve the
// vault's keys under it. The sessions lock is taken inside it for short steps and is not held
// across a co_await.
constexpr std::string_view kTarget = "zuvo_core::plugins::live::commands";

std::unexpected<LiveSessionCommandError> fail(E kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(live_error(kind, io));
}

// The registry compares note ids as text, so callers look sessions up by the text returned here
// instead of the spelling they were given.
LiveResult<std::pair<notes::NoteId, std::string>> parse_id(std::string_view text) {
  auto id = notes::strict_parse_note_id(text);
  if (!id) return fail(E::InvalidNoteId);
  return std::pair{*id, notes::note_id_text(*id)};
}

bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The session's document loaded from its sealed record (no session yet).
LiveResult<LiveSession> open_session_from_blob(ByteView record, const std::string& vault_id_text,
                                               const std::string& note_id_text, const notes::NoteId& note_id,
                                               const std::array<uint8_t, 16>& actor, const notes::NoteKeys& keys) {
  // The two failures differ: a record that does not decode with these keys is CannotDecrypt, while
  // one that decodes but does not load as a document is Malformed.
  auto plain = notes::decode_crdt_note_blob(record, note_id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return fail(E::CannotDecrypt);
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return fail(E::Malformed);
  doc->set_actor(actor);
  // Filled by position, so the list must follow the field order of LiveSession: `true` is
  // `reannounce` and `false` is `closing`. A new field in the middle of the struct would shift the
  // values.
  LiveSession s{vault_id_text, note_id_text, std::move(*doc), {}, {}, note_id, actor, {}, {}, true, false, {}};
  // These are the heads as the file holds them; live_flush replaces them after each write. They
  // are read from `s.doc`, since `doc` has been moved from.
  s.base_heads = crdt_heads(s.doc);
  if (auto text = read_crdt_text(s.doc)) s.updated_mark = valid_updated(*text);
  return s;
}

std::optional<uint32_t> u32(const nlohmann::json& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
  const uint64_t n = v.get<uint64_t>();
  if (n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The two ends of a selection, or the reason the argument is refused.
Result<std::pair<uint32_t, uint32_t>, std::string> selection_arg(const nlohmann::json& v) {
  constexpr std::string_view kPair = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected("invalid type: expected " + std::string(kPair));
  if (v.size() != 2)
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kPair));
  std::optional<uint32_t> ends[2];
  for (size_t i = 0; i < 2; ++i) {
    ends[i] = u32(v[i]);
    // The reason depends on what was sent: in [3, -1] the second end is an integer and so out of
    // range, while [3, "x"] or [3, 1.5] is an invalid type.
    if (!ends[i])
      return std::unexpected(v[i].is_number_integer() ? std::string(kOutOfRangeReason)
                                                      : std::string("invalid type: expected an unsigned 32-bit number"));
  }
  return std::pair{*ends[0], *ends[1]};
}

Json splices_json(const std::vector<RemoteSplice>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Json{{"from", s.from}, {"to", s.to}, {"insert", s.insert}});
  return out;
}

template <typename T>
LiveReply reply_of(const LiveResult<T>& r) {
  if (!r) return std::unexpected(to_json(r.error()));
  // A success without a value becomes JSON null. The branch must be chosen at compile time,
  // because a void result has no value to build Json from.
  if constexpr (std::is_void_v<T>) return Json(nullptr);
  else return Json(*r);
}

}  // namespace

asio::awaitable<LiveResult<LiveVaultContext>> live_vault_context(notes::NotesContext& ctx) {
  auto av = ctx.state.slots.active_vault_in(ctx.provider);
  if (!av) {
    if (av.error() == ActiveVaultError::NotUnlocked) co_return fail(E::VaultNotUnlocked);
    co_return fail(E::Io, IoFailureKind::Other);
  }
  auto nd = co_await notes_dir(ctx.io, ctx.provider, av->id);
  if (!nd) co_return fail(E::Io, classify_io_error(nd.error()));
  const Path parent = nd->parent_path();
  // The folder above the notes folder is taken as the vault folder. A bare relative name has an
  // empty parent and a filesystem root is its own parent; both are refused.
  if (parent.empty() || parent == *nd) co_return fail(E::Io, IoFailureKind::Other);
  // The keys are copies, so the context stays usable after the slot changes. That also means it
  // can go stale, which is why live_flush resolves a new one under the note lock.
  co_return LiveVaultContext{*nd, parent, notes::NoteKeys{av->items_key.copy(), av->meta_vault_id.bytes}, av->id,
                             fmt_vault_id(av->id)};
}

asio::awaitable<LiveResult<void>> live_session_open(LiveContext& ctx, std::string note_id) {
  const auto [id, text] = CO_TRY(parse_id(note_id));
  // Opening an open note succeeds and changes nothing. Two opens can both pass this check and then
  // queue for the lock; insert_session refuses the second one's copy, so the first session keeps
  // its edits and both calls succeed.
  if (ctx.registry->is_note_live(text)) co_return LiveResult<void>{};
  // Held from the read to the insert: a restore that found the note closed
  // has written its file before this reads it. The keys are read under it.
  auto guard = co_await notes::note_write_lock();
  auto resolved = co_await live_vault_context(ctx.notes);
  auto vault = CO_TRY(std::move(resolved));
  auto record = co_await ctx.notes.io.read(notes::note_path(vault.notes_folder, id));
  if (!record) {
    const IoFailureKind kind = record.error();
    if (kind == IoFailureKind::NotFound) co_return fail(E::NoteNotFound);
    co_return fail(E::Io, kind);
  }
  // This device's id, so two devices of one person tell their edits and
  // carets apart.
  auto device = co_await device_binding::device_actor_id(ctx.notes.provider, ctx.notes.io, vault.vault_folder);
  auto actor = notes::actor_id_or_random(device);
  if (!actor) co_return fail(E::Csprng);
  auto session = CO_TRY(open_session_from_blob(*record, vault.vault_id_text, text, id, *actor, vault.keys));
  // Whether a note is a drawing shows only in its decoded text, so the check comes this late. The
  // loaded session is dropped here without having reached the registry.
  if (auto body = read_crdt_text(session.doc); body && notes::is_drawing_note(*body))
    co_return fail(E::DrawingNotApplicable);
  (void)ctx.registry->insert_session(std::move(session));
  co_return LiveResult<void>{};
}

// Takes a sealed snapshot under the sessions lock, writes the file with that lock free, then takes
// it again to record what was written. Edits made during the write stay in the document and among
// the unwritten changes for the next flush. From `asked` only the vault id is compared; the keys
// and folders come from the context resolved here.
asio::awaitable<LiveResult<void>> live_flush(notes::NotesContext& ctx, LiveRegistry& registry,
                                             std::string note_id_text, const LiveVaultContext& asked, bool closing) {
  auto guard = co_await notes::note_write_lock();
  // The keys as they stand under the note lock: a removal re-keys the notes
  // under it and gives the slot its new keys before letting go.
  auto current = co_await live_vault_context(ctx);
  if (!current) co_return std::unexpected(current.error());
  // Another vault may have been unlocked while this call waited for the note lock; the note must
  // not be written there.
  if (current->vault_id != asked.vault_id) co_return fail(E::VaultNotUnlocked);
  const LiveVaultContext& vault = *current;
  const auto id = notes::strict_parse_note_id(note_id_text);
  if (!id) co_return fail(E::InvalidNoteId);
  // A note deleted while its session was open stays deleted: the session
  // goes with it instead of writing the note back.
  const Path file = notes::note_path(vault.notes_folder, *id);
  // Only a definite answer that the file is missing counts as a deletion. If the check itself
  // fails, the flush goes on to the write.
  if (auto present = co_await ctx.io.exists(file); present && !*present) {
    if (registry.with_session(note_id_text, [](LiveSession* s) { return s != nullptr; })) {
      (void)registry.remove_session(note_id_text);
      log_event(LogLevel::Info, kTarget,
                {{"message", "the note of a live session was deleted; the session is closed without writing it"},
                 {"event", "live_flush_note_deleted"}});
    }
    co_return fail(E::NoteNotFound);
  }
  auto taken = registry.with_session(note_id_text, [&](LiveSession* s) -> LiveResult<std::optional<FlushSnapshot>> {
    if (!s) return fail(E::NotOpen);
    // The lookup goes by note id alone, so the session found may belong to another vault and must
    // not be sealed with this one's keys.
    if (s->vault_id_text != vault.vault_id_text) return fail(E::VaultNotUnlocked);
    auto snap = flush_snapshot(*s, vault.keys);
    if (!snap) return std::unexpected(from_doc_code(snap.error()));
    // The note file holds the document as it stands.
    if (!*snap) changes_written(*s, s->unwritten_changes.size());
    // Set in the same hold of the lock as the snapshot. Otherwise a patch could slip in between
    // and be lost when the session is removed.
    if (closing) s->closing = true;
    return std::move(*snap);
  });
  auto snapshot = CO_TRY(std::move(taken));
  // No snapshot means there is nothing to write. In a close, `closing` stays set, so the session
  // takes no more patches before it is removed.
  if (!snapshot) co_return LiveResult<void>{};
  // A process that ends here leaves the old file in place, and the changes still count as
  // unwritten, so none of them has moved to what is sent.
  test_kill_point("live_flush.sealed");
  auto written = co_await notes::atomic_write(ctx.io, file, vault.notes_folder,
                                              std::move(snapshot->record), "live_flush");
  // After a failed write the base heads and unwritten changes are as before, so a later flush can
  // try again. A close also clears `closing`, which lets the note be edited further.
  if (!written) {
    registry.with_session(note_id_text, [&](LiveSession* s) {
      if (s && closing) s->closing = false;
      return 0;
    });
    co_return fail(E::Io, written.error().kind);
  }
  test_kill_point("live_flush.written");
  // The note file changed: the sync loop pushes it in its next pushing cycle.
  if (ctx.hooks) ctx.hooks->bump_change_counter();
  // A document marked deleted (a pulled deletion that held every line of
  // the session) is written as the note's deletion, and the session goes
  // with it as it does for a deletion made here: left open, an edit or its
  // close would write the note back live.
  const bool deleted = snapshot->text && [&] {
    const auto split = notes::split_frontmatter_h1(*snapshot->text);
    return split.frontmatter && notes::frontmatter_deleted_at(*split.frontmatter);
  }();
  // The session may have been removed while the file was being written, so it is looked up again
  // instead of being kept by pointer.
  const bool still_open = registry.with_session(note_id_text, [&](LiveSession* s) {
    if (!s) return false;
    // The heads come from the snapshot and not from the document, which may have moved on since.
    // Using the document's own heads would mark edits as written that the file does not hold.
    set_base_heads(*s, snapshot->heads);
    // Only the bytes counted at the snapshot move on; chunks recorded during the write stay
    // behind.
    changes_written(*s, snapshot->unwritten_changes);
    return true;
  });
  if (deleted) {
    if (still_open) {
      (void)registry.remove_session(note_id_text);
      log_event(LogLevel::Info, kTarget,
                {{"message", "the note of a live session took a deletion; the session is closed"},
                 {"event", "live_flush_took_deletion"}});
    }
    // The file and the registry agree by now, so other note writers need not wait for the hooks.
    guard.release();
    if (ctx.hooks) {
      ctx.hooks->remove_search_doc(note_id_text);
      // The search entry goes in either case, but the deletion is announced only if this flush
      // found the session still open.
      if (still_open) ctx.hooks->emit_notes_deleted(nlohmann::json(note_id_text));
    }
    co_return LiveResult<void>{};
  }
  // Released before the search work, which would otherwise hold up other note writers.
  guard.release();
  if (!still_open) co_return LiveResult<void>{};
  // Without a readable text there is nothing to index, so the old search entry is removed instead
  // of being left to show outdated content.
  if (!snapshot->text) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "live flush wrote a document whose body could not be read; search doc removed"},
               {"event", "live_flush_body_unreadable"}});
    if (ctx.hooks) ctx.hooks->remove_search_doc(note_id_text);
    co_return LiveResult<void>{};
  }
  // The search entry only while the written vault is still the unlocked one.
  if (auto av = ctx.state.slots.active_vault(); !av || av->id != vault.vault_id) co_return LiveResult<void>{};
  co_await notes::verb::reindex(ctx, note_id_text, *snapshot->text);
  co_return LiveResult<void>{};
}

asio::awaitable<LiveResult<void>> flush_live_session(LiveContext& ctx, std::string note_id_text) {
  // Resolved before the note lock is taken, to fix which vault the caller means; live_flush
  // compares it with the vault unlocked by then.
  auto resolved = co_await live_vault_context(ctx.notes);
  auto vault = CO_TRY(std::move(resolved));
  co_return co_await live_flush(ctx.notes, *ctx.registry, std::move(note_id_text), vault);
}

asio::awaitable<LiveResult<void>> live_session_close(LiveContext& ctx, std::string note_id) {
  const auto [id, text] = CO_TRY(parse_id(note_id));
  if (!ctx.registry->is_note_live(text)) co_return fail(E::NotOpen);
  auto resolved = co_await live_vault_context(ctx.notes);
  auto vault = CO_TRY(std::move(resolved));
  auto flushed = co_await live_flush(ctx.notes, *ctx.registry, text, vault, true);
  // A failed write returns here with the session still in the registry and open to edits, so what
  // was typed is not lost.
  CO_TRY(std::move(flushed));
  if (!ctx.registry->remove_session(text)) co_return fail(E::NotOpen);
  co_return LiveResult<void>{};
}

// Two optional checks protect against a stale caller: the hash refuses the patch if the text has
// changed, while `base` carries the caller's change over to the present text. With neither,
// `markdown` replaces the whole text.
LiveResult<std::string> patch_live_frontmatter(LiveRegistry& registry, std::string_view note_id_text,
                                               std::string_view markdown,
                                               const std::optional<std::string>& expected_hash_hex,
                                               const std::optional<std::string>& base, int64_t time) {
  std::optional<std::array<uint8_t, 32>> guard;
  if (expected_hash_hex) {
    // A malformed hash, uppercase digits included, does not refuse the patch: it is logged and the
    // patch goes on without this check.
    if (lower_hex_64(*expected_hash_hex)) guard = decode_hex_32(*expected_hash_hex);
    if (!guard)
      log_event(LogLevel::Error, kTarget,
                {{"message", "live_session_patch_frontmatter expected_base_hash_hex failed strict parse, guard skipped"},
                 {"stage", "base_guard"},
                 {"outcome", "malformed_hash"}});
  }
  // Reading, checking and replacing happen in one hold of the sessions lock, so no other edit can
  // come between the comparison and the change.
  return registry.with_session(note_id_text, [&](LiveSession* s) -> LiveResult<std::string> {
    if (!s || s->closing) return fail(E::NotOpen);
    auto current = read_crdt_text(s->doc);
    if (!current) return fail(E::Malformed);
    if (guard) {
      // The digest is of the session's text, which may be ahead of the note file.
      const auto digest = sha256_digest(notes::verb::bytes_of(*current));
      if (digest != *guard) return fail(E::BaseMismatch);
    }
    std::string next(markdown);
    // If the text still equals `base`, `markdown` can go in as it is. Otherwise someone else has
    // edited, say by adding a line, and writing `markdown` directly would remove that line; the
    // change from `base` to `markdown` is rebased onto the present text instead.
    if (base && *base != *current) {
      auto rebased = rebase_live_text(*base, markdown, *current);
      if (!rebased) return fail(E::BaseMismatch);
      next = std::move(*rebased);
    }
    if (const uint8_t code = replace_session_text(*s, next, time); code != kDocOk)
      return std::unexpected(from_doc_code(code));
    // Read back from the document, so the caller gets what the session now holds.
    auto after = read_crdt_text(s->doc);
    if (!after) return fail(E::Malformed);
    return std::move(*after);
  });
}

asio::awaitable<LiveResult<std::string>> live_session_patch_frontmatter_task(
    LiveContext& ctx, std::string note_id, std::string markdown, std::optional<std::string> expected_hash_hex,
    std::optional<std::string> base) {
  const auto [id, text] = CO_TRY(parse_id(note_id));
  const auto now = static_cast<int64_t>(ctx.notes.provider.now_unix_ms());
  auto patched = CO_TRY(patch_live_frontmatter(*ctx.registry, text, markdown, expected_hash_hex, base, now));
  auto flushed = co_await flush_live_session(ctx, text);
  // A failed flush is reported as the command's error, but the edit is already in the session and
  // stays there for a later flush.
  CO_TRY(std::move(flushed));
  co_return patched;
}

namespace {

asio::awaitable<LiveReply> open_command(LiveContext& ctx, const std::string& note, const nlohmann::json&) {
  co_return reply_of(co_await live_session_open(ctx, note));
}

asio::awaitable<LiveReply> close_command(LiveContext& ctx, const std::string& note, const nlohmann::json&) {
  co_return reply_of(co_await live_session_close(ctx, note));
}

asio::awaitable<LiveReply> read_command(LiveContext& ctx, const std::string& note, const nlohmann::json&) {
  auto parsed = parse_id(note);
  if (!parsed) co_return std::unexpected(to_json(parsed.error()));
  co_return reply_of(ctx.registry->with_session(parsed->second, [](LiveSession* s) -> LiveResult<std::string> {
    if (!s) return fail(E::NotOpen);
    auto text = read_crdt_text(s->doc);
    if (!text) return fail(E::Malformed);
    return std::move(*text);
  }));
}

asio::awaitable<LiveReply> take_remote_splices_command(LiveContext& ctx, const std::string& note,
                                                       const nlohmann::json&) {
  auto parsed = parse_id(note);
  if (!parsed) co_return std::unexpected(to_json(parsed.error()));
  // Reading the splices also removes them, so the caller must apply what it gets. A note with none
  // waiting gives an empty array.
  co_return splices_json(ctx.registry->take_remote_splices(parsed->second));
}

asio::awaitable<LiveReply> set_presence_command(LiveContext& ctx, const std::string& note,
                                                const nlohmann::json& args) {
  std::optional<uint32_t> cursor;
  // A missing cursor and a null one both mean none. Since the presence is replaced as a whole,
  // leaving the cursor out clears the earlier one.
  if (const auto* c = find_arg(args, "cursor"); c && !c->is_null()) {
    cursor = u32(*c);
    if (!cursor) co_return std::unexpected(invalid_arg("cursor"));
  }
  std::optional<std::pair<uint32_t, uint32_t>> selection;
  // [anchor, head]: exactly two ends, or null or no key for none.
  if (const auto* sel = find_arg(args, "selection"); sel && !sel->is_null()) {
    auto pair = selection_arg(*sel);
    if (!pair) co_return std::unexpected(invalid_arg("selection", pair.error()));
    selection = *pair;
  }
  // All arguments are read before the label or the presence is set, so a refused call changes
  // neither.
  auto label = nullable_text_arg(args, "label");
  if (!label) co_return std::unexpected(invalid_arg("label"));
  if (ctx.set_presence_label) ctx.set_presence_label(*label);
  (void)ctx.registry->set_session_presence(note, cursor, selection);
  co_return Json(nullptr);
}

asio::awaitable<LiveReply> patch_frontmatter_command(LiveContext& ctx, const std::string& note,
                                                     const nlohmann::json& args) {
  auto markdown = text_arg(args, "markdown");
  if (!markdown) co_return std::unexpected(invalid_arg("markdown"));
  // Both stay unset when the caller leaves them out, which turns off the matching check in
  // patch_live_frontmatter.
  std::optional<std::string> hash, base;
  if (!optional_text(args, "expectedBaseHashHex", &hash)) co_return std::unexpected(invalid_arg("expectedBaseHashHex"));
  if (!optional_text(args, "base", &base)) co_return std::unexpected(invalid_arg("base"));
  co_return reply_of(co_await live_session_patch_frontmatter_task(ctx, note, std::move(*markdown), hash, base));
}

using Handler = asio::awaitable<LiveReply> (*)(LiveContext&, const std::string&, const nlohmann::json&);

// The plug-in's commands, each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"live_session_open", open_command},
    {"live_session_close", close_command},
    {"live_session_read", read_command},
    {"live_session_take_remote_splices", take_remote_splices_command},
    {"live_session_set_presence", set_presence_command},
    {"live_session_patch_frontmatter", patch_frontmatter_command},
};

}  // namespace

// Asks the same table that invoke_live searches, so a new command needs only its entry there.
bool live_handles(std::string_view c) { return table_has(kCommands, c); }

std::vector<std::string_view> live_command_names() { return command_names(kCommands); }

asio::awaitable<LiveReply> invoke_live(LiveContext& ctx, std::string_view command, const nlohmann::json& args) {
  // The note id is required for every command and is checked first, so an unknown command without
  // one is refused for "noteId".
  auto note = text_arg(args, "noteId");
  if (!note) co_return std::unexpected(invalid_arg("noteId"));
  // Handlers take the note id and arguments by reference. The id lives in this coroutine's frame,
  // which stays until the awaited handler is done; `args` and `ctx` must be kept alive by the
  // caller.
  if (const Handler* handler = find_command(kCommands, command)) co_return co_await (*handler)(ctx, *note, args);
  co_return std::unexpected(invalid_arg("command"));
}

}  // namespace zuvo::live
