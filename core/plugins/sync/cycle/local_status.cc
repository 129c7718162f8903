// Unsynced edits and the local sync reset.
#include "core/plugins/sync/cycle/local_status.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "core/co_try.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/tombstone_queue.h"
#include "core/plugins/dictionary/payload.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/person_ai/record_store.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/view.h"
#include "core/plugins/sync/planes/attachment_planes.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/planes/plane_gates.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/themes/store.h"
#include "protocol/hex.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/retired_keys_format.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {

bool is_note_unsynced(const SyncState& state, std::string_view id_hex, std::string_view nonce_hex) {
  auto it = state.blobs.find(std::string(id_hex));
  return it == state.blobs.end() || it->second.content_nonce_hex != nonce_hex;
}

asio::awaitable<Result<UnsyncedEdits, SyncConfigError>> unsynced_edits(const VaultPathProvider& provider, VaultIo& io,
                                                                       VaultRuntimeState& state) {
  UnsyncedEdits out;
  auto ran = co_await sync_config_path(provider, io);
  auto config_path = CO_TRY(std::move(ran));
  auto loaded_config = co_await load_sync_config(io, config_path);
  auto config = CO_TRY(std::move(loaded_config));
  if (!config.endpoint_url) co_return out;
  auto root = resolve_vault_root_io(provider, state.slots.active_id());
  if (!root) co_return out;
  auto loaded = co_await load_sync_state(io, *root);
  const SyncState sync_state = loaded ? std::move(*loaded) : SyncState{};
  auto nonces = co_await notes::collect_note_nonce_states(io, *root / std::string(kNotesDirName));
  for (const auto& [text, nonce] : nonces) {
    auto id = notes::strict_parse_note_id(text);
    if (!id) continue;
    if (is_note_unsynced(sync_state, hex_lower(*id), hex_lower(nonce))) out.note_ids.push_back(text);
  }
  std::sort(out.note_ids.begin(), out.note_ids.end());
  auto marker = co_await io.exists(*root / std::string(kMetaDirtyFile));
  out.credential_pending = !marker || *marker;
  out.tracking = true;
  co_return out;
}

namespace {

using NonceOf = std::optional<ContentNonce> (*)(ByteView);

std::string lower(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }

std::optional<std::string> synced_hex(const SyncState& s, std::span<const uint8_t> id) {
  return recorded_content_nonce_hex(s, lower(id));
}

// Attachment blobs the server has not taken at the nonce their files carry,
// and queued attachment deletions whose blob is gone here. No key needed:
// a blob's record is named by its attachment id.
asio::awaitable<bool> attachment_blobs_wait(VaultIo& io, const Path& root, const SyncState& state) {
  const Path dir = attachment_blobs_dir(root);
  if (auto listing = co_await io.list_dir(dir)) {
    for (const auto& entry : *listing) {
      auto id = attachments::parse_attachment_id_hex(entry.name);
      if (!id) continue;
      auto head = co_await io.read_prefix(dir / entry.name, 136);
      if (!head) continue;
      auto nonce = attachment_blob_nonce(*head);
      if (!nonce) continue;
      auto synced = synced_hex(state, attachment_blob_id(*id));
      if (!synced || *synced != lower(*nonce)) co_return true;
    }
  }
  for (const auto& t : co_await attachments::read_attachment_tombstone_queue(io, root)) {
    auto present = co_await io.exists(dir / attachments::attachment_id_hex(t.attachment_id));
    if (present && !*present) co_return true;
  }
  co_return false;
}

// What opening a sealed store found, kept by what it was made from (the
// folder, the store, the nonce of its file and the gate it was held
// against): a status polled while syncing opens each store once a change.
std::mutex& judgements_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, bool>& judgements() {
  static auto* seen = new std::map<std::string, bool>();  // lives for the whole process
  return *seen;
}
std::optional<bool> judged_before(const std::string& key) {
  std::lock_guard lock(judgements_mutex());
  auto it = judgements().find(key);
  if (it == judgements().end()) return std::nullopt;
  return it->second;
}
void remember_judgement(const std::string& key, bool found) {
  std::lock_guard lock(judgements_mutex());
  if (judgements().size() >= 256) judgements().clear();
  judgements().insert_or_assign(key, found);
}

// What the opening of a store needs of "vault.meta": the vault id its
// records are bound to and which generation sealed them.
struct MetaFacts {
  std::array<uint8_t, 16> vault_id{};
  bool new_generation = true;
};
asio::awaitable<std::optional<MetaFacts>> read_meta_facts(VaultIo& io, const Path& root) {
  auto copies = co_await io.candidates(root / std::string(kVaultMetaFileName));
  if (!copies) co_return std::nullopt;
  for (const auto& c : *copies)
    if (auto parsed = parse_vault_meta(c)) co_return MetaFacts{parsed->vault_id.bytes, vault_meta_is_v2_family(c)};
  co_return std::nullopt;
}

struct StoreFile {
  Bytes bytes;
  ContentNonce nonce{};
};
asio::awaitable<std::optional<StoreFile>> read_store(VaultIo& io, const Path& path, NonceOf nonce_of) {
  auto bytes = co_await io.read(path);
  if (!bytes) co_return std::nullopt;
  auto nonce = nonce_of(*bytes);
  if (!nonce) co_return std::nullopt;
  co_return StoreFile{std::move(*bytes), *nonce};
}

// The sealed stores of the settings stage and the person's own stores, each
// judged as its plane decides its push: by the nonces on record, opening a
// store only where its plane looks inside (a gate, or a first push that
// waits for a store with something in it).
class SealedStores {
 public:
  SealedStores(VaultIo& io, const Path& root, const SyncState& state, const ActiveVault& vault)
      : io_(io), root_(root), state_(state), vault_(vault) {}

