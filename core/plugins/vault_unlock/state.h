// The process-wide vault runtime state: one slot per vault that is in
// recovery, unlocked or open as an import source; label and icon caches;
// the person session; the activity clock; the single authentication permit.
//
// At most one vault is Unlocked ("lock-then-unlock"): installing a new
// Unlocked slot removes the previously active one in the same write.
// Lock order: `slots` before `person`; `labels` and `icons` are never held
// with another lock. Every key field wipes itself when its slot is dropped.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/plugins/vault_unlock/deps.h"
#include "protocol/secure.h"

namespace zuvo {

using Digest32 = std::array<uint8_t, 32>;
using PersonId = std::array<uint8_t, 16>;

// A broken internal invariant: stops the running task with a fixed message.
[[noreturn]] void invariant_failure(const char* message);

// Readers/writer lock that any thread may release (a guard can move between
// tasks). A task may keep a read guard across a suspension; a writer never
// suspends while it holds the lock. Readers wait only while a writer holds
// it, not for a writer that waits: a reader on the event-loop thread must
// not stall behind a writer that itself waits for a guard of a task
// suspended on that thread.
class RwLock {
 public:
  void lock_shared();
  void unlock_shared();
  // Blocks the calling thread: only on a thread that runs no tasks (a
  // blocking job, start-up code, tests).
  void lock();
  bool try_lock();
  void unlock();
  // The write lock for a task: while it is held, the task sleeps on a timer
  // and tries again, so its thread stays free to run the holders to their
  // release. A task abandoned while it waits takes nothing.
  asio::awaitable<void> lock_async();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
};

// ---------------------------------------------------------------- slots

enum class SlotKind : uint8_t { Empty = 0, Recovering = 1, Unlocked = 2, ImportSource = 3 };
const char* slot_kind_name(SlotKind kind);

struct RecoveringSlot {
  Key32 root_key;
  Key32 items_key;
  MetaVaultId meta_vault_id{};
  uint64_t started_at_ms = 0;
};

struct UnlockedSlot {
  Key32 items_key;
  Digest32 meta_digest{};
  MetaVaultId meta_vault_id{};
  std::optional<Key32> owner_key;
  std::optional<Key32> group_key;
  uint64_t unlocked_at_ms = 0;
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

// ---------------------------------------------------------------- person session

struct PersonIdentity {
  PersonId person_id{};
  PersonKeypair keypair;
};

struct ProfileKeys {
  Key32 key;
  std::array<uint8_t, 16> id{};
  ProfileKeys copy() const { return ProfileKeys{key.copy(), id}; }
};

// Starts empty; only ever emptied here (its secret is wiped).
struct AuxiliaryRecord {
  std::array<Bytes, 4> values;
  Bytes data;
  Key32 secret;
};

struct PersonSession {
  uint64_t generation = 0;
  std::optional<PersonIdentity> identity;
  std::optional<ProfileKeys> profile_keys;
  std::optional<Key32> join_secret;
  std::optional<std::string> pending_key_transition;
  bool user_locked = false;
  std::optional<AuxiliaryRecord> auxiliary_record;
};

constexpr size_t kPersonPublicIdentitySize = 16 + 1184 + 32 + 1952 + 32;  // 3,216

// ---------------------------------------------------------------- guards

class VaultRuntimeState;

// Held read permit of `slots` for one vault id; releases on destruction.
class SlotReadGuard {
 public:
  SlotReadGuard(SlotReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), id_(o.id_), state_(o.state_) {}
  SlotReadGuard& operator=(SlotReadGuard&&) = delete;
  SlotReadGuard(const SlotReadGuard&) = delete;
  ~SlotReadGuard() { release(); }
  const VaultId& vault_id() const { return id_; }
  void release();
  bool held() const { return lock_ != nullptr; }

 private:
  friend class VaultRuntimeState;
  SlotReadGuard(RwLock* lock, VaultId id, const VaultRuntimeState* state) : lock_(lock), id_(id), state_(state) {}
  RwLock* lock_;
  VaultId id_;
  const VaultRuntimeState* state_;
};

struct KeyGuard {
  SlotReadGuard guard;
  KeyTier tier;
  Digest32 meta_digest;
};

struct ItemsKeyGuard {
  SlotReadGuard guard;
  Key32 items_key;
  MetaVaultId meta_vault_id;
  KeyTier tier;
};

struct ItemsKeys {
  Key32 items_key;
  MetaVaultId meta_vault_id;
  KeyTier tier;
};

struct OwnerKeys {
  Key32 owner_key;
  Digest32 meta_digest;
};

// The active vault read once under one guard: its id with its keys, so a
// step never pairs one vault's id with another vault's key.
struct ActiveVaultKeys {
  VaultId id;
  std::optional<Key32> owner_key;
  std::optional<KeyTier> tier;
  Digest32 meta_digest{};
};

struct GroupTierKeys {
  Key32 group_key;
  Key32 items_key;
  MetaVaultId meta_vault_id;
};

// What `install_member_unlocked_slot` may install into the person session.
struct MemberPersonIdentity {
  PersonId person_id{};
  PersonKeypair keypair;  // built by person_keypair_from_seed
  std::optional<ProfileKeys> profile_keys;
  std::optional<std::string> pending_key_transition;
};

// ---------------------------------------------------------------- the state

class AuthPermit;

class VaultRuntimeState {
 public:
  VaultRuntimeState() = default;
  VaultRuntimeState(const VaultRuntimeState&) = delete;
  VaultRuntimeState& operator=(const VaultRuntimeState&) = delete;

