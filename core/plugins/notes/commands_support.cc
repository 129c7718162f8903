// The steps the notes verbs share: the active note vault lookup and the
// common log events.
#include "core/plugins/notes/commands_support.h"

#include <map>
#include <mutex>

#include "core/co_try.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "protocol/hex.h"

namespace zuvo::notes::verb {

std::optional<Path> NoteVault::root() const {
  Path parent = notes_dir.parent_path();
  // `v/notes` answers `v`. A bare `notes` has an empty parent and `/` is its own parent, so both
  // answer none, and callers must then do without a vault folder.
  if (parent.empty() || parent == notes_dir) return std::nullopt;
  return parent;
}

// The answer rests on `keys` alone; `count` changes just the log event. Verbs call this before
// they dereference `keys`, which find_note_vault fills from an UnlockedSlot and otherwise leaves
// empty.
bool NoteVault::unlocked(std::string_view command, std::optional<size_t> count) const {
  if (keys && count) {
    const std::string n = std::to_string(*count);
    log_event(LogLevel::Debug, T,
              {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}, {"command", command}, {"count", n}});
  } else if (keys) {
    log_event(LogLevel::Debug, T, {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}, {"command", command}});
  } else {
    const std::string msg = std::string(command) + " rejected: slot is not Unlocked";
    log_event(LogLevel::Debug, T, {{"message", msg}, {"stage", "slot_check"}, {"outcome", "vault_locked"}});
  }
  return keys.has_value();
}

asio::awaitable<Result<NoteVault, IoError>> find_note_vault(NotesContext& ctx) {
  // The guard is taken before the slot is looked at and moves into the result, so the id and keys
  // copied below go on describing the active slot while the verb holds it. A slot that is not
  // Unlocked is no error here: the folder is resolved without an id and the verb decides through
  // unlocked().
  SlotReadGuard g = ctx.state.slots.read_active();
  const Slot& slot = ctx.state.slots.lookup(g);
  std::optional<VaultId> id;
  std::optional<NoteKeys> keys;
  std::shared_ptr<NoteDocCache> docs;
  if (const auto* u = std::get_if<UnlockedSlot>(&slot)) {
    id = g.vault_id();
    // The key is copied, while `docs` is a share of the slot's own cache, so a document one update
    // puts there can be found by the next.
    keys = NoteKeys{u->items_key.copy(), u->meta_vault_id.bytes};
    docs = u->note_docs;
  }
  auto resolved = co_await notes_dir(ctx.io, ctx.provider, id);
  auto nd = CO_TRY(std::move(resolved));
  co_return NoteVault{std::move(g), id, std::move(keys), std::move(nd), std::move(docs)};
}

std::optional<IoFailureKind> notes_dir_failure(const IoError& err, std::string_view command, bool has_not_dir) {
  // None may be answered only when `has_not_dir` is set, because open_note_vault then dereferences
  // the verb's `not_dir`. Without it the same two kinds are classified below like other I/O
  // errors.
  if (has_not_dir && (err.kind == IoErrorKind::AlreadyExists || err.kind == IoErrorKind::NotADirectory)) {
    log_event(LogLevel::Error, T,
              {{"message", "notes_dir resolution conflicted with a non-dir entry"}, {"stage", "notes_dir"},
               {"error_kind", "NotesDirNotADirectory"}, {"command", command}});
    return std::nullopt;
  }
  const IoFailureKind k = classify_io_error(err);
  log_event(LogLevel::Error, T,
            {{"message", "notes_dir resolution failed"}, {"stage", "notes_dir"}, {"error_kind", "Io"},
             {"io_failure_kind", io_failure_kind_name(k)}, {"command", command}});
  return k;
}

void parse_failed_event(std::string_view command, NoteIdParseError e) {
  const std::string msg = std::string(command) + " note_id strict-parse failed";
  log_event(LogLevel::Debug, T, {{"message", msg}, {"stage", note_id_parse_error_name(e)}});
}

std::optional<NoteId> parse_note_id(std::string_view command, std::string_view text) {
  auto id = strict_parse_note_id(text);
  if (!id) {
    parse_failed_event(command, id.error());
    return std::nullopt;
  }
  log_event(LogLevel::Debug, T, {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  return *id;
}

uint64_t since(const VaultPathProvider& p, uint64_t start) {
  const uint64_t now = p.monotonic_ms();
  // A clock reading not past `start` gives 0: with start 500 and now 480 the unsigned subtraction
  // would wrap to a huge duration.
  return now > start ? now - start : 0;
}

std::optional<PersonIdBytes> session_actor_id(const Path& root) {
  static std::mutex mu;
  static std::map<std::string, PersonIdBytes> actors;
  // Held across lookup, draw and insert, so two threads asking first for the same vault get one
  // actor.
  std::lock_guard l(mu);
  // Normalised by spelling alone, so `a/./v` and `a/v` share an actor; links are not resolved.
  const std::string key = root.lexically_normal().native();
  if (auto it = actors.find(key); it != actors.end()) return it->second;
  auto drawn = actor_id_or_random(std::nullopt);
  // A failed draw is not stored, so the next call tries again.
  if (!drawn) return std::nullopt;
  actors.emplace(key, *drawn);
  return *drawn;
}

asio::awaitable<std::optional<PersonIdBytes>> note_actor(NotesContext& ctx, const std::optional<Path>& root) {
  // With no vault folder there is nothing to look an actor up by. The none goes on to
  // actor_id_or_random, which draws one for that write.
  if (!root) co_return std::nullopt;
  if (ctx.device_actor_person_id)
    if (auto id = ctx.device_actor_person_id(*root)) co_return id;
  if (auto device = co_await device_binding::kept_device_actor_id(ctx.provider, ctx.io, *root)) co_return *device;
  co_return session_actor_id(*root);
}

// With no callback set, no note counts as live.
bool is_live(NotesContext& ctx, std::string_view id) { return ctx.is_note_live && ctx.is_note_live(id); }

namespace {

// The title and searched body of a note's text: a drawing is searched by
// the text it holds.
struct SearchTexts {
  std::string title;
  // Being set is what marks a drawing, even when the string is empty.
  std::optional<std::string> drawing;
};
SearchTexts search_texts(const std::string& text) {
  SearchTexts t{extract_title(text).value_or(""), std::nullopt};
  if (is_drawing_note(text)) t.drawing = extract_drawing_text(text).value_or("");
  return t;
}

}  // namespace

asio::awaitable<void> reindex(NotesContext& ctx, const std::string& id, const std::string& text) {
  SearchTexts t = search_texts(text);
  // A drawing without text is indexed with an empty body, not with its raw source, and skips the
  // sync below.
  ctx.hooks->refresh_search_doc(id, t.title, t.drawing ? *t.drawing : text);
  if (!t.drawing) co_await ctx.hooks->start_search_sync(ctx.state, id, t.title, text);
}


// Borrows the characters, so the view must not outlive the string.
ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool base_matches(std::string_view text, const std::optional<std::array<uint8_t, 32>>& base) {
  if (!base) return true;
  // The hash covers the exact bytes with no normalisation, so a changed line ending is already a
  // mismatch.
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

}  // namespace zuvo::notes::verb
