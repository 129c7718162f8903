// The slot table: one slot per vault that is in recovery, unlocked or open
// as an import source, behind one readers/writer lock. At most one vault is
// Unlocked; the active vault is read whole through `active_vault` /
// `active_vault_in(paths)`, never key by key: id, folder, key tier and keys
// from one read, optionally with the read guard held (`GuardHold::Keep`).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/paths.h"
#include "core/session/ids.h"
#include "core/session/note_docs.h"
#include "core/session/rw_lock.h"
#include "protocol/secure.h"

namespace zuvo {

using Digest32 = std::array<uint8_t, 32>;

enum class SlotKind : uint8_t { Empty = 0, Recovering = 1, Unlocked = 2, ImportSource = 3 };
const char* slot_kind_name(SlotKind kind);

struct RecoveringSlot {
  Key32 root_key;
  Key32 items_key;
  MetaVaultId meta_vault_id{};
  uint64_t started_at_ms = 0;
};

// The key a member credential seals the vault's member unlock record
// under, and that record's method and salt: kept while a vault opened with
// the credential is unlocked, so a rotation taken meanwhile re-seals the
// record together with the files it re-keys.
struct MemberSealing {
  std::string method;
  std::array<uint8_t, 16> salt{};
  Key32 key;
};

struct UnlockedSlot {
  Key32 items_key;
  Digest32 meta_digest{};
  MetaVaultId meta_vault_id{};
  std::optional<Key32> owner_key;
  std::optional<Key32> group_key;
  uint64_t unlocked_at_ms = 0;
  // The loaded note documents; they live as long as the slot.
  std::shared_ptr<NoteDocCache> note_docs = std::make_shared<NoteDocCache>();
  std::shared_ptr<const MemberSealing> member_sealing;
  // Items keys this slot held before a re-key, oldest first. Another device
  // may still have been uploading an attachment under one as the keys
  // rotated, and the server keeps that blob as it came.
  std::vector<Key32> retired_items_keys;
};

struct ImportSourceSlot {
  std::string source_dir;
  uint8_t source_flag = 0;
  Key32 root_key;
  Key32 items_key;
  MetaVaultId meta_vault_id{};
  uint64_t opened_at_ms = 0;
};

using Slot = std::variant<std::monostate, RecoveringSlot, UnlockedSlot, ImportSourceSlot>;
using SlotMap = std::map<VaultId, Slot>;
SlotKind slot_kind_of(const Slot& slot);

// ---------------------------------------------------------------- key tier

// Owner: subkeys from the owner (root) key; Group: from the group key.
struct KeyTier {
  enum class Kind : uint8_t { Owner = 0, Group = 1 };
  Kind kind = Kind::Owner;
  Key32 key;
  KeyTier copy() const { return KeyTier{kind, key.copy()}; }
};

// Group when the slot holds a group key, else Owner; neither stops the task.
KeyTier slot_key_tier(const UnlockedSlot& slot);
void slot_set_group_key(UnlockedSlot& slot, Key32 key);

// Owner-family label indices of the singleton stores.
namespace subkey_label {
constexpr size_t kItemsKeyWrap = 0, kPreferences = 1, kSearchIndex = 2, kAttachmentCatalog = 3,
                 kAttachmentIdMac = 4, kSessionState = 5, kPersonalDictionary = 6, kVaultIndices = 7,
                 kVaultHeadMac = 8, kServerAuthentication = 9, kAttachmentText = 10,
                 kCatalogSyncId = 11, kPreferencesSyncId = 12, kCustomThemes = 13,
                 kThemesSyncId = 14, kGraphLayout = 15, kAwarenessRoomId = 26, kAwarenessKey = 27,
                 kPersonalDictionarySyncId = 28;
}

// Group-family index of an owner-family label; none for owner-only roles.
std::optional<size_t> group_label_index(size_t owner_index);

// The 32-byte subkey of a singleton store for a tier.
Key32 singleton_subkey(const KeyTier& tier, bool use_v2, size_t owner_label);

// ---------------------------------------------------------------- reads

class SlotTable;

// Held read permit of the slot table for one vault id; releases on destruction.
class SlotReadGuard {
 public:
  SlotReadGuard(SlotReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), id_(o.id_), table_(o.table_) {}
  SlotReadGuard& operator=(SlotReadGuard&&) = delete;
  SlotReadGuard(const SlotReadGuard&) = delete;
  ~SlotReadGuard() { release(); }
  const VaultId& vault_id() const { return id_; }
  void release();
  bool held() const { return lock_ != nullptr; }