  asio::awaitable<bool> wait() {
    if (co_await prefs_wait()) co_return true;
    if (co_await themes_wait()) co_return true;
    if (co_await dictionary_wait()) co_return true;
    if (co_await attachments_catalog_changed()) co_return true;
    if (auto id = member_names_sync_id(vault_.tier))
      if (co_await changed_since_synced(root_ / std::string(kMemberNamesFile), *id, &member_names_blob_nonce))
        co_return true;
    if (auto id = device_bindings_sync_id(vault_.tier))
      if (co_await changed_since_synced(root_ / std::string(kDeviceBindingsFile), *id, &device_bindings_blob_nonce))
        co_return true;
    if (co_await retired_keys_wait()) co_return true;
    if (!vault_.owner_key) co_return false;
    // The person's own stores: the chats always, the agent's memory and
    // personality only while the preferences switch the AI features on.
    if (co_await record_store_waits(person_ai::kChatsRecords, SubkeyLabel::ChatsCatalogSyncId, &chats_catalog_nonce,
                                    &conversation_blob_nonce))
      co_return true;
    const SyncId personality = owner_singleton_sync_id(vault_.owner_key->span(), SubkeyLabel::AgentPersonalitySyncId);
    std::optional<std::string> local;
    if (auto bytes = co_await io_.read(personality_file_path(root_)))
      if (auto n = personality_blob_nonce(*bytes)) local = lower(*n);
    bool memory = local != synced_hex(state_, personality);
    if (!memory)
      memory = co_await record_store_waits(person_ai::kMemoryRecords, SubkeyLabel::AgentMemoryCatalogSyncId,
                                           &memory_catalog_nonce, &memory_entry_blob_nonce);
    if (!memory) co_return false;
    co_return co_await ai_enabled();
  }

 private:
  asio::awaitable<const MetaFacts*> meta() {
    if (!meta_read_) {
      meta_read_ = true;
      meta_ = co_await read_meta_facts(io_, root_);
    }
    co_return meta_ ? &*meta_ : nullptr;
  }
  // The judgement of a store's file by what it is made from; "vault.meta" is
  // read only when the store has to be opened. Without it nothing waits.
  asio::awaitable<bool> judged(std::string_view store, const ContentNonce& nonce, std::string_view gate,
                               std::function<bool(const MetaFacts&)> judge) {
    const std::string key =
        root_.native() + '\x1F' + std::string(store) + '\x1F' + lower(nonce) + '\x1F' + std::string(gate);
    if (auto seen = judged_before(key)) co_return *seen;
    const MetaFacts* m = co_await meta();
    if (!m) co_return false;
    const bool found = judge(*m);
    remember_judgement(key, found);
    co_return found;
  }

  // The attachments catalog's first push waits for its blobs, counted above.
  asio::awaitable<bool> attachments_catalog_changed() {
    const SyncId id = shared_singleton_sync_id(vault_.tier, SubkeyLabel::AttachmentsCatalogSyncId);
    auto head = co_await io_.read_prefix(attachments_catalog_path(root_), 30);
    if (!head) co_return false;
    auto nonce = attachments_catalog_nonce(*head);
    auto synced = synced_hex(state_, id);
    co_return nonce && synced && *synced != lower(*nonce);
  }

