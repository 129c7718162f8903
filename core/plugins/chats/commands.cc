// The six chats commands and the attachment-reference scan.
#include "core/plugins/chats/commands.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/plugins/person_ai/ai_vault.h"
#include "core/plugins/person_ai/state.h"
#include "core/plugins/person_ai/store.h"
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


asio::awaitable<Result<Target, ChatsError>> open_target(ChatsContext& ctx, AiStoreVault vault, bool changing) {
  auto target = co_await person_ai::open_ai_store(ctx.io, ctx.state, std::move(vault), changing);
  if (!target) co_return fail(E::CatalogUnreadable);
  co_return std::move(*target);
}

Result<AiStoreVault, ChatsError> lookup(ChatsContext& ctx) {
  auto vault = person_ai::ai_store_vault(ctx.state, ctx.paths);
  if (!vault) return fail(E::Io, vault.error());
  return std::move(*vault);
}

struct Opened {
  person_ai::RecordStore store;
  ChatsCatalog catalog;
};

// The store's keys, then its catalog: what every command reads first.
asio::awaitable<Result<Opened, ChatsError>> open_store(VaultIo& io, const Path& root, const std::optional<Key32>& base) {
  auto store = co_await person_ai::open_record_store(io, root, base, person_ai::kChatsRecords);
  if (!store) {
    switch (store.error().kind) {
      case person_ai::AiKeysErrorKind::SlotNotUnlocked: co_return fail(E::SlotNotUnlocked);
      case person_ai::AiKeysErrorKind::InvalidVaultMeta: co_return fail(E::InvalidVaultMeta);
      case person_ai::AiKeysErrorKind::Io: co_return fail(E::Io, store.error().io);
    }
  }
  auto catalog = co_await load_chats_store(*store);
  if (!catalog) {
    if (catalog.error().kind == CatalogLoadError::Io) co_return fail(E::Io, catalog.error().io);
    co_return fail(E::CatalogUnreadable);
  }
  co_return Opened{std::move(*store), std::move(*catalog)};
}

// A record that does not seal for another reason than its size or the
// random source: the catalog answers CatalogUnreadable, a conversation
// InvalidTurnPayload.
std::unexpected<ChatsError> write_failure(const person_ai::StoreWriteFailure& f, E sealing) {
  switch (f.kind) {
    case person_ai::StoreWriteError::PayloadTooLarge: return fail(E::PayloadTooLarge);
    case person_ai::StoreWriteError::RandomnessUnavailable: return fail(E::RandomnessUnavailable);
    case person_ai::StoreWriteError::SealFailed: return fail(sealing);
    case person_ai::StoreWriteError::Io: break;
  }
  return fail(E::Io, f.io);
}

// A catalog without rows is removed, never stored empty.
asio::awaitable<Result<void, ChatsError>> write_chats_catalog(const person_ai::RecordStore& store,
                                                              const ChatsCatalog& catalog) {
  auto written = co_await store.write_catalog(catalog, serialize_chats_catalog);
  if (!written) co_return write_failure(written.error(), E::CatalogUnreadable);
  co_return Result<void, ChatsError>{};
}

asio::awaitable<Result<void, ChatsError>> write_conversation_blob(const person_ai::RecordStore& store,
                                                                  const ConversationId& id, std::string_view payload) {
  auto written = co_await store.write_record(id, bytes_of(payload));
  if (!written) co_return write_failure(written.error(), E::InvalidTurnPayload);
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
  if (!plain) {
    if (plain.error().kind == person_ai::RecordReadError::Io) co_return fail(E::Io, plain.error().io);
    co_return fail(E::ConversationUnreadable);
  }
  co_return std::move(*plain);
}

void put_row(Json& row, const ConversationEntry& e) {
  row["created_at"] = e.created_at;
  if (e.folder) row["folder"] = *e.folder;
  if (e.note_id) row["note_id"] = *e.note_id;
  row["title"] = e.title;
  row["updated_at"] = e.updated_at;
  if (e.version != 0) row["version"] = e.version;
}

