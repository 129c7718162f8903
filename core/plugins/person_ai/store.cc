// The person profile as the storage of a member vault's chats and memory.
#include "core/plugins/person_ai/store.h"

#include <algorithm>
#include <map>
#include <optional>

#include "protocol/hex.h"
#include "protocol/person_profile_blob.h"
#include "protocol/vault_meta.h"

namespace zuvo::person_ai {
namespace {

// Compares the whole key, byte for byte: "chats" matches, while "Chats" and "chats/a" do not.
// These two names act as folders in the store though the `files` map holds no entry for a folder.
bool ai_folder(std::string_view key) { return key == "chats" || key == "memories"; }

IoResult<void> other() { return std::unexpected(IoFailureKind::Other); }

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// False covers two cases, no active vault and a vault with an owner-held key; person_ai_active()
// tells them apart.
bool slot_person_ai_flag(const VaultRuntimeState& state) {
  auto active = state.slots.active_vault();
  return active && active->group_only();
}

bool person_ai_active(const VaultRuntimeState& state) { return state.slots.active_vault().has_value(); }

// A member copy without profile keys gives none, and an owner key is not tried in its place. The
// caller gets a copy of the key, so the session state keeps its own.
std::optional<Key32> person_ai_target(const VaultRuntimeState& state) {
  auto active = state.slots.active_vault();
  if (!active) return std::nullopt;
  if (active->group_only()) {
    auto keys = state.person.profile_keys();
    if (!keys) return std::nullopt;
    return keys->key.copy();
  }
  if (!active->owner_key) return std::nullopt;
  return active->owner_key->copy();
}

// `io` is kept by reference and must outlive the store. The two ids and the key are kept for the
// store's lifetime, because persist_person_ai_state() seals with them after each change.
PersonAiStore::PersonAiStore(Path vault_dir, VaultIo& io, std::array<uint8_t, 16> profile_id, Key32 profile_key,
                             std::array<uint8_t, 16> vault_id, PersonAiState state)
    : vault_dir_(std::move(vault_dir)),
      io_(io),
      profile_id_(profile_id),
      profile_key_(std::move(profile_key)),
      vault_id_(vault_id),
      state_(std::move(state)) {}

// Copies the state under the mutex, so that sealing and the awaited write can work on the copy
// with the mutex free.
PersonAiState PersonAiStore::snapshot() const {
  std::lock_guard l(mu_);
  return state_;
}

asio::awaitable<IoResult<Bytes>> PersonAiStore::read(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key) co_return std::unexpected(IoFailureKind::Other);
  // The key is worked out from `path` before this line, so the path can be moved on to the inner
  // storage.
  if (*key == "vault.meta") co_return co_await io_.read(std::move(path));
  if (!is_person_ai_file(*key)) co_return std::unexpected(IoFailureKind::Other);
  std::optional<Bytes> bytes;
  {
    // The lock covers both the lookup and the decoding, since `it` points into the map and another
    // change could remove the entry.
    std::lock_guard l(mu_);
    auto it = state_.files.find(*key);
    if (it == state_.files.end()) co_return std::unexpected(IoFailureKind::NotFound);
    bytes = person_ai_hex_decode(it->second);
  }
  // An entry whose text is not hex answers Other, so a caller does not take it for an absent file,
  // which is NotFound.
  if (!bytes) co_return std::unexpected(IoFailureKind::Other);
  co_return std::move(*bytes);
}

// Reads the whole entry and then cuts it: 10 stored bytes with `max_count` 4 give the first 4, and
// an entry of 3 bytes comes back whole.
asio::awaitable<IoResult<Bytes>> PersonAiStore::read_prefix(Path path, size_t max_count) {
  auto bytes = co_await read(std::move(path));
  if (bytes && bytes->size() > max_count) bytes->resize(max_count);
  co_return bytes;
}

asio::awaitable<IoResult<void>> PersonAiStore::write(Path path, Bytes bytes, WriteOptions) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key || !is_person_ai_file(*key)) co_return other();
  std::string hex = hex_lower(bytes);
  // None means that the key is new. A stored empty file is held here as an empty text instead, so
  // a failed write restores it and does not erase it.
  std::optional<std::string> before;
  {
    std::lock_guard l(mu_);
    auto [it, fresh] = state_.files.try_emplace(*key);
    if (!fresh) before = std::move(it->second);
    it->second = std::move(hex);
  }
  // The scope above must end first: persisting calls snapshot(), which locks the same
  // non-recursive mutex, and holding it here would deadlock.
  auto persisted = co_await persist_person_ai_state(*this);
  if (!persisted) {
    // A later change persists the whole map: what did not reach the file
    // must not ride along with it.
    std::lock_guard l(mu_);
    if (before) state_.files[*key] = std::move(*before);
    else state_.files.erase(*key);
  }
  co_return persisted;
}