  asio::awaitable<bool> changed_since_synced(const Path& path, const SyncId& id, NonceOf nonce_of) {
    auto file = co_await read_store(io_, path, nonce_of);
    if (!file) co_return false;
    auto synced = synced_hex(state_, id);
    co_return synced && *synced != lower(file->nonce);
  }

  // Never synced (a re-key gives the file a store of the new epoch) or
  // changed since; its plane sends only a file that opens under the
  // current key.
  asio::awaitable<bool> retired_keys_wait() {
    auto id = retired_keys_sync_id(vault_.tier);
    if (!id) co_return false;
    auto file = co_await read_store(io_, root_ / std::string(kRetiredItemsKeysFileName), &retired_keys_blob_nonce);
    if (!file) co_return false;
    auto synced = synced_hex(state_, *id);
    if (synced && *synced == lower(file->nonce)) co_return false;
    co_return open_retired_items_keys(vault_.items_key.span(), vault_.meta_vault_id.span(), file->bytes).has_value();
  }

  // Never synced, or changed since, unless the shared part is the one the
  // server holds (the gate its plane keeps); a file that does not open
  // stands its plane down.
  asio::awaitable<bool> prefs_wait() {
    const SyncId id = shared_singleton_sync_id(vault_.tier, SubkeyLabel::PrefsSyncId);
    auto file = co_await read_store(io_, root_ / std::string(kPrefsFile), &prefs_blob_nonce);
    if (!file) co_return false;
    auto synced = synced_hex(state_, id);
    if (synced && *synced == lower(file->nonce)) co_return false;
    const std::optional<std::string> gate = synced ? prefs_gate_baseline(root_, id) : std::nullopt;
    co_return co_await judged("prefs", file->nonce, gate.value_or(""), [&](const MetaFacts& m) {
      const Key32 key = singleton_subkey(vault_.tier, m.new_generation, subkey_label::kPreferences);
      auto opened = prefs::open_prefs_blob(key.span(), AccountHash::from(m.vault_id), file->bytes);
      return opened && (!gate || prefs::shared_subset_digest(*opened) != *gate);
    });
  }

  // Changed since its last sync, or never synced with a theme in it.
  asio::awaitable<bool> themes_wait() {
    const SyncId id = shared_singleton_sync_id(vault_.tier, SubkeyLabel::ThemesSyncId);
    auto file = co_await read_store(io_, root_ / std::string(kThemesFile), &themes_blob_nonce);
    if (!file) co_return false;
    auto synced = synced_hex(state_, id);
    if (synced) co_return *synced != lower(file->nonce);
    co_return co_await judged("themes", file->nonce, "", [&](const MetaFacts& m) {
      const Key32 key = themes::themes_subkey(vault_.tier, m.new_generation);
      auto plain = themes::open_custom_themes_blob(key.span(), Id16View(m.vault_id), file->bytes);
      if (!plain) return false;
      auto read = themes::read_custom_themes(plain->view());
      return read && !read->empty();
    });
  }

  // As the preferences, the gate a digest of the words.
  asio::awaitable<bool> dictionary_wait() {
    const SyncId id = shared_singleton_sync_id(vault_.tier, SubkeyLabel::PersonalDictionarySyncId);
    auto file = co_await read_store(io_, root_ / std::string(kDictionaryFile), &dictionary_blob_nonce);
    if (!file) co_return false;
    auto synced = synced_hex(state_, id);
    if (synced && *synced == lower(file->nonce)) co_return false;
    const std::optional<std::string> gate = synced ? dictionary_gate_baseline(root_, id) : std::nullopt;
    co_return co_await judged("dictionary", file->nonce, gate.value_or(""), [&](const MetaFacts& m) {
      const Key32 key = singleton_subkey(vault_.tier, m.new_generation, subkey_label::kPersonalDictionary);
      auto plain = open_personal_dictionary_blob(m.new_generation, key.span(), Id16View(m.vault_id), file->bytes);
      if (!plain) return false;
      std::optional<uint8_t> format;
      if (file->bytes.size() >= 6) format = file->bytes[5];
      auto payload = dictionary::decode_dictionary_payload(format, plain->view());
      if (!payload) return false;
      return !gate || dictionary::dictionary_content_hash(dictionary::dictionary_normal_form(*payload)) != *gate;
    });
  }