 private:
  friend class SlotTable;
  SlotReadGuard(RwLock* lock, VaultId id, const SlotTable* table) : lock_(lock), id_(id), table_(table) {}
  RwLock* lock_;
  VaultId id_;
  const SlotTable* table_;
};

// The active (Unlocked) vault read once: its id, folder and all of its keys
// together, so a step never pairs one vault's id or folder with another
// vault's key. With GuardHold::Keep the slot's read guard stays held in the
// answer: the vault cannot be locked or replaced until it is released.
enum class GuardHold : bool { Release, Keep };
struct ActiveVault {
  std::optional<SlotReadGuard> guard;
  VaultId id{};
  Path folder;   // set by `active_vault_in`; empty from `active_vault`
  KeyTier tier;  // the group key when the slot holds one, else the owner key
  Key32 items_key;
  MetaVaultId meta_vault_id{};
  std::optional<Key32> owner_key;
  std::optional<Key32> group_key;
  Digest32 meta_digest{};
  std::shared_ptr<NoteDocCache> note_docs;
  std::shared_ptr<const MemberSealing> member_sealing;
  std::vector<Key32> retired_items_keys = {};
  bool group_only() const { return group_key && !owner_key; }
};
enum class ActiveVaultError : uint8_t { NotUnlocked, RootUnresolved };

class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  std::optional<VaultId> active_id() const;
  // The active vault, else the smallest-id Recovering one.
  std::optional<VaultId> focused_id() const;
  SlotKind kind(const VaultId& id) const;
  SlotKind focused_kind() const;
  std::optional<ActiveVault> active_vault(GuardHold hold = GuardHold::Release) const;
  // The same with the vault's folder below the provider's base.
  Result<ActiveVault, ActiveVaultError> active_vault_in(const VaultPathProvider& paths,
                                                        GuardHold hold = GuardHold::Release) const;
  // The smallest-id Recovering slot's root key.
  std::optional<Key32> recovering_key() const;
  std::optional<std::pair<std::string, uint8_t>> import_source_dir(const VaultId& id) const;
  // Ids of every slot, with their kinds (diagnostics and tests).
  std::vector<std::pair<VaultId, SlotKind>> kinds() const;

  // A read guard on one vault's slot, and the slot it guards.
  SlotReadGuard read(const VaultId& id) const;
  // The active vault's slot (the legacy vault's when none is active).
  SlotReadGuard read_active() const;
  const Slot& lookup(const SlotReadGuard& guard) const;

  // Changes (write). Each takes the write lock with RwLock::lock_async, so a
  // task that waits for readers never blocks its thread, and holds it only
  // for its own steps, which never suspend. Callers must not hold a read guard.
  asio::awaitable<void> swap_meta_snapshot(VaultId id, Digest32 expected, Digest32 next);
  // The key it replaces stays in the slot's retired items keys.
  asio::awaitable<void> replace_items_key(VaultId id, Key32 items_key);
  asio::awaitable<void> set_group_key(VaultId id, Key32 group_key);
  asio::awaitable<void> set_member_sealing(VaultId id, std::shared_ptr<const MemberSealing> sealing);
  // Inserts a Recovering or ImportSource slot (the recovery and import-source
  // owners); an Unlocked slot goes through the session's install operations.
  asio::awaitable<void> insert(VaultId id, Slot slot);
  // Removes and returns one slot (Empty when absent).
  asio::awaitable<Slot> remove(VaultId id);
  // Removes the ImportSource slot with the smallest id whose age is at
  // least `ttl_ms` at `now_ms`.
  asio::awaitable<std::optional<std::pair<VaultId, ImportSourceSlot>>> take_expired_import_source(uint64_t now_ms,
                                                                                                 uint64_t ttl_ms);
  // Removes the smallest-id Recovering slot when it is at least `ttl_ms` old.
  asio::awaitable<std::optional<std::pair<VaultId, RecoveringSlot>>> take_expired_recovering(uint64_t now_ms,
                                                                                             uint64_t ttl_ms);
  // Under the write lock: finds the smallest-id Unlocked slot and removes it
  // only when `still_idle()` answers true (called with the lock held).
  template <typename Pred>
  asio::awaitable<std::optional<std::pair<VaultId, UnlockedSlot>>> remove_active_if(Pred still_idle);

  // Runs fn(slot map) with the write lock held; fn must not suspend. From a
  // task; steps that also touch files go to a blocking job with `with_write`.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&, SlotMap&>> update(F fn);
  // The same, blocking the calling thread until the lock is free: only in a
  // blocking job (or on another thread that runs no tasks), for steps that
  // must check and change the table and touch files in one hold.
  template <typename F>
  decltype(auto) with_write(F&& fn) {
    std::lock_guard lock(lock_);
    return fn(slots_);
  }

 private:
  friend class SlotReadGuard;
  // Callers hold the lock.
  std::optional<VaultId> smallest_of_kind(SlotKind kind) const;

  mutable RwLock lock_;
  SlotMap slots_;
};

// The smallest id of a kind in a map the caller holds locked (std::map
// iterates in the byte order of the ids).
std::optional<VaultId> smallest_slot_of_kind(const SlotMap& slots, SlotKind kind);

template <typename Pred>
asio::awaitable<std::optional<std::pair<VaultId, UnlockedSlot>>> SlotTable::remove_active_if(Pred still_idle) {
  co_await lock_.lock_async();
  std::unique_lock lock(lock_, std::adopt_lock);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id || !still_idle()) co_return std::nullopt;
  auto node = slots_.extract(*id);
  co_return std::make_pair(*id, std::move(std::get<UnlockedSlot>(node.mapped())));
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&, SlotMap&>> SlotTable::update(F fn) {
  co_await lock_.lock_async();
  std::unique_lock lock(lock_, std::adopt_lock);
  co_return fn(slots_);
}

}  // namespace zuvo
