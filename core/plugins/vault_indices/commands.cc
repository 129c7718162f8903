// The "vault-indices" plug-in's command table and its persist and hydrate.
#include "core/plugins/vault_indices/commands.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/command_table.h"
#include "core/log.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/vault_indices/calendar_range.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/vault_meta_identity.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"

namespace zuvo::vault_indices {
namespace {

// Answers the plug-in's commands over one shared index table and carries that table to and from a
// sealed file in the active vault. Most query handlers go through query or query_with, which check
// the slot, run a routine that yields JSON text and parse it into the reply. Persist seals a
// snapshot together with note nonces; hydrate opens it, drops deleted notes and compares the saved
// nonces with those of the note files to find stale entries. The vault's account ties both
// together: a table hydrated for one vault is refused when another is active.
constexpr std::string_view T = "zuvo_core::plugins::vault_indices::commands";
using J = nlohmann::ordered_json;

// The second member is max_days, which error_record writes out for CalendarWindowTooWide alone.
// The kinds built through this helper are others, so the zero does not reach an answer.
VaultIndicesError err(VaultIndicesErrorKind kind) { return VaultIndicesError{kind, 0}; }

// An argument error travels as a bare JSON string, while a VaultIndicesError becomes an object
// with "kind". A caller tells the two apart by that shape.
J argument_json(const ArgumentError& e) { return J(e.message); }

J command_error_json(const CommandError& e) {
  if (const auto* a = std::get_if<ArgumentError>(&e)) return argument_json(*a);
  return error_json(std::get<VaultIndicesError>(e));
}

// A required text argument: absent, null or not a string is refused.
Decoded<std::string> required_text(const nlohmann::json& args, const char* key) {
  // The contains test has to come before args[key]: on a const json object, operator[] with an
  // absent key is undefined behaviour, not a null.
  if (!args.is_object() || !args.contains(key) || args[key].is_null())
    return std::unexpected(ArgumentError{std::string("invalid args `") + key + "`: missing required key"});
  if (!args[key].is_string())
    return std::unexpected(ArgumentError{std::string("invalid args `") + key + "`: expected a string"});
  return args[key].get<std::string>();
}

// An optional text argument: absent or null is none.
Decoded<std::optional<std::string>> optional_text(const nlohmann::json& args, const char* key) {
  // Arguments that are not an object count as an absent key here, so a command whose only argument
  // is optional still runs when it is called with null.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::optional<std::string>{};
  if (!args[key].is_string())
    return std::unexpected(ArgumentError{std::string("invalid args `") + key + "`: expected a string"});
  return std::optional<std::string>(args[key].get<std::string>());
}

// The writers hand back text, and this turns it into the reply value. The ordered type keeps the
// keys in the sequence the writer chose.
J parsed(const std::string& text) { return J::parse(text); }

// Clearing the map alone would free the entries' memory with the note text still in it, so each
// entry is wiped before the map lets go of it.
void wipe_map(IndicesMap& map) {
  for (auto& [id, entry] : map) wipe_note_indices(entry);
  map.clear();
}

NonceMap nonce_map_of(const std::map<std::string, notes::NoteNonceState>& states) {
  NonceMap out;
  for (const auto& [id, nonce] : states) out.emplace(id, nonce);
  return out;
}

// Whether the note's file reads as marked deleted; an unreadable note is not.
bool note_marked_deleted(const Path& notes_dir, std::string_view note_id, const Key32& items_key,
                         const MetaVaultId& items_key_id) {
  // Each step that fails answers false: a bad id, a missing file, a text that does not decode. The
  // caller then keeps the entry, so a read error never costs a note its place in the index.
  auto id = notes::strict_parse_note_id(note_id);
  if (!id) return false;
  auto record = fs_sync::read_file(notes::note_path(notes_dir, *id));
  if (!record) return false;
  auto text = notes::decode_note_text(*record, *id, items_key.span(), items_key_id.bytes);
  if (!text) return false;
  return notes::note_deleted_at(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))
      .has_value();
}

// The stage tells apart refusals that reach the caller as the same kind: "notes_dir" and "seal"
// both answer PersistIo. The event carries these two labels and no path or note text.
void refused(std::string_view stage, std::string_view kind) {
  log_event(LogLevel::Warn, T, {{"message", "vault indices store step refused"}, {"stage", stage}, {"error_kind", kind}});
}

bool unlocked(const VaultIndicesContext& ctx) { return ctx.state.slots.focused_kind() == SlotKind::Unlocked; }

// One of the twelve query commands: argument, slot check, routine, answer.
template <typename F>
IndicesReply query(const VaultIndicesContext& ctx, F run) {
  // run is called after this check alone, so a routine never reads the table for a slot that is
  // not unlocked.
  if (!unlocked(ctx)) return std::unexpected(error_json(err(VaultIndicesErrorKind::SlotNotUnlocked)));
  return parsed(run());
}

// The argument is decoded before the slot is checked. With a locked slot, a call without its key
// gets the argument text and a complete call gets SlotNotUnlocked.
template <typename F>
IndicesReply query_with(const VaultIndicesContext& ctx, const nlohmann::json& args, const char* key, F run) {
  auto arg = required_text(args, key);
  if (!arg) return std::unexpected(argument_json(arg.error()));
  return query(ctx, [&] { return run(*arg); });
}

// Entries of notes marked deleted (a deletion pulled from another device
// keeps the file) leave the stored map: an entry flagged deleted, and a
// stale entry whose note now reads as deleted. Answers the ids dropped.
std::set<std::string> drop_deleted_entries(IndicesPayload& stored, const NonceMap& current, const Path& notes_dir,
                                           const Key32& items_key, const MetaVaultId& items_key_id) {
  // Ids are collected first and erased in a second pass, because erasing inside the loop over
  // stored.notes would invalidate the iterator the loop stands on.
  std::set<std::string> dropped;
  for (auto& [id, entry] : stored.notes) {
    // The stored value is put back behind its key as a frontmatter line, so the notes parser
    // decides what counts as a deletion mark. A value it does not accept leaves the entry in.
    bool deleted = entry.deleted && notes::frontmatter_deleted_at("deleted: " + *entry.deleted).has_value();
    if (!deleted) {
      const auto now = current.find(id);
      const auto then = stored.nonces.find(id);
      // Stale means the note has a file and the saved nonce is absent or different. Saved nonce A
      // with file nonce B is stale, A with A is not, and an entry without a file is not either.
      const bool stale = now != current.end() && (then == stored.nonces.end() || then->second != now->second);
      // Only stale entries cost a file read and a decode; an entry whose nonce still matches was
      // made from the text the file holds now.
      if (stale) deleted = note_marked_deleted(notes_dir, id, items_key, items_key_id);
    }
    if (deleted) dropped.insert(id);
  }
  for (const auto& id : dropped) {
    auto it = stored.notes.find(id);
    wipe_note_indices(it->second);
    stored.notes.erase(it);
    // The nonce goes with its entry, so the payload keeps no marker for a note it no longer
    // describes.
    stored.nonces.erase(id);
  }
  return dropped;
}

// The nonces of every note file, or PersistIo when one of them is there
// and does not read.
asio::awaitable<Result<NonceMap, VaultIndicesError>> current_note_nonces(VaultIo& io, const Path& notes_dir) {
  auto collected = co_await notes::collect_note_nonce_states_or_fail(io, notes_dir);
  // Logged here and not through refused, because the event also names the kind of I/O failure.
  if (!collected) {
    log_event(LogLevel::Warn, T,
              {{"message", "vault indices store step refused"}, {"stage", "collect_note_nonces"}, {"error_kind", "PersistIo"},
               {"io_failure_kind", io_failure_kind_name(collected.error())}});
    co_return std::unexpected(err(VaultIndicesErrorKind::PersistIo));
  }
  co_return nonce_map_of(*collected);
}

}  // namespace