  // The application folder: import-staging folders are only ever deleted
  // beneath it (or beneath a vault folder inside it).
  void set_application_dir(std::filesystem::path dir);
  std::optional<std::filesystem::path> application_dir() const;

  // Slot-map queries (read).
  std::optional<VaultId> active_vault_id() const;
  std::optional<VaultId> focused_vault_id() const;
  SlotKind slot_kind(const VaultId& id) const;
  SlotKind focused_slot_kind() const;
  SlotReadGuard vault_slot_read(const VaultId& id) const;
  SlotReadGuard active_slot_read() const;
  const Slot& lookup_vault_slot(const SlotReadGuard& guard) const;
  std::optional<KeyTier> active_key_tier() const;
  std::optional<KeyGuard> active_key_guard() const;
  std::optional<ItemsKeyGuard> active_items_key_guard() const;
  std::optional<ItemsKeys> unlocked_items_keys() const;
  std::optional<Key32> active_owner_key() const;
  std::optional<OwnerKeys> active_owner_keys() const;
  std::optional<GroupTierKeys> group_tier_keys() const;
  std::optional<ActiveVaultKeys> active_vault_keys() const;
  std::optional<Key32> recovering_slot_key() const;
  std::optional<std::pair<std::string, uint8_t>> import_source_dir(const VaultId& id) const;
  // Ids of every slot, with their kinds (diagnostics and tests).
  std::vector<std::pair<VaultId, SlotKind>> slot_kinds() const;

  // Slot-map changes (write). Each takes the `slots` write lock with
  // RwLock::lock_async, so a task that waits for readers never blocks its
  // thread, and holds it only for its own steps, which never suspend.
  // Callers must not hold a slot read guard.
  asio::awaitable<Slot> install_unlocked_slot(VaultId id, UnlockedSlot slot);
  asio::awaitable<std::optional<Slot>> install_member_unlocked_slot(VaultId id, UnlockedSlot slot,
                                                                    std::optional<MemberPersonIdentity> identity,
                                                                    uint64_t expected_generation);
  asio::awaitable<Slot> force_relock_slot(VaultId id);
  asio::awaitable<void> close_all_import_sources();
  asio::awaitable<void> swap_meta_snapshot(VaultId id, Digest32 expected, Digest32 next);
  asio::awaitable<void> replace_items_key(VaultId id, Key32 items_key);
  asio::awaitable<void> set_group_key(VaultId id, Key32 group_key);
  // Inserts a Recovering or ImportSource slot (the recovery and import-source
  // owners); an Unlocked slot goes through the install operations.
  asio::awaitable<void> insert_slot(VaultId id, Slot slot);
  // Removes and returns one slot (Empty when absent).
  asio::awaitable<Slot> remove_slot(VaultId id);
  // Removes the ImportSource slot with the smallest id whose age is at
  // least `ttl_ms` at `now_ms`.
  asio::awaitable<std::optional<std::pair<VaultId, ImportSourceSlot>>> take_expired_import_source(uint64_t now_ms,
                                                                                                 uint64_t ttl_ms);
  // Removes the smallest-id Recovering slot when it is at least `ttl_ms` old.
  asio::awaitable<std::optional<std::pair<VaultId, RecoveringSlot>>> take_expired_recovering_slot(uint64_t now_ms,
                                                                                                  uint64_t ttl_ms);
  // Under the `slots` write lock: finds the smallest-id Unlocked slot and
  // removes it only when `still_idle()` answers true (called with the lock held).
  template <typename Pred>
  asio::awaitable<std::optional<std::pair<VaultId, UnlockedSlot>>> remove_active_if(Pred still_idle);

  // Runs fn(slot map) with the `slots` write lock held (lock order: `slots`
  // before `person`, so fn may clear the person session); fn must not
  // suspend. From a task; steps that also touch files go to a blocking job
  // with `with_slots_write`.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&, std::map<VaultId, Slot>&>> update_slots(F fn);
  // The same, blocking the calling thread until the lock is free: only in a
  // blocking job (or on another thread that runs no tasks), for steps that
  // must check and change the table and touch files in one hold.
  template <typename F>
  decltype(auto) with_slots_write(F&& fn) {
    std::lock_guard lock(slots_lock_);
    return fn(slots_);
  }