  // A record store of the person: its catalog changed since its last sync,
  // a record the server has not taken at its file's nonce, or a deletion
  // queued for a record on record. A never-synced catalog's first push
  // waits for its records, counted here.
  asio::awaitable<bool> record_store_waits(const person_ai::RecordStoreKind& kind, SubkeyLabel catalog_label,
                                           NonceOf catalog_nonce, NonceOf record_nonce) {
    const SyncId catalog = owner_singleton_sync_id(vault_.owner_key->span(), catalog_label);
    if (co_await changed_since_synced(person_ai::record_catalog_path(kind, root_), catalog, catalog_nonce))
      co_return true;
    const Path dir = person_ai::record_dir_path(kind, root_);
    if (auto listing = co_await io_.list_dir(dir)) {
      for (const auto& e : *listing) {
        if (e.is_dir || e.name.size() != 32 || !is_lower_hex(e.name)) continue;
        auto head = co_await io_.read_prefix(dir / e.name, 34);
        if (!head) continue;
        auto nonce = record_nonce(*head);
        if (!nonce) continue;
        auto synced = recorded_content_nonce_hex(state_, e.name);
        if (!synced || *synced != lower(*nonce)) co_return true;
      }
    }
    if (auto queue = co_await person_ai::load_tombstone_queue(kind, io_, root_))
      for (const auto& t : *queue)
        if (state_.blobs.count(lower(t.id))) co_return true;
    co_return false;
  }

  asio::awaitable<bool> ai_enabled() {
    auto file = co_await read_store(io_, root_ / std::string(kPrefsFile), &prefs_blob_nonce);
    if (!file) co_return false;
    co_return co_await judged("ai_enabled", file->nonce, "", [&](const MetaFacts& m) {
      const Key32 key = singleton_subkey(vault_.tier, m.new_generation, subkey_label::kPreferences);
      auto prefs = prefs::open_prefs_record(m.new_generation, key.span(), AccountHash::from(m.vault_id), file->bytes);
      return prefs && prefs->ai_enabled;
    });
  }

  VaultIo& io_;
  const Path& root_;
  const SyncState& state_;
  const ActiveVault& vault_;
  bool meta_read_ = false;
  std::optional<MetaFacts> meta_;
};

asio::awaitable<bool> sealed_stores_wait(VaultIo& io, const Path& root, const SyncState& state,
                                         const ActiveVault& vault) {
  SealedStores stores(io, root, state, vault);
  co_return co_await stores.wait();
}

}  // namespace

asio::awaitable<bool> holds_unsent_changes(VaultIo& io, Path root, const ActiveVault* vault) {
  auto loaded = co_await load_sync_state(io, root);
  if (!loaded) co_return false;
  const SyncState& state = *loaded;
  const std::set<std::string> stems = co_await list_pending_conflicts(io, root);
  const Path notes_dir = root / std::string(kNotesDirName);
  for (const auto& [text, nonce] : co_await notes::collect_note_nonce_states(io, notes_dir)) {
    auto id = notes::strict_parse_note_id(text);
    if (!id) continue;
    const std::string hex = hex_lower(*id);
    if (!stems.count(hex) && is_note_unsynced(state, hex, hex_lower(nonce))) co_return true;
  }
  if (auto queued = co_await read_note_tombstones(io, root)) {
    for (const auto& hex : *queued) {
      auto id = parse_hex_16(hex);
      if (!id || hex_lower(*id) != hex || stems.count(hex) || !state.blobs.count(hex)) continue;
      auto present = co_await io.exists(notes::note_path(notes_dir, *id));
      if (present && !*present) co_return true;
    }
  }
  if (co_await attachment_blobs_wait(io, root, state)) co_return true;
  if (!vault) co_return false;
  co_return co_await sealed_stores_wait(io, root, state, *vault);
}

nlohmann::ordered_json unsynced_edits_json(const UnsyncedEdits& e) {
  nlohmann::ordered_json j;
  j["note_ids"] = e.note_ids;
  j["tracking"] = e.tracking;
  j["credential_pending"] = e.credential_pending;
  return j;
}

asio::awaitable<bool> reset_local_sync(VaultIo& io, Path root) {
  auto lock = co_await sync_cycle_lock().lock();
  if (!co_await clear_sync_token(io, root)) co_return false;
  for (std::string_view name : kResetFiles) {
    auto removed = co_await io.remove_file(root / std::string(name));
    if (!removed && removed.error() != IoFailureKind::NotFound) co_return false;
  }
  auto conflicts = co_await io.remove_dir_all(root / std::string(kConflictsDir));
  if (!conflicts && conflicts.error() != IoFailureKind::NotFound) co_return false;
  co_return static_cast<bool>(co_await clear_meta_dirty(io, root));
}

}  // namespace zuvo::sync