J error_json(const VaultIndicesError& error) { return J::parse(error_record(error)); }

asio::awaitable<Result<void, VaultIndicesError>> vault_indices_persist(VaultIndicesContext& ctx) {
  using K = VaultIndicesErrorKind;
  // The permit before the slot guard: a re-key holds all permits while it
  // changes the slot's keys.
  QuiesceGuard permit = co_await quiesce_shared();
  // The slot guard is kept, not just taken for the lookup, so it is held across the awaits below
  // until Release resets it.
  auto store = ctx.state.slots.active_vault_in(ctx.provider, GuardHold::Keep);
  if (!store) {
    // Only a slot that is not unlocked gets its own kind. Any other failure to find the vault
    // folder is reported as PersistIo.
    if (store.error() == ActiveVaultError::NotUnlocked) co_return std::unexpected(err(K::SlotNotUnlocked));
    refused("resolve_vault_root", "PersistIo");
    co_return std::unexpected(err(K::PersistIo));
  }
  // The guard goes first, then the permit, on every path.
  struct Release {
    ActiveVault& s;
    QuiesceGuard& p;
    ~Release() {
      s.guard.reset();
      p.release();
    }
  } release{*store, permit};

  auto identity = co_await vault_meta_identity(ctx.io, store->folder / std::string(kVaultMetaFileName));
  if (!identity) {
    refused("vault_meta_identity", "InvalidVaultMeta");
    co_return std::unexpected(err(K::InvalidVaultMeta));
  }
  // Entries hydrated from another vault never go into this vault's file.
  if (auto owner = indices_vault(ctx.indices); owner && *owner != identity->account) {
    refused("vault_check", "PersistIo");
    co_return std::unexpected(err(K::PersistIo));
  }
  const Path notes_dir = store->folder / std::string(kNotesDirName);
  if (!co_await ctx.io.create_vault_dir(store->folder, notes_dir)) {
    refused("notes_dir", "PersistIo");
    co_return std::unexpected(err(K::PersistIo));
  }
  // A note that does not read would be saved without its nonce: nothing is
  // written then.
  auto collected = co_await current_note_nonces(ctx.io, notes_dir);
  if (!collected) co_return std::unexpected(collected.error());
  // The subkey depends on the vault's tier and key family as well as on the label. Hydrate must
  // derive it from the same three values, or the saved file will not open.
  Key32 subkey = singleton_subkey(store->tier, identity->v2_family, subkey_label::kVaultIndices);
  const NonceMap current = std::move(*collected);
  EntryNonces made_from;
  // The snapshot and the nonces its entries were made from come out of one call, so they describe
  // the same state of the table. The job then works on this copy and later changes to the table do
  // not reach it.
  IndicesMap snapshot = indices_snapshot(ctx.indices, &made_from);
  // The marker is built from the files' nonces and the entries' own nonces, because a note may
  // have been saved again since its entry was made. Hydrate relies on it to notice such an entry.
  NonceMap marker = indexed_note_nonces(current, snapshot, made_from);
  // Counted now because the snapshot is moved into the job below and the log line comes after
  // that.
  const std::size_t total = snapshot.size();

  // The job owns all it uses, as it runs away from this coroutine. It is mutable so that it can
  // wipe its own copy of the entries.
  auto job = [key = std::move(subkey), account = identity->account, marker = std::move(marker),
              entries = std::move(snapshot)]() mutable {
    auto sealed = encode_vault_indices_payload(key.span(), account, marker, entries);
    // The plain entries are wiped once sealed, whether or not the encoding succeeded.
    wipe_map(entries);
    return sealed;
  };
  auto joined = co_await run_blocking(std::move(job));
  // Two layers can fail: joined is empty when the blocking call itself failed, *joined when the
  // encoding did. Both must be tested before **joined is read below.
  if (!joined || !*joined) {
    refused("seal", "PersistIo");
    co_return std::unexpected(err(K::PersistIo));
  }
  auto written = co_await ctx.io.write(store->folder / std::string(kVaultIndicesFileName), std::move(**joined),
                                       WriteOptions::replace());
  if (!written) {
    log_event(LogLevel::Warn, T,
              {{"message", "vault indices store step refused"}, {"stage", "write"}, {"error_kind", "PersistIo"},
               {"io_failure_kind", io_failure_kind_name(written.error())}});
    co_return std::unexpected(err(K::PersistIo));
  }
  log_event(LogLevel::Info, T, {{"message", "vault_indices_persisted"}, {"entries", std::to_string(total)}});
  co_return Result<void, VaultIndicesError>{};
}

