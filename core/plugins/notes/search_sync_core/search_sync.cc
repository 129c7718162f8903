// Keeps the search index in step with the active vault's notes and files.
#include "core/plugins/notes/search_sync_core/search_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#ifdef ZUVO_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#endif

#include "core/log.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/search_sync_core/search_hydrate.h"
#include "core/vault_meta_identity.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"
#include "format/vault_io.h"

namespace zuvo::search {
namespace {

// Moves search data between the shared SearchState and the active vault's files. The coroutines
// gather the vault, its identity, the index key and the note nonces, then hand the heavy work to
// run_blocking. Hydration fills the state from the snapshot copies, the delta log and the note
// files; persisting goes the other way and hands the index job a LocalSearchFiles to write
// through. The note hooks change the state, and the periodic flush persists when its generation
// differs from the persisted one. Hydration is also the step that clears an index tagged for
// another vault, so it belongs before searches in a newly opened one.
constexpr std::string_view T = "zuvo_core::plugins::notes::search_sync_core";
using J = nlohmann::ordered_json;

#ifdef ZUVO_TEST_HOOKS
// ZUVO_TEST_SEARCH_PERSIST_HOLD=<gate path> stops every save of the index on
// its pool thread before it writes: it leaves "<gate path>.held" and goes on
// once the gate file exists, so a test can end the program meanwhile.
void test_hold_before_persist() {
  // An unset or empty variable returns at once, so saves are held only when a gate path is given.
  const char* gate = std::getenv("ZUVO_TEST_SEARCH_PERSIST_HOLD");
  if (!gate || !*gate) return;
  // The temporary stream closes at the end of this statement, so the marker file is complete
  // before the wait starts. With the gate /tmp/g the marker is /tmp/g.held.
  std::ofstream(std::string(gate) + ".held") << "held\n";
  // With the error code overload a failed check reads as "not there yet": the loop keeps waiting
  // instead of throwing on the pool thread.
  std::error_code ec;
  while (!std::filesystem::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#endif

Manifest manifest_of(const std::map<std::string, notes::NoteNonceState>& states) {
  Manifest out;
  for (const auto& [id, nonce] : states) out.emplace(id, nonce);
  return out;
}

// A note's document as the hydration indexes it; nothing when unreadable.
std::optional<NoteDocument> read_note_document(const Path& notes_dir, std::string_view note_id, const Key32& items_key,
                                               const MetaVaultId& items_key_id, AttachmentTextSource& source) {
  // Parsed before a path is built, so an id that is not well formed never reaches the file system.
  auto id = notes::strict_parse_note_id(note_id);
  if (!id) return std::nullopt;
  auto record = fs_sync::read_file(notes::note_path(notes_dir, *id));
  if (!record) return std::nullopt;
  auto text_bytes = notes::decode_note_text(*record, *id, items_key.span(), items_key_id.bytes);
  if (!text_bytes) return std::nullopt;
  // Only a view into text_bytes, so whatever outlives this function has to be copied into the
  // document.
  const std::string_view text(reinterpret_cast<const char*>(text_bytes->data()), text_bytes->size());
  NoteDocument doc;
  // A deleted note is a result of its own: deleted is set and title and body stay empty, while
  // nullopt means that the note could not be read or decoded.
  if (notes::note_deleted_at(text)) {
    doc.deleted = true;
    return doc;
  }
  doc.title = notes::extract_title(text).value_or("");
  // A drawing is indexed by its extracted text alone and gets no attachment texts; any other note
  // is indexed with its whole text.
  if (notes::is_drawing_note(text)) {
    doc.body = notes::extract_drawing_text(text).value_or("");
  } else {
    doc.body = std::string(text);
    doc.attachment_texts = source.backfill(note_id, doc.title, text);
  }
  return doc;
}

std::unique_ptr<AttachmentTextSource> attachment_source(const AttachmentSourceFactory& factory,
                                                        const ActiveVault& store,
                                                        const VaultMetaIdentity& identity) {
  std::unique_ptr<AttachmentTextSource> source;
  if (factory)
    source = factory(AttachmentSourceVault{store.folder, store.tier, identity.v2_family, identity.account,
                                           store.items_key, store.meta_vault_id});
  // Covers both an absent factory and one that returns null, so callers may dereference the result
  // unchecked.
  if (!source) source = std::make_unique<NoAttachmentTexts>();
  return source;
}

// Opens an existing file, since no caller passes O_CREAT, and then truncates, writes and flushes
// in that order, each step only if the one before succeeded. The descriptor is closed on every
// path, and a failing close also counts as failure. False does not mean the file is unchanged: a
// write may have stopped halfway.
bool write_fd_flushed(const Path& path, int flags, std::optional<std::uint64_t> truncate_to, ByteView bytes) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (truncate_to && ::ftruncate(fd, static_cast<off_t>(*truncate_to)) != 0) ok = false;
  if (ok && !bytes.empty() && !write_all(fd, bytes)) ok = false;
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string_view search_hydrate_reason(SearchHydrateOutcome outcome) {
  switch (outcome) {
    case SearchHydrateOutcome::Hydrated: return "hydrated";
    case SearchHydrateOutcome::SlotNotUnlocked: return "slot_not_unlocked";
    case SearchHydrateOutcome::InvalidVaultMeta: return "invalid_vault_meta";
    case SearchHydrateOutcome::Io: return "io";
    case SearchHydrateOutcome::VaultDirUnresolved: return "vault_dir_resolution_failed";
  }
  // Reached only by a value outside the five cases.
  return "io";
}

// ---------------------------------------------------------------- files

LocalSearchFiles::LocalSearchFiles(Path root)
    : snapshot_(root / std::string(kSearchFileName)), log_(root / std::string(kSearchDeltaFileName)) {}

std::optional<Bytes> LocalSearchFiles::read_snapshot_prefix(std::size_t n) {
  auto r = fs_sync::read_prefix(snapshot_, n);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::uint64_t> LocalSearchFiles::snapshot_length() {
  std::error_code ec;
  const auto n = std::filesystem::file_size(snapshot_, ec);
  // A missing or unreadable snapshot gives nullopt rather than a length of zero.
  if (ec) return std::nullopt;
  return n;
}

bool LocalSearchFiles::log_exists() {
  std::error_code ec;
  return std::filesystem::exists(log_, ec) && !ec;
}

// The snapshot and a fresh log are written whole through write_file_atomic; only the next two
// operations change the log in place.
bool LocalSearchFiles::write_snapshot(ByteView bytes) { return write_file_atomic(snapshot_, bytes, true).has_value(); }
bool LocalSearchFiles::write_log(ByteView bytes) { return write_file_atomic(log_, bytes, true).has_value(); }
// Cuts the tail off the log: with length 100, a log of 140 bytes loses its last 40. The empty byte
// view skips the write step.
bool LocalSearchFiles::truncate_log(std::uint64_t length) { return write_fd_flushed(log_, O_WRONLY, length, {}); }
bool LocalSearchFiles::append_log(ByteView bytes) {
  return write_fd_flushed(log_, O_WRONLY | O_APPEND, std::nullopt, bytes);
}

// ---------------------------------------------------------------- hydration

asio::awaitable<SearchHydrateOutcome> load_search_singleton(SearchSyncContext& ctx) {
  using O = SearchHydrateOutcome;
  auto store = ctx.state.slots.active_vault_in(ctx.provider);
  if (!store)
    co_return store.error() == ActiveVaultError::NotUnlocked ? O::SlotNotUnlocked : O::VaultDirUnresolved;
  auto identity = co_await vault_meta_identity(ctx.io, store->folder / std::string(kVaultMetaFileName));
  if (!identity) co_return identity.error() == VaultMetaIdentityError::Io ? O::Io : O::InvalidVaultMeta;
  // An index of another vault is never searched or written for this one.
  if (search_state_vault(ctx.search) != identity->account) clear_search_state(ctx.search);
  // Derived from the same inputs as in persist_active_search_index, so that hydration can open
  // what a persist wrote. A change to the derivation has to be made in both.
  Key32 key = singleton_subkey(store->tier, identity->v2_family, subkey_label::kSearchIndex);
  auto notes_dir = co_await prepare_notes_dir(ctx.io, store->folder);
  if (!notes_dir) co_return O::Io;
  Manifest current = manifest_of(co_await notes::collect_note_nonce_states(ctx.io, *notes_dir));

  std::vector<Bytes> copies;
  // A failed read is no error here: the list stays empty and hydration goes on with the log and
  // the notes.
  if (auto c = co_await ctx.io.candidates(store->folder / std::string(kSearchFileName))) copies = std::move(*c);
  std::optional<Bytes> log;
  // One byte past the largest delta file tells an oversized one apart.
  if (auto l = co_await ctx.io.read_prefix(store->folder / std::string(kSearchDeltaFileName), kDeltaMaxFileLength + 1))
    log = std::move(*l);

  // The job owns the key, the bytes and the vault because it runs on another thread. Only the
  // search state is captured by reference, so it must outlive the job.
  auto job = [&search = ctx.search, key = std::move(key), identity = *identity, copies = std::move(copies),
              log = std::move(log), current = std::move(current), dir = *notes_dir, store = std::move(*store),
              factory = ctx.attachments]() mutable {
    const auto source = attachment_source(factory, store, identity);
    const AccountHash account = identity.account;
    // The views point into copies and log, which the job holds until hydrate_search_state has
    // returned.
    std::vector<ByteView> views(copies.begin(), copies.end());
    std::optional<ByteView> log_view;
    std::optional<std::uint64_t> log_length;
    if (log) {
      log_view = ByteView(*log);
      // The read was capped, so for an oversized log this is kDeltaMaxFileLength + 1 and not the
      // real size, which is enough to show that the limit is exceeded.
      log_length = log->size();
    }
    NoteReader reader = [&](std::string_view id) {
      return read_note_document(dir, id, store.items_key, store.meta_vault_id, *source);
    };
    return hydrate_search_state(search, key.span(), account, views, log_view, log_length, current, reader);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return O::Io;
  log_event(LogLevel::Info, T,
            {{"event", "search_index_hydrated"}, {"reindexed", std::to_string(joined->reindexed)},
             {"total", std::to_string(joined->total)}});
  co_return O::Hydrated;
}

// A failed hydration ends here as a logged warning; the caller is not told.
asio::awaitable<void> search_hydration_step(SearchSyncContext& ctx) {
  const auto outcome = co_await load_search_singleton(ctx);
  if (outcome != SearchHydrateOutcome::Hydrated)
    log_event(LogLevel::Warn, "zuvo_desktop_lib::plugins::notes::search_sync",
              {{"event", "search_index_hydrate_skipped"}, {"reason", search_hydrate_reason(outcome)}});
}

// ---------------------------------------------------------------- persist

asio::awaitable<std::expected<PersistMode, SearchPersistError>> persist_active_search_index(SearchSyncContext& ctx) {
  using E = SearchPersistError;
  {
    // The snapshot installs deferred documents first, so a note just written counts as pending.
    // The inner scope frees its copies of titles and bodies before the coroutine suspends.
    const PendingSnapshot pending = snapshot_pending_changes(ctx.search);
    // full_write is set when the pending map is poisoned; its entries are then empty too, but that
    // must not pass for "nothing to do".
    if (pending.entries.empty() && !pending.full_write) {
      // Marks the generation of the snapshot, not the current one. If the snapshot saw 7 and a
      // change has since raised it to 8, the index still reads as not persisted.
      mark_search_persisted(ctx.search, pending.generation, {});
      co_return PersistMode::Nothing;
    }
  }
  // The permit before the slot guard, as every store writer takes them: a
  // re-key holds all permits while it changes the slot's keys, and waits for
  // no guard held by a task that waits for a permit.
  QuiesceGuard permit = co_await quiesce_shared();
  // Unlike hydration, this keeps the slot guard, which is held until the write has finished.
  auto store = ctx.state.slots.active_vault_in(ctx.provider, GuardHold::Keep);
  if (!store)
    co_return std::unexpected(store.error() == ActiveVaultError::NotUnlocked ? E::SlotNotUnlocked : E::VaultDirUnresolved);
  // The permit goes first, then the slot guard, on every path.
  struct Release {
    ActiveVault& s;
    QuiesceGuard& p;
    // Spelled out because plain destruction would run the other way round: store is declared after
    // permit and would drop its guard first.
    ~Release() {
      p.release();
      s.guard.reset();
    }
  } release{*store, permit};

  auto identity = co_await vault_meta_identity(ctx.io, store->folder / std::string(kVaultMetaFileName));
  if (!identity)
    co_return std::unexpected(identity.error() == VaultMetaIdentityError::Io ? E::Io : E::InvalidVaultMeta);
  Key32 key = singleton_subkey(store->tier, identity->v2_family, subkey_label::kSearchIndex);
  auto notes_dir = co_await prepare_notes_dir(ctx.io, store->folder);
  if (!notes_dir) co_return std::unexpected(E::Io);
  // A manifest without the notes that could not be seen would mark them gone.
  auto nonces = co_await notes::collect_note_nonce_states_or_fail(ctx.io, *notes_dir);
  if (!nonces) co_return std::unexpected(E::Io);
  Manifest collected = manifest_of(std::move(*nonces));
  // Counted now, as the manifest is moved into the job below.
  const std::size_t total = collected.size();

  // Copies the folder instead of moving the store, whose guard has to stay in this coroutine for
  // Release.
  auto job = [&search = ctx.search, key = std::move(key), account = identity->account,
              collected = std::move(collected), root = store->folder]() {
#ifdef ZUVO_TEST_HOOKS
    test_hold_before_persist();
#endif
    LocalSearchFiles files(root);
    return persist_search_index(search, key.span(), account, collected, files);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(E::Join);
  // Three layers: whether the job ran, whether the persist succeeded, and which mode it used. A
  // persist error is not logged here but returned.
  if (*joined && **joined != PersistMode::Nothing)
    log_event(LogLevel::Info, T,
              {{"event", "search_index_persisted"}, {"total", std::to_string(total)}, {"mode", "delta"}});
  co_return std::move(*joined);
}

asio::awaitable<void> persist_search_index_step(SearchSyncContext& ctx) {
  // Read before the persist, so a change made meanwhile is not counted as saved. With marker 12
  // and a change that raises the generation to 13, storing 12 leaves the two unequal and the next
  // flush tries again.
  const std::uint64_t marker = search_sync_marker(ctx.search);
  auto r = co_await persist_active_search_index(ctx);
  if (r) {
    set_search_sync_marker(ctx.search, marker);
    co_return;
  }
  log_event(LogLevel::Warn, "zuvo_desktop_lib::plugins::notes::search_sync",
            {{"event", "search_index_persist_skipped"}, {"reason", search_persist_reason(r.error())}});
}

asio::awaitable<void> periodic_search_flush(SearchFlushLookup lookup, std::chrono::milliseconds interval,
                                            SearchFlushClock clock) {
  const auto step = static_cast<uint64_t>(interval.count());
  // The first deadline is the current time, so the first check does not wait a whole interval.
  uint64_t next = clock.now_ms();
  for (;;) {
    co_await clock.wait_until(next);
    // Counted from the previous deadline, not from the end of the persist, so a slow save does not
    // shift the schedule: a start at 1000 with a step of 5000 gives 6000, then 11000.
    next += step;
    auto ctx = lookup ? lookup() : nullptr;
    if (!ctx || ctx->state.slots.focused_kind() != SlotKind::Unlocked) continue;
    // Compares atomics only, so an idle tick takes neither a permit nor a slot guard.
    if (search_index_is_persisted(ctx->search)) continue;
    co_await persist_search_index_step(*ctx);
  }
}

// ---------------------------------------------------------------- note hooks

void refresh_note_document(SearchState& search, std::string_view note_id, std::string_view title,
                           std::string_view body) {
  // The strings are copied because the document is analysed after this call has returned.
  defer_note_document(search, note_id, std::string(title), std::string(body));
}

asio::awaitable<void> refresh_note_attachment_texts(SearchSyncContext& ctx, std::string note_id, std::string title,
                                                    std::string text) {
  std::vector<AttachmentText> entries;
  // Only embeds resolve to attachment texts: a note without one needs no
  // catalog, which a pull of many notes would otherwise load once a note.
  if (ctx.attachments && text.find("![[") != std::string::npos) {
    if (auto store = ctx.state.slots.active_vault_in(ctx.provider)) {
      auto job = [factory = ctx.attachments, store = std::move(*store), note_id, title, text]() {
        std::vector<AttachmentText> found;
        // An unreadable identity leaves the list empty rather than failing the job.
        if (auto identity = read_vault_meta_identity(store.folder / std::string(kVaultMetaFileName)))
          found = attachment_source(factory, store, *identity)->resolve(note_id, title, text);
        return found;
      };
      if (auto joined = co_await run_blocking(std::move(job))) entries = std::move(*joined);
    }
  }
  // Asked again after the suspension, during which the vault may have been closed; without an
  // active id the state is left alone.
  if (!ctx.state.slots.active_id()) co_return;
  // Also called with an empty list, so the pending change records that the note now has no
  // attachment texts.
  refresh_search_singletons(ctx.search, note_id, entries);
}

// ---------------------------------------------------------------- command

SearchReply invoke_note_search(const VaultRuntimeState& state, SearchState& search, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("query") || !args["query"].is_string())
    return std::unexpected(J("invalid args `query` for command `note_search`: expected a string"));
  std::optional<std::string> pass;
  // A null pass counts as absent: both reach parse_search_pass as nullopt, while a number such as
  // 3 is rejected.
  if (args.contains("pass") && !args["pass"].is_null()) {
    if (!args["pass"].is_string())
      return std::unexpected(J("invalid args `pass` for command `note_search`: expected a string or null"));
    pass = args["pass"].get<std::string>();
  }
  const bool unlocked = state.slots.focused_kind() == SlotKind::Unlocked;
  const auto hits = note_search(search, unlocked, args["query"].get<std::string>(), parse_search_pass(pass));
  return search_hits_json(hits);
}

}  // namespace zuvo::search
