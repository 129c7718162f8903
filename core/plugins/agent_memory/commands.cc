// The memory and personality commands.
#include "core/plugins/agent_memory/commands.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/log.h"
#include "core/plugins/agent_memory/screening.h"
#include "core/plugins/person_ai/ai_vault.h"
#include "core/plugins/person_ai/record_store.h"
#include "core/plugins/person_ai/state.h"
#include "core/plugins/person_ai/store.h"
#include "core/plugins/person_ai/store_errors.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/load.h"
#include "core/vault_registry.h"
#include "protocol/agent_personality_blob.h"
#include "protocol/hex.h"
#include "protocol/wipe.h"
#include "protocol/person_profile_blob.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"

namespace zuvo::agent_memory {
namespace {

using Json = nlohmann::ordered_json;
using E = MemoryErrorKind;
using person_ai::AiStoreVault;
using Target = person_ai::AiStoreTarget;

constexpr std::string_view kTarget = "zuvo_core::plugins::agent_memory::commands";

// `io` says something only together with E::Io; the other kinds carry the default Other.
std::unexpected<MemoryError> fail(E kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(MemoryError{kind, io});
}

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Path personality_path(const Path& root) { return root / "vault.personality"; }

// The kinds are matched by position, so swapping two of them would report store failures under the
// wrong names.
constexpr person_ai::StoreErrors<MemoryError> kStoreErrors{
    E::SlotNotUnlocked, E::InvalidVaultMeta, E::Io, E::CatalogUnreadable, E::PayloadTooLarge, E::RandomnessUnavailable};

// The entry store and the personality key, from one base key.
struct Keys {
  person_ai::RecordStore records;
  Key32 personality_key;
  bool x5() const { return records.keys().x5_generation; }
  Id16View vault_id() const { return records.keys().vault_id; }
};

// The base key is dereferenced only once the record store has opened, so this relies on
// open_record_store having refused a missing key.
asio::awaitable<Result<Keys, MemoryError>> memory_keys(VaultIo& io, const Path& root, const std::optional<Key32>& base) {
  auto store = co_await person_ai::open_record_store(io, root, base, person_ai::kMemoryRecords);
  if (!store) co_return std::unexpected(kStoreErrors(store.error()));
  Key32 personality = derive_subkey(store->keys().x5_generation, base->span(), SubkeyLabel::AgentPersonality);
  co_return Keys{std::move(*store), std::move(personality)};
}

asio::awaitable<Result<MemoryCatalog, MemoryError>> load_catalog(const Keys& keys) {
  auto catalog = co_await keys.records.load_catalog<MemoryCatalog>(parse_memory_catalog);
  if (!catalog) co_return std::unexpected(kStoreErrors(catalog.error()));
  co_return std::move(*catalog);
}

// A record that does not seal for another reason than its size or the
// random source answers CatalogUnreadable.
std::unexpected<MemoryError> write_failure(const person_ai::StoreWriteFailure& f) {
  return std::unexpected(kStoreErrors(f, E::CatalogUnreadable));
}

// An empty catalog removes the file.
asio::awaitable<Result<void, MemoryError>> write_catalog(const Keys& keys, const MemoryCatalog& catalog) {
  auto written = co_await keys.records.write_catalog(catalog, serialize_memory_catalog);
  if (!written) co_return write_failure(written.error());
  co_return Result<void, MemoryError>{};
}

asio::awaitable<Result<void, MemoryError>> write_entry(const Keys& keys, const EntryId& id, ByteView plaintext) {
  auto written = co_await keys.records.write_record(id, plaintext);
  if (!written) co_return write_failure(written.error());
  co_return Result<void, MemoryError>{};
}

asio::awaitable<Result<SecretBytes, MemoryError>> read_entry(const Keys& keys, std::string_view id_hex) {
  auto plain = co_await keys.records.read_record(id_hex);
  // The fallback differs from the catalog's: a record that does not open answers EntryUnreadable,
  // so one bad entry is not mistaken for a bad catalog.
  if (!plain) co_return std::unexpected(kStoreErrors(plain.error(), E::EntryUnreadable));
  co_return std::move(*plain);
}

// A parsed entry record that wipes its texts when it goes.
struct ParsedRecord {
  nlohmann::json json;
  ParsedRecord() = default;
  // Without copies (and so without implicit moves) the parsed text has one owner, which the
  // destructor wipes. This is why parse_record fills an object of the caller instead of returning
  // one.
  ParsedRecord(const ParsedRecord&) = delete;
  ParsedRecord& operator=(const ParsedRecord&) = delete;
  ~ParsedRecord() { wipe_json(json); }
};

void parse_record(const SecretBytes& plain, ParsedRecord& out) {
  const std::string_view text = text_of(plain.view());
  // Parsing does not throw: malformed input yields a discarded value, which is no object, so
  // callers have to test is_object() before they use a field.
  out.json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

// The compact entry record {"source_conversation", "text"}, built without
// leaving a copy of the text behind.
SecretBytes entry_record(const std::optional<std::string>& source_conversation, const std::string& text) {
  Json r = Json::object();
  r["source_conversation"] = source_conversation ? Json(*source_conversation) : Json(nullptr);
  r["text"] = text;
  // Invalid UTF-8 in the text is replaced instead of making dump throw, so such a text reads back
  // altered.
  std::string dumped = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  SecretBytes record{std::string_view(dumped)};
  // The wipe covers the capacity and not just the size, and comes only after the bytes were copied
  // into `record`.
  secure_wipe(dumped.data(), dumped.capacity());
  wipe_json(r);
  return record;
}

// The personality inside a person AI state is its plaintext in hex.
struct WipedPersonality {
  // This refers to the optional itself, so it wipes whatever value is there at the end of the
  // scope, even one assigned later. It must be declared after the state that owns the optional, to
  // be destroyed before it.
  std::optional<std::string>& hex;
  ~WipedPersonality() {
    if (hex) secure_wipe(hex->data(), hex->capacity());
  }
};


// The prologue: a vault that can serve AI data, its folder, AI switched on.
asio::awaitable<Result<AiStoreVault, MemoryError>> prologue(MemoryCommandContext& ctx) {
  // Nothing unlocked is told before any folder is looked for.
  if (!person_ai::person_ai_active(ctx.state)) co_return fail(E::SlotNotUnlocked);
  auto vault = person_ai::ai_store_vault(ctx.state, ctx.paths);
  if (!vault) co_return fail(E::Io, vault.error());
  if (!vault->active) co_return fail(E::SlotNotUnlocked);
  auto prefs = co_await prefs::read_prefs_for_vault(vault->root, ctx.state, ctx.io);
  // Preferences that cannot be read count as AI switched off, so a damaged preference file keeps
  // the memory closed.
  if (!prefs || !prefs->document.ai_enabled) co_return fail(E::AiDisabled);
  co_return std::move(*vault);
}

// Change does three things: it reads the clock, opens the storage for a change and takes the
// memory write lock. Read does none of them.
enum class Access : uint8_t { Read, Change };

// What an entry command works on, taken in this order: the vault (the
// prologue), for the remember path the vault's AI-excluded folders, the
// clock for a change, then the vault's storage (a change to a member copy
// holds the person AI state lock).
struct Command {
  // For a change the target can hold the person AI state lock, so the Command has to stay alive
  // until the last write is done.
  Target target;
  uint64_t now = 0;
  MemoryStore store() const { return {target.io(), target.vault.root, target.vault.base_key}; }
};

asio::awaitable<Result<Command, MemoryError>> begin_command(MemoryCommandContext& ctx, Access access,
                                                            std::vector<std::string>* excluded_folders = nullptr) {
  auto found = co_await prologue(ctx);
  auto vault = CO_TRY(std::move(found));
  if (excluded_folders) {
    // Without the folder list nothing can show that a source is permitted, so unreadable
    // preferences refuse the write as ExcludedSource.
    auto prefs = co_await prefs::read_prefs_for_vault(vault.root, ctx.state, ctx.io);
    if (!prefs) co_return fail(E::ExcludedSource);
    *excluded_folders = prefs->document.ai_excluded_folders;
  }
  const bool change = access == Access::Change;
  const uint64_t now = change ? ctx.paths.now_unix_ms() : 0;
  auto target = co_await person_ai::open_ai_store(ctx.io, ctx.state, std::move(vault), change);
  if (!target) co_return fail(E::CatalogUnreadable);
  co_return Command{std::move(*target), now};
}

// The entry store's keys and catalog, a change holding the memory write lock
// (taken after the person AI state lock) for its read-modify-write.
struct Entries {
  // Members are destroyed in reverse order, so the lock is let go last. A caller that changes the
  // catalog must keep this object until write_catalog has returned.
  std::optional<SemaphoreGuard> held;
  Keys keys;
  MemoryCatalog catalog;
};

asio::awaitable<Result<Entries, MemoryError>> open_entries(MemoryStore store, Access access) {
  std::optional<SemaphoreGuard> held;
  // The lock is taken before the catalog is loaded. Otherwise two writers could both load version
  // 3 of a row and both store version 4, the second dropping the first one's change.
  if (access == Access::Change) held = co_await memory_write_lock().lock();
  auto derived = co_await memory_keys(store.io, store.root, store.base_key);
  auto keys = CO_TRY(std::move(derived));
  auto loaded = co_await load_catalog(keys);
  auto catalog = CO_TRY(std::move(loaded));
  co_return Entries{std::move(held), std::move(keys), std::move(catalog)};
}

void signal_changed(Hooks* hooks) {
  // A missing Hooks is allowed and means that nobody is told.
  if (hooks) hooks->bump_change_counter();
}

// A source path inside an excluded folder (both as folder keys).
bool excluded(const std::vector<std::string>& paths, const std::vector<std::string>& folders) {
  // No source paths means not excluded, so a write that names none, as memory_write makes it,
  // passes this test whatever folders are set.
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return prefs::path_in_any_folder_text(path, folders); });
}

// Brings each command result into one reply shape: an error becomes its JSON form, a void success
// becomes null, and other values convert directly, an id becoming a JSON string.
template <typename T>
Result<Json, Json> reply(Result<T, MemoryError> r) {
  if (!r) return std::unexpected(memory_error_json(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

Json personality_json(const std::vector<PersonalityDirective>& list) {
  Json directives = Json::array();
  for (const auto& d : list) directives.push_back(Json{{"text", d.text}, {"updated_at", d.updated_at}});
  return Json{{"directives", std::move(directives)}};
}

// One malformed element refuses the whole list, so a partial list can't replace the stored one. An
// `updated_at` of -1, 1.5 or "7" is refused, as only unsigned integers count.
std::optional<std::vector<PersonalityDirective>> directives_arg(const nlohmann::json& args) {
  const nlohmann::json* list = find_arg(args, "directives");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<PersonalityDirective> out;
  for (const auto& d : *list) {
    if (!d.is_object()) return std::nullopt;
    auto text = d.find("text");
    auto at = d.find("updated_at");
    if (text == d.end() || !text->is_string() || at == d.end() || !at->is_number_unsigned()) return std::nullopt;
    out.push_back({text->get<std::string>(), at->get<uint64_t>()});
  }
  return out;
}

}  // namespace

// Counts characters and not bytes, so "aé", three bytes in UTF-8, counts as 2. A byte that starts
// no valid sequence counts as one and advances by one, which keeps the loop moving on bad input.
size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    const size_t len = utf8_sequence_len(text, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The first failing check decides the answer, the list's size before the texts. Sizes equal to a
// limit still pass.
Result<void, MemoryError> check_personality_directives(const std::vector<PersonalityDirective>& directives) {
  if (directives.size() > kDirectiveLimit) return fail(E::PayloadTooLarge);
  for (const auto& d : directives) {
    if (scalar_count(d.text) > kMemoryTextLimit) return fail(E::TextTooLong);
    if (!scan_memory_text(d.text)) return fail(E::ScanRejected);
  }
  return {};
}

// Read access takes no memory write lock, so the catalog returned is a snapshot that may be
// outdated once a writer finishes.
asio::awaitable<Result<MemoryCatalog, MemoryError>> memory_load_catalog(MemoryStore store) {
  auto opened = co_await open_entries(store, Access::Read);
  auto entries = CO_TRY(std::move(opened));
  co_return std::move(entries.catalog);
}

// The catalog is not consulted: what counts is that the id's record opens and holds a string under
// "text". Whether a row exists or is marked deleted is not seen here.
asio::awaitable<Result<std::string, MemoryError>> memory_read_body(MemoryStore store, std::string_view id_hex) {
  auto derived = co_await memory_keys(store.io, store.root, store.base_key);
  auto keys = CO_TRY(std::move(derived));
  auto fetched = co_await read_entry(keys, id_hex);
  auto plain = CO_TRY(std::move(fetched));
  ParsedRecord parsed;
  parse_record(plain, parsed);
  const nlohmann::json& record = parsed.json;
  if (!record.is_object() || !record.contains("text") || !record["text"].is_string()) co_return fail(E::EntryUnreadable);
  std::string text = record["text"].get<std::string>();
  co_return text;
}

// Expects `now` and the excluded folders to be filled in already, as memory_write_as does. The
// text checks run before the lock is taken, and the id is returned only once both the record and
// the catalog are written.
asio::awaitable<Result<std::string, MemoryError>> memory_write_body(MemoryStore store, MemoryWriteRequest req,
                                                                    Hooks* hooks) {
  if (scalar_count(req.text) > kMemoryTextLimit) co_return fail(E::TextTooLong);
  if (excluded(req.source_paths, req.excluded_folders)) co_return fail(E::ExcludedSource);
  const bool fresh = !req.memory_id;
  const bool model = req.writer == MemoryWriter::Model;
  const bool passes = scan_memory_text(req.text);
  // A text that fails the scan goes on only as a new entry by the model, to be stored quarantined.
  // A user's text, or a rewrite by either writer, is refused.
  if (!passes && !(fresh && model)) co_return fail(E::ScanRejected);
  auto opened = co_await open_entries(store, Access::Change);
  auto entries = CO_TRY(std::move(opened));
  const Keys& keys = entries.keys;
  MemoryCatalog* catalog = &entries.catalog;
  EntryId id{};
  if (fresh) {
    // Deleted rows stay in the catalog as marks and do not use up a place. Rewrites skip this
    // limit, so a full memory can still be edited.
    const size_t live = static_cast<size_t>(
        std::count_if(catalog->begin(), catalog->end(), [](const auto& kv) { return !kv.second.deleted_at; }));
    if (live >= kMemoryEntryLimit) co_return fail(E::EntryLimitReached);
    auto minted = new_uuid_v7();
    if (!minted) co_return fail(E::RandomnessUnavailable);
    id = minted->bytes;
  } else {
    auto parsed = parse_lower_hex_16(*req.memory_id);
    // The id must be well-formed lower-case hex and known to the catalog. A row marked deleted
    // still counts as known.
    if (!parsed || !catalog->count(*req.memory_id)) co_return fail(E::EntryNotFound);
    id = *parsed;
  }
  const std::string id_hex = id_to_hex(id);
  if (!fresh && model) {
    // The model rewrites only what it wrote itself.
    auto plain = co_await read_entry(keys, id_hex);
    // An entry that can't be read can't be shown to be the model's, so it is refused like one
    // written by the user.
    if (!plain) co_return fail(E::ModelOverwriteRefused);
    ParsedRecord parsed;
    parse_record(*plain, parsed);
    const nlohmann::json& record = parsed.json;
    // A null source conversation marks a text that the model did not write, which covers user
    // entries and seeds.
    if (!record.is_object() || !record.contains("source_conversation") || record["source_conversation"].is_null())
      co_return fail(E::ModelOverwriteRefused);
  }
  // A write not made by the model stores null here. Once the user edits an entry the model wrote,
  // the entry is the user's, and the model's next rewrite is refused.
  SecretBytes record = entry_record(model ? req.source_conversation : std::nullopt, req.text);
  // The record goes first and the catalog second. If a new entry fails between the two, an
  // unlisted record is left behind; the other order could list an entry that has no text.
  CO_TRY_VOID(co_await write_entry(keys, id, record.view()));
  // A new row starts at version 1 with both times equal. An existing one keeps its creation time
  // and loses any deletion mark, so a rewrite also brings a deleted entry back.
  auto it = catalog->find(id_hex);
  if (it == catalog->end()) {
    (*catalog)[id_hex] = MemoryEntryRow{req.now, std::nullopt, req.now, 1, !passes, std::nullopt};
  } else {
    MemoryEntryRow& row = it->second;
    row.deleted_at.reset();
    row.updated_at = req.now;
    row.version += 1;
    // Clearing the mark is right because a rewrite gets this far only when its text passed the
    // scan. The origin is left alone, so an edited seed entry still counts as a seed.
    row.quarantined = false;
  }
  CO_TRY_VOID(co_await write_catalog(keys, *catalog));
  // Signalled only after the catalog is stored, so a listener that reloads finds the new row.
  signal_changed(hooks);
  co_return id_hex;
}

asio::awaitable<Result<Json, MemoryError>> memory_list(MemoryCommandContext& ctx) {
  auto begun = co_await begin_command(ctx, Access::Read);
  auto cmd = CO_TRY(std::move(begun));
  auto loaded = co_await memory_load_catalog(cmd.store());
  auto catalog = CO_TRY(std::move(loaded));
  // The pairs point into `catalog`, which must stay unchanged until the rows are built.
  std::vector<std::pair<const std::string*, const MemoryEntryRow*>> live;
  for (const auto& [id, row] : catalog)
    if (!row.deleted_at) live.emplace_back(&id, &row);
  // Newest first; rows with equal times keep their catalog order, so repeated listings agree.
  // Times 10, 30 and 20 come out as 30, 20, 10.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.second->updated_at > b.second->updated_at; });
  Json rows = Json::array();
  for (const auto& [id, row] : live) {
    Json r = {{"id", *id}, {"created_at", row->created_at}, {"updated_at", row->updated_at}};
    // Optional fields are left out at their defaults instead of written as 0, false or null, so
    // readers must treat a missing key as that default.
    if (row->version != 0) r["version"] = row->version;
    if (row->quarantined) r["quarantined"] = true;
    if (row->origin) r["origin"] = *row->origin;
    rows.push_back(std::move(r));
  }
  co_return Json{{"rows", std::move(rows)}, {"cap", kMemoryEntryLimit}};
}

asio::awaitable<Result<std::string, MemoryError>> memory_read(MemoryCommandContext& ctx, std::string id_hex) {
  auto begun = co_await begin_command(ctx, Access::Read);
  auto cmd = CO_TRY(std::move(begun));
  // `cmd` and `id_hex` live in this coroutine's frame, so the view passed on stays valid until the
  // inner read has finished.
  co_return co_await memory_read_body(cmd.store(), id_hex);
}

asio::awaitable<Result<std::string, MemoryError>> memory_write_as(MemoryCommandContext& ctx, MemoryWriteRequest req) {
  // Passing the request's own folder list overwrites whatever the caller put there with the
  // vault's current setting. The clock value below is replaced in the same way.
  auto begun = co_await begin_command(ctx, Access::Change, &req.excluded_folders);
  auto cmd = CO_TRY(std::move(begun));
  req.now = cmd.now;
  co_return co_await memory_write_body(cmd.store(), std::move(req), ctx.hooks.get());
}

// Writer, source conversation and source paths stay at the request's defaults; only the id and the
// text come from the caller.
asio::awaitable<Result<std::string, MemoryError>> memory_write(MemoryCommandContext& ctx,
                                                               std::optional<std::string> id_hex, std::string text) {
  MemoryWriteRequest req;
  req.memory_id = std::move(id_hex);
  req.text = std::move(text);
  co_return co_await memory_write_as(ctx, std::move(req));
}

// Marks the row, stores the catalog, queues a tombstone and removes the record file, in that
// order. If it stops after the catalog write, the entry is already gone from listings and at most
// its file remains.
asio::awaitable<Result<void, MemoryError>> memory_delete(MemoryCommandContext& ctx, std::string id_hex) {
  auto begun = co_await begin_command(ctx, Access::Change);
  auto cmd = CO_TRY(std::move(begun));
  const uint64_t now = cmd.now;
  VaultIo& io = cmd.target.io();
  const Path& root = cmd.target.vault.root;
  auto opened = co_await open_entries(cmd.store(), Access::Change);
  auto entries = CO_TRY(std::move(opened));
  const Keys& keys = entries.keys;
  MemoryCatalog& catalog = entries.catalog;
  auto it = catalog.find(id_hex);
  if (it == catalog.end()) co_return fail(E::EntryNotFound);
  // Deleting twice succeeds without a second write, so the version and the deletion time stay
  // those of the first delete.
  if (it->second.deleted_at) co_return Result<void, MemoryError>{};
  // The row is marked and not erased, so the deletion itself stays on record with its own time and
  // version.
  it->second.deleted_at = now;
  it->second.updated_at = now;
  it->second.version += 1;
  CO_TRY_VOID(co_await write_catalog(keys, catalog));
  if (auto id = parse_lower_hex_16(id_hex)) {
    auto queued = co_await person_ai::queue_tombstone(person_ai::kMemoryRecords, io, root, *id);
    // A tombstone that can't be queued is only logged; the delete goes on, since the catalog
    // already holds it.
    if (!queued) {
      nlohmann::json kind = queued.error();
      log_event(LogLevel::Warn, kTarget,
                {{"event", "memory_tombstone_not_queued"}, {"io_failure_kind", kind.get<std::string>()}});
    }
  }
  auto removed = co_await io.remove_file(memory_entry_path(root, id_hex));
  // A file that is already missing is the wanted end state, so NotFound does not count as a
  // failure.
  if (!removed && removed.error() != IoFailureKind::NotFound) co_return fail(E::Io, removed.error());
  signal_changed(ctx.hooks.get());
  co_return Result<void, MemoryError>{};
}

// Adds a whole set of seed entries or none of them to the catalog, on request in place of the
// earlier seeds. Candidates and capacity are checked before the first record is written.
asio::awaitable<Result<Json, MemoryError>> memory_seed_apply(MemoryCommandContext& ctx,
                                                             std::vector<std::string> candidates,
                                                             bool replace_existing) {
  auto begun = co_await begin_command(ctx, Access::Change);
  auto cmd = CO_TRY(std::move(begun));
  const uint64_t now = cmd.now;
  VaultIo& io = cmd.target.io();
  const Path& root = cmd.target.vault.root;
  // This comes after the vault checks, so a locked vault or switched-off AI is reported ahead of
  // an empty list.
  if (candidates.empty()) co_return fail(E::SeedEmpty);
  for (size_t i = 0; i < candidates.size(); ++i) {
    // An empty reason means that the candidate passed. The tests run in order, so a text that is
    // both too long and refused by the scan reports "textTooLong".
    std::string_view reason;
    if (prefs::trim_white_space(candidates[i]).empty()) reason = "empty";
    else if (scalar_count(candidates[i]) > kMemoryTextLimit) reason = "textTooLong";
    else if (!scan_memory_text(candidates[i])) reason = "scanRejected";
    if (reason.empty()) continue;
    MemoryError refused{E::SeedCandidateRefused};
    // The index is the zero-based position of the first refused candidate; later ones are not
    // examined.
    refused.index = i;
    refused.reason = reason;
    co_return std::unexpected(refused);
  }
  auto opened = co_await open_entries(cmd.store(), Access::Change);
  auto entries = CO_TRY(std::move(opened));
  const Keys& keys = entries.keys;
  MemoryCatalog& catalog = entries.catalog;
  size_t live = 0;
  std::vector<std::string> replaceable;
  for (const auto& [id, row] : catalog) {
    if (row.deleted_at) continue;
    ++live;
    // Only live rows get here, so seeds already deleted are neither replaced again nor counted as
    // replaced.
    if (row.origin && *row.origin == "seed") replaceable.push_back(id);
  }
  // Seeds about to be replaced free their places: 10 live rows with 4 seeds among them count as 6
  // against the limit.
  if (replace_existing) live -= replaceable.size();
  // A catalog may already hold more rows than the limit; the test keeps the unsigned subtraction
  // from wrapping to a huge number.
  const size_t remaining = live <= kMemoryEntryLimit ? kMemoryEntryLimit - live : 0;
  if (candidates.size() > remaining) {
    MemoryError capped{E::SeedCapExceeded};
    capped.remaining = remaining;
    capped.requested = candidates.size();
    co_return std::unexpected(capped);
  }
  std::vector<std::string> ids;
  // All new records are written before any row changes. A failure halfway leaves the stored
  // catalog and the old seeds as they were, and the records written so far stay unlisted.
  for (const auto& text : candidates) {
    auto minted = new_uuid_v7();
    if (!minted) co_return fail(E::RandomnessUnavailable);
    SecretBytes record = entry_record(std::nullopt, text);
    CO_TRY_VOID(co_await write_entry(keys, minted->bytes, record.view()));
    ids.push_back(id_to_hex(minted->bytes));
  }
  if (replace_existing)
    for (const auto& id : replaceable) {
      MemoryEntryRow& row = catalog.at(id);
      row.deleted_at = now;
      row.updated_at = now;
      // The version stops at its maximum instead of wrapping to 0, which memory_list would leave
      // out of the row.
      if (row.version != UINT64_MAX) row.version += 1;
    }
  for (const auto& id : ids) catalog[id] = MemoryEntryRow{now, std::nullopt, now, 1, false, std::string("seed")};
  // One catalog write retires the old seeds and lists the new ones together, so no stored catalog
  // shows only half of the exchange.
  CO_TRY_VOID(co_await write_catalog(keys, catalog));
  if (replace_existing)
    for (const auto& id : replaceable) {
      // Clean-up after the exchange already holds: failures of the tombstone queue and the file
      // removal are passed over, and the call still succeeds.
      auto parsed = parse_lower_hex_16(id);
      if (!parsed) continue;
      (void)co_await person_ai::queue_tombstone(person_ai::kMemoryRecords, io, root, *parsed);
      (void)co_await io.remove_file(memory_entry_path(root, id));
    }
  // Counted anew from the final catalog, so it covers the new seeds and leaves out the replaced
  // ones.
  const size_t live_count = static_cast<size_t>(
      std::count_if(catalog.begin(), catalog.end(), [](const auto& kv) { return !kv.second.deleted_at; }));
  signal_changed(ctx.hooks.get());
  // `replaced` is 0 when nothing was to be replaced, even if earlier seeds exist and stay live.
  co_return Json{{"ids", ids}, {"replaced", replace_existing ? replaceable.size() : 0}, {"live_count", live_count}};
}

// Directives live in one of two places: a vault that is not person-wrapped has its own sealed
// file, a person-wrapped one keeps them inside the person AI state. In both, having none yet gives
// an empty list and no error.
asio::awaitable<Result<std::vector<PersonalityDirective>, MemoryError>> personality_read(MemoryCommandContext& ctx) {
  auto found = co_await prologue(ctx);
  auto vault = CO_TRY(std::move(found));
  const Path& root = vault.root;
  if (!vault.person_wrapped) {
    auto derived = co_await memory_keys(ctx.io, root, vault.base_key);
    auto keys = CO_TRY(std::move(derived));
    auto bytes = co_await ctx.io.read(personality_path(root));
    if (!bytes) {
      // No file means that no directives were set; personality_write removes the file for an empty
      // list.
      if (bytes.error() == IoFailureKind::NotFound) co_return std::vector<PersonalityDirective>{};
      co_return fail(E::Io, bytes.error());
    }
    // Opening and decoding fail separately but answer alike: either way the stored list stays
    // unread and is not taken for an empty one.
    auto plain = decode_personality_blob(keys.x5(), keys.personality_key.span(), keys.vault_id(), *bytes);
    if (!plain) co_return fail(E::PersonalityUnreadable);
    auto list = decode_personality(plain->view());
    if (!list) co_return fail(E::PersonalityUnreadable);
    co_return std::move(*list);
  }
  auto profile_keys = ctx.state.person.profile_keys();
  // Without profile keys reading gives an empty list, whereas personality_write answers
  // SlotNotUnlocked, because it would have nothing to seal with.
  if (!profile_keys) co_return std::vector<PersonalityDirective>{};
  // The vault's id comes from its meta file and is needed to open the person state, so an
  // unreadable meta file ends the read.
  auto meta_bytes = co_await ctx.io.read(root / "vault.meta");
  if (!meta_bytes) co_return fail(E::Io, meta_bytes.error());
  auto meta = parse_vault_meta(*meta_bytes);
  if (!meta) co_return fail(E::PersonalityUnreadable);
  auto state = co_await person_ai::read_person_ai_state(ctx.io, root, profile_keys->id, std::move(profile_keys->key),
                                                        meta->vault_id.bytes);
  if (!state) co_return std::vector<PersonalityDirective>{};
  // The hex text is the directives in plain form, so the guard is set up before decoding and
  // covers each return below.
  WipedPersonality held{state->personality_hex};
  auto read = decode_personality_hex(state->personality_hex);
  // Decoding has three outcomes: invalid text is an error, a list is returned, and anything else
  // falls through to the empty list.
  if (std::holds_alternative<PersonalityInvalid>(read)) co_return fail(E::PersonalityUnreadable);
  if (auto* list = std::get_if<PersonalityView>(&read)) co_return std::move(*list);
  co_return std::vector<PersonalityDirective>{};
}

// Replaces the whole list, never a part of it. The storage follows the same split as
// personality_read, and each branch takes its own lock: the memory write lock for the vault's
// file, the person AI state lock for the shared state.
asio::awaitable<Result<void, MemoryError>> personality_write(MemoryCommandContext& ctx,
                                                             std::vector<PersonalityDirective> directives) {
  auto found = co_await prologue(ctx);
  auto vault = CO_TRY(std::move(found));
  const Path& root = vault.root;
  const WipedText encoded_list{encode_personality(directives)};
  const std::string& json = encoded_list.text;
  if (!vault.person_wrapped) {
    SemaphoreGuard held = co_await memory_write_lock().lock();
    CO_TRY_VOID(check_personality_directives(directives));
    auto derived = co_await memory_keys(ctx.io, root, vault.base_key);
    auto keys = CO_TRY(std::move(derived));
    // An empty list is stored as no file at all, and removing one that isn't there counts as
    // success.
    if (directives.empty()) {
      auto removed = co_await ctx.io.remove_file(personality_path(root));
      if (!removed && removed.error() != IoFailureKind::NotFound) co_return fail(E::Io, removed.error());
    } else {
      auto sealed = seal_personality_blob(keys.x5(), keys.personality_key.span(), keys.vault_id(), bytes_of(json));
      if (!sealed) co_return write_failure(person_ai::store_write_failure(sealed.error()));
      auto wrote = co_await ctx.io.write(personality_path(root), std::move(*sealed), WriteOptions::replace());
      if (!wrote) co_return fail(E::Io, wrote.error());
    }
    signal_changed(ctx.hooks.get());
    co_return Result<void, MemoryError>{};
  }
  CO_TRY_VOID(check_personality_directives(directives));
  // The directives are one field of a larger state, so the lock must span the read, the change and
  // the write. Otherwise a concurrent writer's other fields could be lost.
  SemaphoreGuard person = co_await person_ai::person_ai_state_lock().lock();
  // The keys are fetched after the wait for the lock, so a vault locked during the wait is noticed
  // here and not written with older keys.
  auto profile_keys = ctx.state.person.profile_keys();
  if (!profile_keys) co_return fail(E::SlotNotUnlocked);
  auto meta_bytes = co_await ctx.io.read(root / "vault.meta");
  if (!meta_bytes) co_return fail(E::Io, meta_bytes.error());
  auto meta = parse_vault_meta(*meta_bytes);
  if (!meta) co_return fail(E::InvalidVaultMeta);
  const std::array<uint8_t, 16> vault_id = meta->vault_id.bytes;
  // Only a missing profile starts afresh; one that does not read, open or
  // decode is kept as it is.
  person_ai::PersonAiState state;
  // Bound to the field and not to its present value, so it also covers the text that arrives with
  // the decoded state and the new one set further down.
  WipedPersonality held{state.personality_hex};
  auto stored = co_await person_ai::read_person_ai_file(ctx.io, root);
  if (stored) {
    auto plain = open_person_profile_blob(profile_keys->key.span(), profile_keys->id, vault_id, *stored);
    if (!plain) co_return fail(E::Io);
    auto decoded = person_ai::decode_person_ai_state(text_of(plain->view()));
    if (!decoded) co_return fail(E::Io);
    state = std::move(*decoded);
  } else if (stored.error() != IoFailureKind::NotFound) {
    co_return fail(E::Io, stored.error());
  }
  // The old text is overwritten before the reset or the assignment, since neither clears the
  // buffer it gives up.
  if (state.personality_hex) secure_wipe(state.personality_hex->data(), state.personality_hex->capacity());
  if (directives.empty()) state.personality_hex.reset();
  else state.personality_hex = hex_lower(bytes_of(json));
  SecretBytes encoded;
  {
    // The encoded state holds the directives as well, so the plain string lives only in this block
    // and is wiped once SecretBytes has its copy.
    std::string text = person_ai::encode_person_ai_state(state);
    encoded = SecretBytes(std::string_view(text));
    secure_wipe(text.data(), text.capacity());
  }
  auto sealed = seal_person_profile_blob(profile_keys->key.span(), profile_keys->id, vault_id, encoded.view());
  if (!sealed) co_return fail(E::Io);
  // The whole state is written back, including the fields that were only read above, and it
  // replaces the earlier file.
  auto wrote = co_await ctx.io.write(root / std::string(person_ai::kPersonAiFile), std::move(*sealed),
                                     WriteOptions::replace());
  if (!wrote) co_return fail(E::Io);
  signal_changed(ctx.hooks.get());
  co_return Result<void, MemoryError>{};
}

namespace {

using MemoryReply = Result<Json, Json>;

// Fetches a required text argument; callers wrap it in CO_TRY so that a bad argument ends the
// command with its error before any vault work.
auto text(const nlohmann::json& args, const char* key) {
  return required_arg(text_arg, args, key);
}

asio::awaitable<MemoryReply> list_command(MemoryCommandContext& ctx, const nlohmann::json&) {
  co_return reply(co_await memory_list(ctx));
}

asio::awaitable<MemoryReply> personality_read_command(MemoryCommandContext& ctx, const nlohmann::json&) {
  auto list = co_await personality_read(ctx);
  if (!list) co_return std::unexpected(memory_error_json(list.error()));
  co_return personality_json(*list);
}

asio::awaitable<MemoryReply> personality_write_command(MemoryCommandContext& ctx, const nlohmann::json& args) {
  auto list = directives_arg(args);
  // The arguments are checked before the vault is, so a malformed list is reported even when the
  // vault is locked.
  if (!list) co_return std::unexpected(invalid_arg("directives"));
  co_return reply(co_await personality_write(ctx, std::move(*list)));
}

asio::awaitable<MemoryReply> write_command(MemoryCommandContext& ctx, const nlohmann::json& args) {
  std::optional<std::string> id;
  // The id may be left out, and the write then makes a new entry; an id that is present but
  // unusable is refused instead of being taken for a new entry.
  if (!optional_text(args, "memoryIdHex", &id)) co_return std::unexpected(invalid_arg("memoryIdHex"));
  auto body = CO_TRY(text(args, "text"));
  co_return reply(co_await memory_write(ctx, std::move(id), std::move(body)));
}

asio::awaitable<MemoryReply> seed_apply_command(MemoryCommandContext& ctx, const nlohmann::json& args) {
  // Both arguments are required: leaving out "replaceExisting" is an error and does not silently
  // mean false.
  auto candidates = CO_TRY(required_arg(text_list_arg, args, "candidates"));
  auto replace = CO_TRY(required_arg(bool_arg, args, "replaceExisting"));
  co_return reply(co_await memory_seed_apply(ctx, std::move(candidates), replace));
}

asio::awaitable<MemoryReply> read_command(MemoryCommandContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(text(args, "memoryIdHex"));
  co_return reply(co_await memory_read(ctx, std::move(id)));
}

asio::awaitable<MemoryReply> delete_command(MemoryCommandContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(text(args, "memoryIdHex"));
  co_return reply(co_await memory_delete(ctx, std::move(id)));
}

// The plug-in's commands, each with its handler.
constexpr MemoryCommands::Entry kCommands[] = {
    {"memory_list", list_command},
    {"memory_read", read_command},
    {"memory_write", write_command},
    {"memory_delete", delete_command},
    {"memory_seed_apply", seed_apply_command},
    {"personality_read", personality_read_command},
    {"personality_write", personality_write_command},
};

// Another name: the memory id is read first, as for the two that take one.
MemoryReply unknown_command(std::string_view, const nlohmann::json& args) {
  // A call under an unknown name without "memoryIdHex" therefore gets the argument error; only
  // with a valid id does it get UnknownCommand.
  if (auto id = text(args, "memoryIdHex"); !id) return std::unexpected(std::move(id).error());
  return std::unexpected(Json{{"kind", "UnknownCommand"}});
}

}  // namespace

const MemoryCommands& memory_commands() {
  // The set is a static constant, so the returned reference stays valid for the whole program and
  // needs no set-up order.
  static constexpr MemoryCommands kSet{kCommands, unknown_command};
  return kSet;
}

}  // namespace zuvo::agent_memory