asio::awaitable<Result<std::vector<std::string>, VaultIndicesError>> vault_indices_hydrate(VaultIndicesContext& ctx) {
  using K = VaultIndicesErrorKind;
  auto store = ctx.state.slots.active_vault_in(ctx.provider);
  if (!store) {
    if (store.error() == ActiveVaultError::NotUnlocked) co_return std::unexpected(err(K::SlotNotUnlocked));
    refused("resolve_vault_root", "PersistIo");
    co_return std::unexpected(err(K::PersistIo));
  }
  auto identity = co_await vault_meta_identity(ctx.io, store->folder / std::string(kVaultMetaFileName));
  if (!identity) {
    refused("vault_meta_identity", "InvalidVaultMeta");
    co_return std::unexpected(err(K::InvalidVaultMeta));
  }
  const Path notes_dir = store->folder / std::string(kNotesDirName);
  if (!co_await ctx.io.create_vault_dir(store->folder, notes_dir)) {
    refused("notes_dir", "PersistIo");
    co_return std::unexpected(err(K::PersistIo));
  }
  // Notes that could not be seen are not gone: their saved entries stay.
  auto collected = co_await current_note_nonces(ctx.io, notes_dir);
  if (!collected) co_return std::unexpected(collected.error());
  Key32 subkey = singleton_subkey(store->tier, identity->v2_family, subkey_label::kVaultIndices);
  NonceMap current = std::move(*collected);
  auto copies = co_await ctx.io.candidates(store->folder / std::string(kVaultIndicesFileName));
  std::vector<Bytes> files;
  // A failure to list the copies is not an error: files stays empty, no payload loads, and the
  // table is rebuilt from an empty one.
  if (copies) files = std::move(*copies);

  // current and store are captured by reference, so neither may be moved from or changed until the
  // await on the job returns. Opening copies and decoding stale notes is blocking work, hence the
  // job.
  auto job = [key = std::move(subkey), account = identity->account, files = std::move(files), &current,
              dir = notes_dir, &vault = *store]() {
    std::optional<IndicesPayload> stored;
    // Copies are tried in the order given and the first that opens with this key and account wins.
    // If the first is damaged and the second loads, the second is used and a third is not looked
    // at.
    for (const auto& f : files) {
      stored = load_indices_payload(key.span(), account, f);
      if (stored) break;
    }
    std::set<std::string> dropped;
    if (stored) dropped = drop_deleted_entries(*stored, current, dir, vault.items_key, vault.meta_vault_id);
    return std::make_pair(std::move(stored), std::move(dropped));
  };
  auto joined = co_await run_blocking(std::move(job));
  IndicesPayload stored;
  std::set<std::string> dropped;
  // If the job failed or no copy loaded, stored stays empty and hydration still goes ahead, so an
  // unreadable index file does not make the command fail.
  if (joined && joined->first) {
    stored = std::move(*joined->first);
    dropped = std::move(joined->second);
  }
  // This counts the note files with a nonce, not the entries that were loaded.
  const std::size_t total = current.size();
  auto stale = hydrate_indices(ctx.indices, std::move(stored), current, identity->account);
  // A dropped note still has its file, and so a nonce in current, which could list it as stale. It
  // is taken out so that the caller is not asked to index a deleted note again.
  std::erase_if(stale, [&](const std::string& id) { return dropped.contains(id); });
  log_event(LogLevel::Info, T,
            {{"message", "vault_indices_hydrated"}, {"stale", std::to_string(stale.size())},
             {"total", std::to_string(total)}});
  co_return stale;
}

