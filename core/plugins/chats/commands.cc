// The six chats commands and the attachment-reference scan.
#include "core/plugins/chats/commands.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/plugins/person_ai/ai_vault.h"
#include "core/plugins/person_ai/state.h"
#include "core/plugins/person_ai/store.h"
#include "core/plugins/person_ai/store_errors.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/vault_registry.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo::chats {
namespace {

using Json = nlohmann::ordered_json;
using E = ChatsErrorKind;
using person_ai::AiStoreVault;
using Target = person_ai::AiStoreTarget;

std::unexpected<ChatsError> fail(E kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(ChatsError{kind, io});
}

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Turns store failures into this plug-in's kinds. Call sites pass a second kind where the general
// mapping would not say which record failed, such as ConversationUnreadable for a blob.
constexpr person_ai::StoreErrors<ChatsError> kStoreErrors{
    E::SlotNotUnlocked, E::InvalidVaultMeta, E::Io, E::CatalogUnreadable, E::PayloadTooLarge, E::RandomnessUnavailable};

struct Opened {
  person_ai::RecordStore store;
  ChatsCatalog catalog;
};

// The store's keys, then its catalog: what every command reads first.
asio::awaitable<Result<Opened, ChatsError>> open_store(VaultIo& io, const Path& root, const std::optional<Key32>& base) {
  // The store comes first because the catalog is loaded through it. Failure of either ends the
  // command before any handler logic runs.
  auto store = co_await person_ai::open_record_store(io, root, base, person_ai::kChatsRecords);
  if (!store) co_return std::unexpected(kStoreErrors(store.error()));
  auto catalog = co_await load_chats_store(*store);
  if (!catalog) co_return std::unexpected(kStoreErrors(catalog.error()));
  co_return Opened{std::move(*store), std::move(*catalog)};
}

// Change is for commands that write: it takes the clock and the chats store lock, and asks for the
// storage to be opened for a change. Read does none of these, so its `now` stays 0.
enum class Access : uint8_t { Read, Change };

// What a command works on, taken in this order: the vault (folder and base
// key, one lookup), the clock for a change, the vault's storage (a change to
// a member copy holds the person AI state lock), the chats store lock for a
// change, then the store's keys and catalog. Members are released in the
// reverse order.
struct Command {
  Target target;
  std::optional<SemaphoreGuard> held;
  person_ai::RecordStore store;
  ChatsCatalog catalog;
  uint64_t now = 0;
  VaultIo& io() const { return target.io(); }
  const Path& root() const { return target.vault.root; }
};

// Every command's preamble; a given `payload` must be a turn payload (checked
// once the lock is held, before the store opens).
asio::awaitable<Result<Command, ChatsError>> begin_command(ChatsContext& ctx, Access access,
                                                           const std::string* payload = nullptr) {
  auto vault = person_ai::ai_store_vault(ctx.state, ctx.paths);
  if (!vault) co_return fail(E::Io, vault.error());
  const bool change = access == Access::Change;
  // Taken before any waiting on locks, so the time stamped on a row is when the command started,
  // not when its turn to write came.
  const uint64_t now = change ? ctx.paths.now_unix_ms() : 0;
  auto target = co_await person_ai::open_ai_store(ctx.io, ctx.state, std::move(*vault), change);
  // Every failure to open the storage answers CatalogUnreadable; the cause is not passed on.
  if (!target) co_return fail(E::CatalogUnreadable);
  std::optional<SemaphoreGuard> held;
  if (change) held = co_await chats_store_lock().lock();
  // A bad payload is reported ahead of any problem with the store's keys or catalog, and nothing
  // has been written by then.
  if (payload && !check_turn_payload(*payload)) co_return fail(E::InvalidTurnPayload);
  // For a change this load must come after the lock. A catalog read earlier could miss a row
  // written by the previous holder, and writing it back would lose that row.
  auto loaded = co_await open_store(target->io(), target->vault.root, target->vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  // The guard moves into the Command, so the lock lasts as long as the caller's `cmd`, through its
  // final write. On the early returns above, the local guard releases it.
  co_return Command{std::move(*target), std::move(held), std::move(opened.store), std::move(opened.catalog), now};
}

// A catalog without rows is removed, never stored empty; one that does not
// seal answers CatalogUnreadable.
asio::awaitable<Result<void, ChatsError>> write_chats_catalog(const person_ai::RecordStore& store,
                                                              const ChatsCatalog& catalog) {
  auto written = co_await store.write_catalog(catalog, serialize_chats_catalog);
  if (!written) co_return std::unexpected(kStoreErrors(written.error(), E::CatalogUnreadable));
  co_return Result<void, ChatsError>{};
}

// A conversation that does not seal answers InvalidTurnPayload.
asio::awaitable<Result<void, ChatsError>> write_conversation_blob(const person_ai::RecordStore& store,
                                                                  const ConversationId& id, std::string_view payload) {
  auto written = co_await store.write_record(id, bytes_of(payload));
  if (!written) co_return std::unexpected(kStoreErrors(written.error(), E::InvalidTurnPayload));
  co_return Result<void, ChatsError>{};
}

void signal_changed(ChatsContext& ctx) {
  if (ctx.hooks) ctx.hooks->bump_change_counter();
}

std::string lossy_text(ByteView bytes) {
  return lossy_utf8_per_byte(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The opened blob of a live row: Io for a file that does not read,
// ConversationUnreadable for a key that is no id or a blob that does not open.
asio::awaitable<Result<SecretBytes, ChatsError>> read_conversation_plaintext(const person_ai::RecordStore& store,
                                                                             std::string_view id_hex) {
  auto plain = co_await store.read_record(id_hex);
  if (!plain) co_return std::unexpected(kStoreErrors(plain.error(), E::ConversationUnreadable));
  co_return std::move(*plain);
}

// Optional fields are left out of the row rather than sent as null. The JSON type keeps insertion
// order, so the order of these statements is the order of keys in the reply.
void put_row(Json& row, const ConversationEntry& e) {
  row["created_at"] = e.created_at;
  if (e.folder) row["folder"] = *e.folder;
  if (e.note_id) row["note_id"] = *e.note_id;
  row["title"] = e.title;
  row["updated_at"] = e.updated_at;
  // Version 0 is omitted; rows made by chats_create start at 1 and so show it.
  if (e.version != 0) row["version"] = e.version;
}

template <typename T>
Result<Json, Json> reply(Result<T, ChatsError> r) {
  if (!r) return std::unexpected(chats_error_json(r.error()));
  // The branch must be settled at compile time, since a void result has no value to move into
  // Json. Success without a value is sent as null.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

}  // namespace

// Creates a conversation with a given or a fresh id and answers the id. The blob is written before
// the catalog row, so a stored row does not point at a blob that was never written.
asio::awaitable<Result<std::string, ChatsError>> chats_create(ChatsContext& ctx, std::string payload,
                                                              std::optional<std::string> requested_id,
                                                              std::optional<std::string> note_id,
                                                              std::optional<std::string> folder) {
  auto begun = co_await begin_command(ctx, Access::Change, &payload);
  auto cmd = CO_TRY(std::move(begun));
  ConversationId id{};
  std::string id_hex;
  if (requested_id) {
    auto parsed = parse_lower_hex_16(*requested_id);
    // A requested id that is not 16 bytes of lower-case hex answers ConversationNotFound, the same
    // kind as an unknown id in the other commands.
    if (!parsed) co_return fail(E::ConversationNotFound);
    // An id already in the catalog is answered as it is, with no write and no change signal, so a
    // repeated create does not overwrite the conversation. The lookup does not look at deleted_at,
    // so a deleted row counts as present too.
    if (cmd.catalog.count(*requested_id)) co_return std::move(*requested_id);
    id = *parsed;
    id_hex = std::move(*requested_id);
  } else {
    auto fresh = new_uuid_v7();
    if (!fresh) co_return fail(E::RandomnessUnavailable);
    id = fresh->bytes;
    id_hex = id_to_hex(id);
  }
  CO_TRY_VOID(co_await write_conversation_blob(cmd.store, id, payload));
  // Both creation and update times are `now`, and there is no deletion time. The title is derived
  // from the first payload; later appends do not derive it again.
  cmd.catalog[id_hex] = ConversationEntry{derive_conversation_title(payload), std::move(folder), std::move(note_id),
                                          1, cmd.now, std::nullopt, cmd.now};
  auto written = co_await write_chats_catalog(cmd.store, cmd.catalog);
  // Without a row the new blob could not be found through the catalog, so it is removed. The
  // outcome of the removal is ignored, and the caller gets the catalog error that caused it.
  if (!written) {
    (void)co_await cmd.io().remove_file(chat_blob_path(cmd.root(), id_hex));
    co_return std::unexpected(written.error());
  }
  signal_changed(ctx);
  co_return id_hex;
}

asio::awaitable<Result<void, ChatsError>> chats_append_turn(ChatsContext& ctx, std::string id_hex,
                                                            std::string payload) {
  auto begun = co_await begin_command(ctx, Access::Change, &payload);
  auto cmd = CO_TRY(std::move(begun));
  if (!find_live_entry(cmd.catalog, id_hex)) co_return fail(E::ConversationNotFound);
  // The catalog key is text and need not be a valid id, so it is parsed even though a row was
  // found; the blob write needs the 16 bytes.
  auto id = parse_lower_hex_16(id_hex);
  if (!id) co_return fail(E::ConversationNotFound);
  // The payload goes in as the whole record. Nothing here reads the stored turns or merges them,
  // so the caller passes everything the conversation is to hold.
  CO_TRY_VOID(co_await write_conversation_blob(cmd.store, *id, payload));
  ConversationEntry& row = cmd.catalog.at(id_hex);
  row.updated_at = cmd.now;
  // Each change of a row adds one: created at 1, appended to once and renamed once, it stands at
  // 3.
  row.version += 1;
  // A failed catalog write leaves the new blob with the old row.
  CO_TRY_VOID(co_await write_chats_catalog(cmd.store, cmd.catalog));
  signal_changed(ctx);
  co_return Result<void, ChatsError>{};
}

asio::awaitable<Result<void, ChatsError>> chats_rename(ChatsContext& ctx, std::string id_hex, std::string title) {
  auto begun = co_await begin_command(ctx, Access::Change);
  auto cmd = CO_TRY(std::move(begun));
  if (!find_live_entry(cmd.catalog, id_hex)) co_return fail(E::ConversationNotFound);
  ConversationEntry& row = cmd.catalog.at(id_hex);
  // The title is stored as given, without trimming or a length check. Only the catalog is written;
  // the conversation blob stays as it was.
  row.title = std::move(title);
  row.updated_at = cmd.now;
  row.version += 1;
  CO_TRY_VOID(co_await write_chats_catalog(cmd.store, cmd.catalog));
  signal_changed(ctx);
  co_return Result<void, ChatsError>{};
}

asio::awaitable<Result<Json, ChatsError>> chats_list(ChatsContext& ctx) {
  auto begun = co_await begin_command(ctx, Access::Read);
  auto cmd = CO_TRY(std::move(begun));
  // Holds pointers into cmd.catalog to avoid copying rows. They stay valid because the catalog is
  // not changed before the reply is built.
  std::vector<std::pair<const std::string*, const ConversationEntry*>> live;
  for (const auto& [id, e] : cmd.catalog)
    if (!e.deleted_at) live.emplace_back(&id, &e);
  // Newest first. Rows with equal times keep their catalog order, so the list does not shuffle
  // between calls: times 5, 9, 9 come out as 9, 9, 5 with the two nines in catalog order.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.second->updated_at > b.second->updated_at; });
  Json rows = Json::array();
  for (const auto& [id, e] : live) {
    Json row = {{"id", *id}};
    put_row(row, *e);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

asio::awaitable<Result<std::string, ChatsError>> chats_read(ChatsContext& ctx, std::string id_hex) {
  auto begun = co_await begin_command(ctx, Access::Read);
  auto cmd = CO_TRY(std::move(begun));
  if (!find_live_entry(cmd.catalog, id_hex)) co_return fail(E::ConversationNotFound);
  auto fetched = co_await read_conversation_plaintext(cmd.store, id_hex);
  auto plain = CO_TRY(std::move(fetched));
  // Bytes that are not valid UTF-8 are replaced rather than failing the read, so the reply can
  // always be carried as text.
  co_return lossy_text(plain.view());
}

// Deletion keeps the row and marks it with deleted_at. The marked catalog is stored first, then
// the tombstone is queued, then the blob is removed; a failed catalog write therefore leaves the
// conversation whole.
asio::awaitable<Result<void, ChatsError>> chats_delete(ChatsContext& ctx, std::string id_hex) {
  auto begun = co_await begin_command(ctx, Access::Change);
  auto cmd = CO_TRY(std::move(begun));
  auto it = cmd.catalog.find(id_hex);
  if (it == cmd.catalog.end()) co_return fail(E::ConversationNotFound);
  // Deleting twice succeeds without touching the row, so the first deletion time and version
  // stand.
  if (it->second.deleted_at) co_return Result<void, ChatsError>{};
  it->second.deleted_at = cmd.now;
  it->second.updated_at = cmd.now;
  it->second.version += 1;
  CO_TRY_VOID(co_await write_chats_catalog(cmd.store, cmd.catalog));
  // Queueing is best effort: its result is dropped, and a key that is not a valid id is not queued
  // at all.
  if (auto id = parse_lower_hex_16(id_hex))
    (void)co_await person_ai::queue_tombstone(person_ai::kChatsRecords, cmd.io(), cmd.root(), *id);
  auto removed = co_await cmd.io().remove_file(chat_blob_path(cmd.root(), id_hex));
  // A blob that is already gone is as good as removed. Any other failure is reported, though the
  // row is by then stored as deleted.
  if (!removed && removed.error() != IoFailureKind::NotFound) co_return fail(E::Io, removed.error());
  signal_changed(ctx);
  co_return Result<void, ChatsError>{};
}

// Collects runs of exactly 64 lower-case hex digits, the written form of a 32-byte id. A run of 63
// or 65 adds nothing, and an upper-case letter ends a run like any other character.
void collect_hex64_runs(std::string_view text, std::set<std::string>& out) {
  size_t run = 0;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Goes one step past the end so that a run reaching the last character is closed too. For a text
  // of exactly 64 digits, i is 64 there and the substring starts at 0.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && hex(text[i])) {
      ++run;
      continue;
    }
    if (run == 64) out.emplace(text.substr(i - 64, 64));
    run = 0;
  }
}

asio::awaitable<Result<std::set<std::string>, ChatsError>> collect_chat_attachment_refs(
    VaultIo& io, Path root, const std::optional<Key32>& base_key) {
  auto loaded = co_await open_store(io, root, base_key);
  auto opened = CO_TRY(std::move(loaded));
  std::set<std::string> refs;
  for (const auto& [id_hex, e] : opened.catalog) {
    // Deleted conversations no longer hold on to their attachments, and their blobs may already be
    // gone, so reading them would fail the scan.
    if (e.deleted_at) continue;
    auto fetched = co_await read_conversation_plaintext(opened.store, id_hex);
    // One live conversation that does not read fails the whole scan. A partial set would make an
    // attachment that is still referenced look unused.
    auto plain = CO_TRY(std::move(fetched));
    // Bytes that are not UTF-8 end a run as U+FFFD would.
    collect_hex64_runs(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), refs);
  }
  co_return refs;
}

asio::awaitable<Result<std::set<std::string>, ChatsError>> scan_chats_for_attachment_refs(
    VaultIo& io, Path root, const VaultRuntimeState& state) {
  AiStoreVault vault = person_ai::ai_store_base(state);
  // Without person wrapping the chats are read through the caller's storage. Otherwise the person
  // AI state is loaded and serves as the storage for the scan; it stays in this frame until the
  // awaited scan ends.
  if (!vault.person_wrapped) co_return co_await collect_chat_attachment_refs(io, std::move(root), vault.base_key);
  auto profile = co_await person_ai::load_person_ai_state(io, root, state);
  if (!profile) co_return fail(E::CatalogUnreadable);
  co_return co_await collect_chat_attachment_refs(*profile, std::move(root), vault.base_key);
}

namespace {

using ChatsReply = Result<Json, Json>;

auto text(const nlohmann::json& args, const char* key) {
  return required_arg(text_arg, args, key);
}

asio::awaitable<ChatsReply> list_command(ChatsContext& ctx, const nlohmann::json&) {
  co_return reply(co_await chats_list(ctx));
}

asio::awaitable<ChatsReply> create_command(ChatsContext& ctx, const nlohmann::json& args) {
  // Arguments are checked in this order and the first bad one answers, before the vault is looked
  // up or any lock is taken.
  auto payload = CO_TRY(text(args, "firstTurnPayload"));
  std::optional<std::string> requested, note, folder;
  if (!optional_text(args, "requestedIdHex", &requested)) co_return std::unexpected(invalid_arg("requestedIdHex"));
  if (!optional_text(args, "noteId", &note)) co_return std::unexpected(invalid_arg("noteId"));
  if (!optional_text(args, "folder", &folder)) co_return std::unexpected(invalid_arg("folder"));
  co_return reply(co_await chats_create(ctx, std::move(payload), std::move(requested), std::move(note),
                                        std::move(folder)));
}

asio::awaitable<ChatsReply> read_command(ChatsContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(text(args, "conversationIdHex"));
  co_return reply(co_await chats_read(ctx, std::move(id)));
}

asio::awaitable<ChatsReply> delete_command(ChatsContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(text(args, "conversationIdHex"));
  co_return reply(co_await chats_delete(ctx, std::move(id)));
}

asio::awaitable<ChatsReply> rename_command(ChatsContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(text(args, "conversationIdHex"));
  auto title = CO_TRY(text(args, "newTitle"));
  co_return reply(co_await chats_rename(ctx, std::move(id), std::move(title)));
}

asio::awaitable<ChatsReply> append_turn_command(ChatsContext& ctx, const nlohmann::json& args) {
  // The id is checked before the payload, so a call lacking both is told about the id.
  auto id = CO_TRY(text(args, "conversationIdHex"));
  auto payload = CO_TRY(text(args, "turnsPayload"));
  co_return reply(co_await chats_append_turn(ctx, std::move(id), std::move(payload)));
}

// The plug-in's commands, each with its handler.
constexpr ChatsCommands::Entry kCommands[] = {
    {"chats_create", create_command},       {"chats_list", list_command},     {"chats_read", read_command},
    {"chats_rename", rename_command},       {"chats_delete", delete_command}, {"chats_append_turn", append_turn_command},
};

// Another name: the conversation id is read first, as for the four that take one.
ChatsReply unknown_command(std::string_view, const nlohmann::json& args) {
  // An unknown name without a usable conversation id gets the argument error; only with one does
  // it answer UnknownCommand.
  if (auto id = text(args, "conversationIdHex"); !id) return std::unexpected(std::move(id).error());
  return std::unexpected(Json{{"kind", "UnknownCommand"}});
}

}  // namespace

const ChatsCommands& chats_commands() {
  // Built at compile time and shared, so each call returns a reference to the same table and
  // callers may keep it.
  static constexpr ChatsCommands kSet{kCommands, unknown_command};
  return kSet;
}

}  // namespace zuvo::chats