  // Label and icon caches.
  void cache_vault_label(const VaultId& id, std::optional<std::string> label);
  void forget_vault_label(const VaultId& id);
  std::optional<std::string> cached_vault_label(const VaultId& id) const;
  void cache_vault_icon(const VaultId& id, std::optional<std::string> icon);
  void forget_vault_icon(const VaultId& id);
  std::optional<std::string> cached_vault_icon(const VaultId& id) const;

  // Removes a staged import copy: only a folder directly inside one of the
  // program's own "import-staging" folders (under the application folder or
  // a vault folder in it). Errors are ignored.
  void discard_import_staging_dir(const std::string& folder) const;

  // Person session.
  uint64_t person_session_generation() const;
  std::optional<PersonId> person_session_status() const;
  std::optional<PersonKeypair> person_session_snapshot() const;
  std::optional<Bytes> unlocked_person_identity() const;
  std::optional<ProfileKeys> person_profile_keys() const;
  std::optional<Key32> person_join_secret() const;
  bool person_user_locked() const;
  bool install_person_session(uint64_t expected_generation, std::optional<std::string> pending_key_transition,
                              PersonKeypair keypair, const PersonId& person_id,
                              std::optional<ProfileKeys> profile_keys);
  std::optional<PersonKeypair> lock_person_session();
  bool lock_person_session_if_generation(uint64_t expected_generation);
  void stash_person_join_secret(Key32& secret);
  void clear_person_join_secret();
  void mark_person_user_locked();
  void take_person_profile_keys();
  void clear_auxiliary_record();
  // Test and feature seam: the record the session only ever empties.
  void set_auxiliary_record_for_testing(AuxiliaryRecord record);
  bool has_auxiliary_record() const;

  // Activity clock (lock-free).
  void record_activity(uint64_t now_ms);
  uint64_t elapsed_since_mark(uint64_t now_ms);
  uint64_t activity_idle_ms(uint64_t now_ms);
  void stamp_unlock_activity(uint64_t unlocked_at_ms);
  uint32_t auto_lock_seconds() const { return auto_lock_seconds_.load(std::memory_order_relaxed); }
  void store_auto_lock_seconds(uint32_t seconds) { auto_lock_seconds_.store(seconds, std::memory_order_relaxed); }
  uint64_t activity_base_ms() const { return activity_base_ms_.load(std::memory_order_relaxed); }
  uint64_t last_activity_ms() const { return last_activity_ms_.load(std::memory_order_relaxed); }

  bool credential_unlock_seen() const { return credential_unlock_seen_.load(std::memory_order_relaxed); }
  void mark_credential_unlock_seen() { credential_unlock_seen_.store(true, std::memory_order_relaxed); }

  // `auth_permits`: one permit, only ever tried.
  std::optional<AuthPermit> try_auth_permit();

 private:
  friend class SlotReadGuard;
  friend class AuthPermit;

  // Both callers hold the `slots` lock.
  std::optional<VaultId> smallest_of_kind(SlotKind kind) const;
  const UnlockedSlot* active_unlocked() const;
  // Person-session steps; callers hold `person_lock_`.
  std::optional<PersonKeypair> clear_person_session_locked();
  void reset_person_for_install_locked();

  mutable RwLock slots_lock_;
  std::map<VaultId, Slot> slots_;
  mutable RwLock labels_lock_;
  std::map<VaultId, std::string> labels_;
  mutable RwLock icons_lock_;
  std::map<VaultId, std::string> icons_;
  mutable RwLock person_lock_;
  PersonSession person_;

  std::atomic<bool> permit_taken_{false};
  std::atomic<uint64_t> activity_base_ms_{0};
  std::atomic<uint64_t> last_activity_ms_{0};
  std::atomic<uint32_t> auto_lock_seconds_{300};
  std::atomic<bool> credential_unlock_seen_{false};

  mutable std::mutex app_dir_mu_;
  std::optional<std::filesystem::path> app_dir_;
};

// The held `auth_permits` permit; given back on destruction.
class AuthPermit {
 public:
  AuthPermit(AuthPermit&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  AuthPermit& operator=(AuthPermit&&) = delete;
  ~AuthPermit();

 private:
  friend class VaultRuntimeState;
  explicit AuthPermit(VaultRuntimeState* s) : state_(s) {}
  VaultRuntimeState* state_;
};

template <typename Pred>
asio::awaitable<std::optional<std::pair<VaultId, UnlockedSlot>>> VaultRuntimeState::remove_active_if(Pred still_idle) {
  co_await slots_lock_.lock_async();
  std::unique_lock lock(slots_lock_, std::adopt_lock);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id || !still_idle()) co_return std::nullopt;
  auto node = slots_.extract(*id);
  co_return std::make_pair(*id, std::move(std::get<UnlockedSlot>(node.mapped())));
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&, std::map<VaultId, Slot>&>> VaultRuntimeState::update_slots(F fn) {
  co_await slots_lock_.lock_async();
  std::unique_lock lock(slots_lock_, std::adopt_lock);
  co_return fn(slots_);
}

}  // namespace zuvo