// Without an active vault the table is left as it is. If the vault's identity cannot be read, or
// the table has no owner, the comparison fails and the table is emptied: an unknown owner counts
// as another vault.
asio::awaitable<void> drop_indices_of_other_vault(VaultIndicesContext& ctx) {
  auto store = ctx.state.slots.active_vault_in(ctx.provider);
  if (!store) co_return;
  auto identity = co_await vault_meta_identity(ctx.io, store->folder / std::string(kVaultMetaFileName));
  if (identity && indices_vault(ctx.indices) == identity->account) co_return;
  clear_vault_indices(ctx.indices);
}

// The nonce the applied note's file carries now: the entry the interface
// hands over was made from the text it just saved or read. Nothing when the
// note has no readable file.
static asio::awaitable<std::optional<EntryNonce>> applied_note_nonce(VaultIndicesContext& ctx, const nlohmann::json& args) {
  // Failures here answer nothing instead of an error, because the apply that follows decodes
  // noteId itself and reports a missing or mistyped one.
  if (!args.is_object() || !args.contains("noteId") || !args["noteId"].is_string()) co_return std::nullopt;
  auto id = notes::strict_parse_note_id(args["noteId"].get<std::string>());
  if (!id) co_return std::nullopt;
  auto store = ctx.state.slots.active_vault_in(ctx.provider);
  if (!store) co_return std::nullopt;
  co_return co_await notes::read_note_nonce_state(ctx.io, store->folder / std::string(kNotesDirName), *id);
}

