// The slot table: reads under the shared lock, changes under the task-safe
// write lock.
#include "core/session/slots.h"

#include <algorithm>
#include <shared_mutex>

namespace zuvo {

// Holds the slots of all vaults in one map under one lock and hands out copies, or read guards
// that keep the whole table still. Reads take the shared lock for a moment, or for as long as a
// SlotReadGuard lives. Changes are coroutines that wait in lock_async, then find the slot again,
// since it may have gone or changed kind meanwhile; most then quietly do nothing. Their arguments
// are taken by value, so they survive that wait. No change suspends once it has the write lock.
const char* slot_kind_name(SlotKind kind) {
  switch (kind) {
    case SlotKind::Empty: return "Empty";
    case SlotKind::Recovering: return "Recovering";
    case SlotKind::Unlocked: return "Unlocked";
    case SlotKind::ImportSource: return "ImportSource";
  }
  return "Empty";
}

// The cast needs SlotKind's values in the same order as the alternatives of Slot; reordering one
// without the other mislabels slots.
SlotKind slot_kind_of(const Slot& slot) { return static_cast<SlotKind>(slot.index()); }

namespace {
// A static, so lookup can return a reference for an unknown id that stays valid after the guard is
// gone.
const Slot& shared_empty_slot() {
  static const Slot empty;
  return empty;
}

// Keys are copied so the result stays usable after the table lock is released. The initialisers
// are positional and must follow ActiveVault's field order; active_vault_in sets the folder later.
ActiveVault active_vault_of(const VaultId& id, const UnlockedSlot& s) {
  ActiveVault out{std::nullopt,    id,           Path(),       slot_key_tier(s), s.items_key.copy(),
                  s.meta_vault_id, std::nullopt, std::nullopt, s.meta_digest,     s.note_docs,
                  s.member_sealing};
  if (s.owner_key) out.owner_key = s.owner_key->copy();
  if (s.group_key) out.group_key = s.group_key->copy();
  for (const auto& k : s.retired_items_keys) out.retired_items_keys.push_back(k.copy());
  return out;
}
}  // namespace

void SlotReadGuard::release() {
  // The pointer is cleared before the unlock, so a second release does nothing and the reader
  // count drops once.
  if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
}

std::optional<VaultId> smallest_slot_of_kind(const SlotMap& slots, SlotKind kind) {
  for (const auto& [id, slot] : slots)
    if (slot_kind_of(slot) == kind) return id;
  return std::nullopt;
}

// Takes no lock: the caller must already hold lock_, shared or exclusive.
std::optional<VaultId> SlotTable::smallest_of_kind(SlotKind kind) const { return smallest_slot_of_kind(slots_, kind); }

std::optional<VaultId> SlotTable::active_id() const {
  std::shared_lock l(lock_);
  return smallest_of_kind(SlotKind::Unlocked);
}

std::optional<VaultId> SlotTable::focused_id() const {
  std::shared_lock l(lock_);
  // An unlocked vault wins whatever its id: with 01 recovering and 05 unlocked, the answer is 05.
  if (auto id = smallest_of_kind(SlotKind::Unlocked)) return id;
  return smallest_of_kind(SlotKind::Recovering);
}

SlotKind SlotTable::kind(const VaultId& id) const {
  std::shared_lock l(lock_);
  auto it = slots_.find(id);
  return it == slots_.end() ? SlotKind::Empty : slot_kind_of(it->second);
}

SlotKind SlotTable::focused_kind() const {
  auto id = focused_id();
  return id ? kind(*id) : SlotKind::Empty;
}

std::optional<ActiveVault> SlotTable::active_vault(GuardHold hold) const {
  auto guard = read_active();
  // Checked again under the guard, because read_active picked the id before taking it and the slot
  // may have changed between.
  const auto* s = std::get_if<UnlockedSlot>(&lookup(guard));
  if (!s) return std::nullopt;  // the guard is released here
  ActiveVault out = active_vault_of(guard.vault_id(), *s);
  // Comes after the copying, which still needs the guard's id and the slot it protects. Without
  // Keep the guard ends with this function.
  if (hold == GuardHold::Keep) out.guard.emplace(std::move(guard));
  return out;
}

Result<ActiveVault, ActiveVaultError> SlotTable::active_vault_in(const VaultPathProvider& paths, GuardHold hold) const {
  auto vault = active_vault(hold);
  if (!vault) return std::unexpected(ActiveVaultError::NotUnlocked);
  auto root = resolve_vault_root(paths, vault->id);
  // On this return the copied keys, and a kept guard, go with the local vault.
  if (!root) return std::unexpected(ActiveVaultError::RootUnresolved);
  vault->folder = std::move(*root);
  return std::move(*vault);
}

std::optional<Key32> SlotTable::recovering_key() const {
  std::shared_lock l(lock_);
  auto id = smallest_of_kind(SlotKind::Recovering);
  if (!id) return std::nullopt;
  return std::get<RecoveringSlot>(slots_.at(*id)).root_key.copy();
}

std::optional<std::pair<std::string, uint8_t>> SlotTable::import_source_dir(const VaultId& id) const {
  std::shared_lock l(lock_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  const auto* s = std::get_if<ImportSourceSlot>(&it->second);
  if (!s) return std::nullopt;
  return std::make_pair(s->source_dir, s->source_flag);
}

std::vector<std::pair<VaultId, SlotKind>> SlotTable::kinds() const {
  std::shared_lock l(lock_);
  std::vector<std::pair<VaultId, SlotKind>> out;
  for (const auto& [id, slot] : slots_) out.emplace_back(id, slot_kind_of(slot));
  return out;
}

SlotReadGuard SlotTable::read(const VaultId& id) const {
  // The lock covers the whole table, so a guard for one vault holds off writers to every vault.
  // The guard returned below owns the release.
  lock_.lock_shared();
  return SlotReadGuard(&lock_, id, this);
}

SlotReadGuard SlotTable::read_active() const {
  auto id = active_id();
  // With no vault unlocked the caller still gets a held guard, on the legacy id; lookup then shows
  // what that slot holds.
  if (!id) id = legacy_vault_id();
  return read(*id);
}

const Slot& SlotTable::lookup(const SlotReadGuard& guard) const {
  // A guard from another table holds another lock, which would not protect this map.
  if (!guard.held() || guard.table_ != this) invariant_failure("slot lookup without a held guard");
  auto it = slots_.find(guard.vault_id());
  return it == slots_.end() ? shared_empty_slot() : it->second;
}

// ---------------------------------------------------------------- writes

asio::awaitable<void> SlotTable::swap_meta_snapshot(VaultId id, Digest32 expected, Digest32 next) {
  co_await lock_.lock_async();
  // lock_async already took the lock; adopting it only arranges the release. Locking again would
  // wait forever on itself.
  std::unique_lock l(lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  auto* s = std::get_if<UnlockedSlot>(&it->second);
  // Compare and swap: if the digest is no longer the one the caller saw, the newer value stays.
  if (s && s->meta_digest == expected) s->meta_digest = next;
}

asio::awaitable<void> SlotTable::replace_items_key(VaultId id, Key32 items_key) {
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  auto* s = std::get_if<UnlockedSlot>(&it->second);
  if (!s || s->items_key == items_key) co_return;
  // Going from key A to B retires A; going back to A retires B and takes A off the list, leaving B
  // alone. The list thus holds no duplicates and never the current key.
  const bool known = std::any_of(s->retired_items_keys.begin(), s->retired_items_keys.end(),
                                 [&](const Key32& k) { return k == s->items_key; });
  if (!known) s->retired_items_keys.push_back(std::move(s->items_key));
  // A key rotated back to is current again.
  std::erase_if(s->retired_items_keys, [&](const Key32& k) { return k == items_key; });
  // Must come last: the old key is compared and retired above, and this overwrites it.
  s->items_key = std::move(items_key);
}

asio::awaitable<void> SlotTable::set_member_sealing(VaultId id, std::shared_ptr<const MemberSealing> sealing) {
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  // Swaps the pointer, not the object, so whoever still shares the earlier sealing keeps it
  // unchanged.
  if (auto* s = std::get_if<UnlockedSlot>(&it->second)) s->member_sealing = std::move(sealing);
}

asio::awaitable<void> SlotTable::set_group_key(VaultId id, Key32 group_key) {
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  if (auto* s = std::get_if<UnlockedSlot>(&it->second)) slot_set_group_key(*s, std::move(group_key));
}

asio::awaitable<void> SlotTable::insert(VaultId id, Slot slot) {
  // Checked before the lock is taken, so a refused slot leaves the table untouched.
  if (std::holds_alternative<UnlockedSlot>(slot) || std::holds_alternative<std::monostate>(slot))
    invariant_failure("insert_slot takes only Recovering or ImportSource slots");
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  slots_[id] = std::move(slot);
}

asio::awaitable<Slot> SlotTable::remove(VaultId id) {
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return Slot{};
  co_return std::move(slots_.extract(it).mapped());
}

asio::awaitable<std::optional<std::pair<VaultId, ImportSourceSlot>>> SlotTable::take_expired_import_source(
    uint64_t now_ms, uint64_t ttl_ms) {
  // A clock behind the opening time counts as age 0 instead of wrapping to a huge number. Opened
  // at 5,000 with a ttl of 60,000, a slot expires at exactly 65,000.
  auto expired = [&](const ImportSourceSlot& s) { return (now_ms > s.opened_at_ms ? now_ms - s.opened_at_ms : 0) >= ttl_ms; };
  {
    // The block ends the shared lock before lock_async; held across it, this reader would keep its
    // own writer waiting forever.
    std::shared_lock l(lock_);
    bool any = false;
    for (const auto& [id, slot] : slots_)
      if (const auto* s = std::get_if<ImportSourceSlot>(&slot); s && expired(*s)) any = true;
    if (!any) co_return std::nullopt;
  }
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  // Searched afresh, as the table may have changed between the locks. One slot is taken per call,
  // so several expired ones need several calls.
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (auto* s = std::get_if<ImportSourceSlot>(&it->second); s && expired(*s)) {
      VaultId id = it->first;
      // Moved out before the erase, which destroys the entry that s points into.
      ImportSourceSlot out = std::move(*s);
      slots_.erase(it);
      co_return std::make_pair(id, std::move(out));
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::pair<VaultId, RecoveringSlot>>> SlotTable::take_expired_recovering(uint64_t now_ms,
                                                                                                      uint64_t ttl_ms) {
  auto age_of = [&](const RecoveringSlot& s) { return now_ms > s.started_at_ms ? now_ms - s.started_at_ms : 0; };
  {
    // The pass runs every few seconds: the write lock only when there is work.
    std::shared_lock l(lock_);
    auto id = smallest_of_kind(SlotKind::Recovering);
    if (!id || age_of(std::get<RecoveringSlot>(slots_.at(*id))) < ttl_ms) co_return std::nullopt;
  }
  co_await lock_.lock_async();
  std::unique_lock l(lock_, std::adopt_lock);
  // Picked and aged again: the slot seen under the shared lock may have been removed or replaced
  // by a younger one.
  auto id = smallest_of_kind(SlotKind::Recovering);
  if (!id) co_return std::nullopt;
  auto& s = std::get<RecoveringSlot>(slots_.at(*id));
  if (age_of(s) < ttl_ms) co_return std::nullopt;
  RecoveringSlot out = std::move(s);
  slots_.erase(*id);
  co_return std::make_pair(*id, std::move(out));
}

}  // namespace zuvo