asio::awaitable<IoResult<void>> PersonAiStore::remove_file(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key || !is_person_ai_file(*key)) co_return other();
  std::string before;
  {
    std::lock_guard l(mu_);
    // Taking the node out keeps its text for the undo below. An absent key answers NotFound before
    // anything is sealed or written.
    auto node = state_.files.extract(*key);
    if (node.empty()) co_return std::unexpected(IoFailureKind::NotFound);
    before = std::move(node.mapped());
  }
  auto persisted = co_await persist_person_ai_state(*this);
  if (!persisted) {
    std::lock_guard l(mu_);
    // emplace() does not overwrite: an entry stored under this key while the write was pending
    // stays.
    state_.files.emplace(*key, std::move(before));
  }
  co_return persisted;
}

asio::awaitable<IoResult<void>> PersonAiStore::remove_dir_all(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key) co_return other();
  // The slash keeps the match to whole path components: for "chats/a" the key "chats/a/b" goes and
  // "chats/ab" stays.
  const std::string below = *key + "/";
  std::map<std::string, std::string> before;
  {
    std::lock_guard l(mu_);
    for (auto it = state_.files.begin(); it != state_.files.end();) {
      // `it++` steps to the next entry before the current one leaves the map, so the loop keeps a
      // valid iterator. The node itself moves into `before`, without copying its text.
      if (it->first == *key || it->first.starts_with(below)) before.insert(state_.files.extract(it++));
      else ++it;
    }
  }
  auto persisted = co_await persist_person_ai_state(*this);
  if (!persisted) {
    std::lock_guard l(mu_);
    // merge() moves back the entries whose keys are free again; a key that was stored anew in the
    // meantime keeps its new text.
    state_.files.merge(before);
  }
  co_return persisted;
}

// Nothing is stored or persisted, as folders follow from the keys below them. The call only checks
// that the path is one of the two folders or a person AI file key.
asio::awaitable<IoResult<void>> PersonAiStore::create_dir_all(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key || !(ai_folder(*key) || is_person_ai_file(*key))) co_return other();
  co_return IoResult<void>{};
}

// The root is checked through the inner storage, as the `files` map cannot tell that the vault
// folder is gone. A failed check keeps its own error; a root that is not a folder gives NotFound.
asio::awaitable<IoResult<void>> PersonAiStore::create_vault_dir(Path vault_root, Path dir) {
  auto there = co_await io_.is_dir(std::move(vault_root));
  if (!there) co_return std::unexpected(there.error());
  if (!*there) co_return std::unexpected(IoFailureKind::NotFound);
  co_return co_await create_dir_all(std::move(dir));
}

asio::awaitable<IoResult<std::vector<DirEntryInfo>>> PersonAiStore::list_dir(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key) co_return std::unexpected(IoFailureKind::Other);
  if (!ai_folder(*key)) co_return std::unexpected(IoFailureKind::NotFound);
  const std::string prefix = *key + "/";
  std::vector<DirEntryInfo> out;
  {
    std::lock_guard l(mu_);
    // In byte order the keys that share a prefix stand side by side, so the scan starts at the
    // first one and ends at the first key without it.
    for (auto it = state_.files.lower_bound(prefix); it != state_.files.end() && it->first.starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      // Lists direct children only: under "chats/", the key "chats/a" gives "a", while "chats/a/b"
      // is passed over.
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      out.push_back({std::string(rest), false});
    }
  }
  // The map's order is the names' byte order already; a name is listed once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

asio::awaitable<IoResult<bool>> PersonAiStore::exists(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  // A path outside the vault folder is also put to the inner storage here, whereas read(),
  // list_dir() and is_dir() answer Other for it.
  if (!key || *key == "vault.meta") co_return co_await io_.exists(std::move(path));
  std::lock_guard l(mu_);
  if (ai_folder(*key)) {
    const std::string prefix = *key + "/";
    auto it = state_.files.lower_bound(prefix);
    // A folder exists while at least one key lies below it. With no chats stored, exists() is
    // false for "chats" though is_dir() is true.
    co_return it != state_.files.end() && it->first.starts_with(prefix);
  }
  if (is_person_ai_file(*key)) co_return state_.files.contains(*key);
  co_return std::unexpected(IoFailureKind::Other);
}

asio::awaitable<IoResult<bool>> PersonAiStore::is_dir(Path path) {
  auto key = person_ai_relative_key(vault_dir_, path);
  if (!key) co_return std::unexpected(IoFailureKind::Other);
  if (*key == "vault.meta") co_return co_await io_.is_dir(std::move(path));
  co_return ai_folder(*key);
}