namespace {

asio::awaitable<IndicesReply> apply_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  // The nonce is awaited before vault_indices_apply is entered, so that routine changes the table
  // without suspending in between.
  auto r = vault_indices_apply(ix, unlocked(ctx), args, co_await applied_note_nonce(ctx, args));
  if (!r) co_return std::unexpected(command_error_json(r.error()));
  // A command with nothing to tell answers JSON null, so success is still a value.
  co_return J(nullptr);
}

asio::awaitable<IndicesReply> remove_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  // The argument decodes before the slot is looked at.
  auto note = required_text(args, "noteId");
  if (!note) co_return std::unexpected(argument_json(note.error()));
  auto r = vault_indices_remove(ix, unlocked(ctx), args);
  if (!r) co_return std::unexpected(command_error_json(r.error()));
  co_return J(nullptr);
}

asio::awaitable<IndicesReply> persist_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto r = co_await vault_indices_persist(ctx);
  if (!r) co_return std::unexpected(error_json(r.error()));
  co_return J(nullptr);
}

asio::awaitable<IndicesReply> hydrate_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto r = co_await vault_indices_hydrate(ctx);
  if (!r) co_return std::unexpected(error_json(r.error()));
  // The stale ids become an array of strings, empty when nothing needs indexing again.
  co_return J(*r);
}

asio::awaitable<IndicesReply> notes_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  co_return query(ctx, [&] { return write_note_summaries(list_note_summaries(ix)); });
}

asio::awaitable<IndicesReply> tag_tree_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  // As in query_with, a mistyped folder is refused before the slot is checked. An absent folder is
  // passed on as none.
  auto folder = optional_text(args, "folder");
  if (!folder) co_return std::unexpected(argument_json(folder.error()));
  co_return query(ctx, [&] { return write_tag_tree(build_tag_tree(ix, *folder)); });
}

asio::awaitable<IndicesReply> by_tag_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  // The tag is handed on as it came, with no folding here, so the caller must send it already
  // folded.
  co_return query_with(ctx, args, "foldedTag", [&](const std::string& t) { return write_texts(notes_by_tag(ix, t)); });
}

asio::awaitable<IndicesReply> property_keys_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  co_return query(ctx, [&] { return write_texts(list_property_keys(ix)); });
}