template <typename T>
Result<Json, Json> reply(Result<T, ChatsError> r) {
  if (!r) return std::unexpected(chats_error_json(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

}  // namespace

// The plug-in's commands.
constexpr std::string_view kCommandNames[] = {
    "chats_create", "chats_list", "chats_read", "chats_rename", "chats_delete", "chats_append_turn",
};

bool chats_handles(std::string_view c) { return table_has(kCommandNames, c); }

std::vector<std::string_view> chats_command_names() { return command_names(kCommandNames); }

asio::awaitable<Result<std::string, ChatsError>> chats_create(ChatsContext& ctx, std::string payload,
                                                              std::optional<std::string> requested_id,
                                                              std::optional<std::string> note_id,
                                                              std::optional<std::string> folder) {
  auto vault = CO_TRY(lookup(ctx));
  const uint64_t now = ctx.paths.now_unix_ms();
  auto resolved = co_await open_target(ctx, std::move(vault), true);
  auto target = CO_TRY(std::move(resolved));
  SemaphoreGuard held = co_await chats_store_lock().lock();
  if (!check_turn_payload(payload)) co_return fail(E::InvalidTurnPayload);
  VaultIo& io = target.io();
  const Path& root = target.vault.root;
  auto loaded = co_await open_store(io, root, target.vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  const person_ai::RecordStore& store = opened.store;
  ChatsCatalog* catalog = &opened.catalog;
  ConversationId id{};
  std::string id_hex;
  if (requested_id) {
    auto parsed = parse_lower_hex_16(*requested_id);
    if (!parsed) co_return fail(E::ConversationNotFound);
    if (catalog->count(*requested_id)) co_return std::move(*requested_id);
    id = *parsed;
    id_hex = std::move(*requested_id);
  } else {
    auto fresh = new_uuid_v7();
    if (!fresh) co_return fail(E::RandomnessUnavailable);
    id = fresh->bytes;
    id_hex = id_to_hex(id);
  }
  CO_TRY_VOID(co_await write_conversation_blob(store, id, payload));
  (*catalog)[id_hex] = ConversationEntry{derive_conversation_title(payload), std::move(folder), std::move(note_id),
                                         1, now, std::nullopt, now};
  auto written = co_await write_chats_catalog(store, *catalog);
  if (!written) {
    (void)co_await io.remove_file(chat_blob_path(root, id_hex));
    co_return std::unexpected(written.error());
  }
  signal_changed(ctx);
  co_return id_hex;
}

asio::awaitable<Result<void, ChatsError>> chats_append_turn(ChatsContext& ctx, std::string id_hex,
                                                            std::string payload) {
  auto vault = CO_TRY(lookup(ctx));
  const uint64_t now = ctx.paths.now_unix_ms();
  auto resolved = co_await open_target(ctx, std::move(vault), true);
  auto target = CO_TRY(std::move(resolved));
  SemaphoreGuard held = co_await chats_store_lock().lock();
  if (!check_turn_payload(payload)) co_return fail(E::InvalidTurnPayload);
  VaultIo& io = target.io();
  const Path& root = target.vault.root;
  auto loaded = co_await open_store(io, root, target.vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  const person_ai::RecordStore& store = opened.store;
  ChatsCatalog* catalog = &opened.catalog;
  if (!find_live_entry(*catalog, id_hex)) co_return fail(E::ConversationNotFound);
  auto id = parse_lower_hex_16(id_hex);
  if (!id) co_return fail(E::ConversationNotFound);
  CO_TRY_VOID(co_await write_conversation_blob(store, *id, payload));
  ConversationEntry& row = catalog->at(id_hex);
  row.updated_at = now;
  row.version += 1;
  // A failed catalog write leaves the new blob with the old row.
  CO_TRY_VOID(co_await write_chats_catalog(store, *catalog));
  signal_changed(ctx);
  co_return Result<void, ChatsError>{};
}

asio::awaitable<Result<void, ChatsError>> chats_rename(ChatsContext& ctx, std::string id_hex, std::string title) {
  auto vault = CO_TRY(lookup(ctx));
  const uint64_t now = ctx.paths.now_unix_ms();
  auto resolved = co_await open_target(ctx, std::move(vault), true);
  auto target = CO_TRY(std::move(resolved));
  SemaphoreGuard held = co_await chats_store_lock().lock();
  VaultIo& io = target.io();
  const Path& root = target.vault.root;
  auto loaded = co_await open_store(io, root, target.vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  const person_ai::RecordStore& store = opened.store;
  ChatsCatalog* catalog = &opened.catalog;
  if (!find_live_entry(*catalog, id_hex)) co_return fail(E::ConversationNotFound);
  ConversationEntry& row = catalog->at(id_hex);
  row.title = std::move(title);
  row.updated_at = now;
  row.version += 1;
  CO_TRY_VOID(co_await write_chats_catalog(store, *catalog));
  signal_changed(ctx);
  co_return Result<void, ChatsError>{};
}

asio::awaitable<Result<Json, ChatsError>> chats_list(ChatsContext& ctx) {
  auto vault = CO_TRY(lookup(ctx));
  auto resolved = co_await open_target(ctx, std::move(vault), false);
  auto target = CO_TRY(std::move(resolved));
  VaultIo& io = target.io();
  auto loaded = co_await open_store(io, target.vault.root, target.vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  const ChatsCatalog* catalog = &opened.catalog;
  std::vector<std::pair<const std::string*, const ConversationEntry*>> live;
  for (const auto& [id, e] : *catalog)
    if (!e.deleted_at) live.emplace_back(&id, &e);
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
  auto vault = CO_TRY(lookup(ctx));
  auto resolved = co_await open_target(ctx, std::move(vault), false);
  auto target = CO_TRY(std::move(resolved));
  VaultIo& io = target.io();
  const Path& root = target.vault.root;
  auto loaded = co_await open_store(io, root, target.vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  const person_ai::RecordStore& store = opened.store;
  ChatsCatalog* catalog = &opened.catalog;
  if (!find_live_entry(*catalog, id_hex)) co_return fail(E::ConversationNotFound);
  auto fetched = co_await read_conversation_plaintext(store, id_hex);
  auto plain = CO_TRY(std::move(fetched));
  co_return lossy_text(plain.view());
}

asio::awaitable<Result<void, ChatsError>> chats_delete(ChatsContext& ctx, std::string id_hex) {
  auto vault = CO_TRY(lookup(ctx));
  const uint64_t now = ctx.paths.now_unix_ms();
  auto resolved = co_await open_target(ctx, std::move(vault), true);
  auto target = CO_TRY(std::move(resolved));
  SemaphoreGuard held = co_await chats_store_lock().lock();
  VaultIo& io = target.io();
  const Path& root = target.vault.root;
  auto loaded = co_await open_store(io, root, target.vault.base_key);
  auto opened = CO_TRY(std::move(loaded));
  const person_ai::RecordStore& store = opened.store;
  ChatsCatalog* catalog = &opened.catalog;
  auto it = catalog->find(id_hex);
  if (it == catalog->end()) co_return fail(E::ConversationNotFound);
  if (it->second.deleted_at) co_return Result<void, ChatsError>{};
  it->second.deleted_at = now;
  it->second.updated_at = now;
  it->second.version += 1;
  CO_TRY_VOID(co_await write_chats_catalog(store, *catalog));
  if (auto id = parse_lower_hex_16(id_hex)) co_await queue_chat_tombstone(io, root, *id);
  auto removed = co_await io.remove_file(chat_blob_path(root, id_hex));
  if (!removed && removed.error() != IoFailureKind::NotFound) co_return fail(E::Io, removed.error());
  signal_changed(ctx);
  co_return Result<void, ChatsError>{};
}

void collect_hex64_runs(std::string_view text, std::set<std::string>& out) {
  size_t run = 0;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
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
  const person_ai::RecordStore& store = opened.store;
  const ChatsCatalog* catalog = &opened.catalog;
  std::set<std::string> refs;
  for (const auto& [id_hex, e] : *catalog) {
    if (e.deleted_at) continue;
    auto fetched = co_await read_conversation_plaintext(store, id_hex);
    auto plain = CO_TRY(std::move(fetched));
    // Bytes that are not UTF-8 end a run as U+FFFD would.
    collect_hex64_runs(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), refs);
  }
  co_return refs;
}

asio::awaitable<Result<std::set<std::string>, ChatsError>> scan_chats_for_attachment_refs(
    VaultIo& io, Path root, const VaultRuntimeState& state) {
  AiStoreVault vault = person_ai::ai_store_base(state);
  if (!vault.person_wrapped) co_return co_await collect_chat_attachment_refs(io, std::move(root), vault.base_key);
  auto profile = co_await person_ai::load_person_ai_state(io, root, state);
  if (!profile) co_return fail(E::CatalogUnreadable);
  co_return co_await collect_chat_attachment_refs(*profile, std::move(root), vault.base_key);
}

asio::awaitable<Result<Json, Json>> invoke_chats(ChatsContext& ctx, std::string_view command, const nlohmann::json& args) {
  auto text = [&](const char* key) { return required_arg(text_arg, args, key); };
  if (command == "chats_list") co_return reply(co_await chats_list(ctx));
  if (command == "chats_create") {
    auto payload = CO_TRY(text("firstTurnPayload"));
    std::optional<std::string> requested, note, folder;
    if (!optional_text(args, "requestedIdHex", &requested)) co_return std::unexpected(invalid_arg("requestedIdHex"));
    if (!optional_text(args, "noteId", &note)) co_return std::unexpected(invalid_arg("noteId"));
    if (!optional_text(args, "folder", &folder)) co_return std::unexpected(invalid_arg("folder"));
    co_return reply(co_await chats_create(ctx, std::move(payload), std::move(requested), std::move(note),
                                          std::move(folder)));
  }
  auto id = CO_TRY(text("conversationIdHex"));
  if (command == "chats_read") co_return reply(co_await chats_read(ctx, std::move(id)));
  if (command == "chats_delete") co_return reply(co_await chats_delete(ctx, std::move(id)));
  if (command == "chats_rename") {
    auto title = CO_TRY(text("newTitle"));
    co_return reply(co_await chats_rename(ctx, std::move(id), std::move(title)));
  }
  if (command == "chats_append_turn") {
    auto payload = CO_TRY(text("turnsPayload"));
    co_return reply(co_await chats_append_turn(ctx, std::move(id), std::move(payload)));
  }
  co_return std::unexpected(Json{{"kind", "UnknownCommand"}});
}

}  // namespace zuvo::chats