asio::awaitable<IoResult<void>> PersonAiStore::rename(Path from, Path to) {
  auto source = person_ai_relative_key(vault_dir_, from);
  auto target = person_ai_relative_key(vault_dir_, to);
  if (!source || !target || !is_person_ai_file(*source) || !is_person_ai_file(*target)) co_return other();
  std::optional<std::string> replaced;
  {
    std::lock_guard l(mu_);
    // The source leaves the map before the target is looked up, so renaming a path to itself finds
    // the place free and puts the same text back.
    auto node = state_.files.extract(*source);
    if (node.empty()) co_return std::unexpected(IoFailureKind::NotFound);
    auto [it, fresh] = state_.files.try_emplace(*target);
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(node.mapped());
  }
  auto persisted = co_await persist_person_ai_state(*this);
  if (!persisted) {
    std::lock_guard l(mu_);
    // Undoes the move in reverse. With a = 01 and b = 02, renaming a to b leaves b = 01 and
    // `replaced` = 02; the undo moves 01 back to a and then restores 02 to b.
    auto node = state_.files.extract(*target);
    if (!node.empty()) state_.files.insert_or_assign(*source, std::move(node.mapped()));
    if (replaced) state_.files[*target] = std::move(*replaced);
  }
  co_return persisted;
}

asio::awaitable<IoResult<Bytes>> read_person_ai_file(VaultIo& io, Path vault_dir) {
  co_return co_await io.read(vault_dir / std::string(kPersonAiFile));
}

asio::awaitable<Result<PersonAiState, ProfileReadError>> read_person_ai_state(VaultIo& io, Path vault_dir,
                                                                              std::array<uint8_t, 16> profile_id,
                                                                              Key32 profile_key,
                                                                              std::array<uint8_t, 16> vault_id) {
  auto bytes = co_await read_person_ai_file(io, std::move(vault_dir));
  if (!bytes)
    co_return std::unexpected(bytes.error() == IoFailureKind::NotFound ? ProfileReadError::Missing
                                                                       : ProfileReadError::Unreadable);
  // The key and both ids must be the ones persist_person_ai_state() sealed with.
  auto plain = open_person_profile_blob(profile_key.span(), profile_id, vault_id, *bytes);
  if (!plain) co_return std::unexpected(ProfileReadError::Unopenable);
  // text_of() is only a view, so `plain` has to live until decoding is done.
  auto state = decode_person_ai_state(text_of(plain->view()));
  if (!state) co_return std::unexpected(ProfileReadError::Undecodable);
  co_return std::move(*state);
}

asio::awaitable<std::unique_ptr<PersonAiStore>> load_person_ai_state(VaultIo& io, Path vault_dir,
                                                                     const VaultRuntimeState& state) {
  auto keys = state.person.profile_keys();
  if (!keys) co_return nullptr;
  // The vault id is needed to open the profile, so the meta file is read first.
  auto meta_bytes = co_await io.read(vault_dir / "vault.meta");
  if (!meta_bytes) co_return nullptr;
  auto meta = parse_vault_meta(*meta_bytes);
  if (!meta) co_return nullptr;
  const std::array<uint8_t, 16> vault_id = meta->vault_id.bytes;
  // Passes a copy of the key, because the original moves into the store at the end.
  auto read = co_await read_person_ai_state(io, vault_dir, keys->id, keys->key.copy(), vault_id);
  // Stays at the default when the file is missing. Nothing is written here; the first change
  // creates the file.
  PersonAiState profile;
  if (read) {
    profile = std::move(*read);
  } else if (read.error() != ProfileReadError::Missing) {
    // A profile that exists but does not open is kept as it is: a default
    // state handed out here would be written over it by the next change.
    co_return nullptr;
  }
  co_return std::make_unique<PersonAiStore>(std::move(vault_dir), io, keys->id, std::move(keys->key), vault_id,
                                            std::move(profile));
}

// Leaves the store's state alone on failure: each changing method undoes its own change. Call it
// without holding the store's mutex.
asio::awaitable<IoResult<void>> persist_person_ai_state(PersonAiStore& store) {
  const PersonAiState copy = store.snapshot();
  SecretBytes json;
  {
    std::string text = encode_person_ai_state(copy);
    json = SecretBytes(std::string_view(text));
    // Runs after `json` has been built from the text, and wipes the full capacity, so the plain
    // JSON does not linger in the string's buffer.
    secure_wipe(text.data(), text.capacity());
  }
  auto sealed = seal_person_profile_blob(store.profile_key(), store.profile_id(), store.vault_id(), json.view());
  if (!sealed) co_return std::unexpected(IoFailureKind::Other);
  auto wrote = co_await store.inner().write(store.vault_dir() / std::string(kPersonAiFile), std::move(*sealed),
                                            WriteOptions::replace());
  // The storage's own error becomes Other, so a NotFound from this write cannot pass for the
  // NotFound that remove_file() and rename() give for an absent key.
  if (!wrote) co_return std::unexpected(IoFailureKind::Other);
  co_return IoResult<void>{};
}

}  // namespace zuvo::person_ai