asio::awaitable<IndicesReply> property_values_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  co_return query_with(ctx, args, "key",
                       [&](const std::string& k) { return write_property_pairs(list_property_values(ix, k)); });
}

asio::awaitable<IndicesReply> all_edges_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  // The limit caps how many edges one answer may carry; the task, heading and block anchor
  // commands pass limits of their own.
  co_return query(ctx, [&] { return write_edge_pairs(list_all_edges(ix, kEdgeLimit)); });
}

asio::awaitable<IndicesReply> forward_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  co_return query_with(ctx, args, "noteId", [&](const std::string& n) { return write_edges(forward_edges(ix, n)); });
}

asio::awaitable<IndicesReply> backlink_candidates_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto& ix = ctx.indices;
  co_return query_with(ctx, args, "titleKey",
                       [&](const std::string& k) { return write_backlinks(backlink_candidates(ix, k)); });
}

asio::awaitable<IndicesReply> orphans_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  co_return query(ctx, [&] { return write_texts(orphan_notes(ix)); });
}

asio::awaitable<IndicesReply> tasks_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  co_return query(ctx, [&] { return write_tasks(list_tasks(ix, kTaskLimit)); });
}

asio::awaitable<IndicesReply> headings_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  co_return query(ctx, [&] { return write_headings(list_headings(ix, kHeadingLimit)); });
}

asio::awaitable<IndicesReply> block_anchors_command(VaultIndicesContext& ctx, const nlohmann::json&) {
  auto& ix = ctx.indices;
  co_return query(ctx, [&] { return write_block_anchors(list_block_anchors(ix, kBlockAnchorLimit)); });
}

asio::awaitable<IndicesReply> calendar_range_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  // The calendar routines check arguments and slot themselves, so they get the slot state as a
  // flag and do not go through query. Their error may be of either kind, which command_error_json
  // sorts out.
  auto r = vault_indices_calendar_range(ctx.indices, unlocked(ctx), args);
  if (!r) co_return std::unexpected(command_error_json(r.error()));
  co_return parsed(*r);
}

asio::awaitable<IndicesReply> calendar_series_command(VaultIndicesContext& ctx, const nlohmann::json& args) {
  auto r = vault_indices_calendar_series(ctx.indices, unlocked(ctx), args);
  if (!r) co_return std::unexpected(command_error_json(r.error()));
  co_return parsed(*r);
}

// The plug-in's commands, each with its handler.
constexpr IndicesCommands::Entry kCommands[] = {
    {"vault_indices_apply", apply_command},
    {"vault_indices_remove", remove_command},
    {"vault_indices_persist", persist_command},
    {"vault_indices_hydrate", hydrate_command},
    {"vault_indices_notes", notes_command},
    {"vault_indices_tag_tree", tag_tree_command},
    {"vault_indices_by_tag", by_tag_command},
    {"vault_indices_property_keys", property_keys_command},
    {"vault_indices_property_values", property_values_command},
    {"vault_indices_all_edges", all_edges_command},
    {"vault_indices_forward", forward_command},
    {"vault_indices_backlink_candidates", backlink_candidates_command},
    {"vault_indices_orphans", orphans_command},
    {"vault_indices_tasks", tasks_command},
    {"vault_indices_headings", headings_command},
    {"vault_indices_block_anchors", block_anchors_command},
    {"vault_indices_calendar_range", calendar_range_command},
    {"vault_indices_calendar_series", calendar_series_command},
};

// The answer for a name outside the table is a plain string, in the same form as an argument
// error.
IndicesReply unknown_command(std::string_view, const nlohmann::json&) { return std::unexpected(J("unknown command")); }

}  // namespace

const IndicesCommands& vault_indices_commands() {
  // The set is a static constant, so the returned reference stays valid for the life of the
  // program.
  static constexpr IndicesCommands kSet{kCommands, unknown_command};
  return kSet;
}

}  // namespace zuvo::vault_indices
