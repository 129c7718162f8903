// The process-wide vault runtime state.
#include "core/plugins/vault_unlock/state.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>

#include "core/plugins/vault_unlock/events.h"
#include "core/plugins/vault_unlock/ids.h"

namespace zuvo {
using namespace vault_unlock;  // events

// Holds the vault slots, the person session, cached labels and icons, and the activity clock,
// guarded by separate locks or atomics. Slot readers take slots_lock_ shared and either copy
// values out or return a guard that keeps it held. Slot writers are coroutines that wait in
// lock_async and then adopt the lock. Where both are needed, slots_lock_ is taken before
// person_lock_. Setting or clearing the person's identity raises a generation number, and later
// installs that name an older number are refused.
void invariant_failure(const char* message) { throw std::logic_error(message); }

// ---------------------------------------------------------------- RwLock

void RwLock::lock_shared() {
  std::unique_lock l(mu_);
  // Readers wait for an active writer only, not for a waiting one. A thread that already holds a
  // read guard can therefore take the lock shared again without blocking on a queued writer.
  cv_.wait(l, [&] { return !writer_; });
  ++readers_;
}

void RwLock::unlock_shared() {
  std::lock_guard l(mu_);
  // Only the last reader wakes the waiters, since a writer cannot enter before the count is 0.
  // With three readers, the first two leave silently.
  if (--readers_ == 0) cv_.notify_all();
}

void RwLock::lock() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

// Does not wait for holders; it takes the inner mutex just long enough to test and set the flag.
// lock_async is built on it.
bool RwLock::try_lock() {
  std::lock_guard l(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

// Ownership is a flag and not tied to a thread, so a coroutine may take the lock on one thread and
// release it on another.
void RwLock::unlock() {
  std::lock_guard l(mu_);
  writer_ = false;
  // Readers and writers wait on the same condition variable, so all must wake and test their own
  // condition.
  cv_.notify_all();
}

// Polls instead of blocking, which leaves the executor's thread free for other coroutines. The
// pauses run 1, 2, 4, 8, 8 ms and so on. On return the caller owns the lock exclusively and must
// release it, which the writers below do by adopting it.
asio::awaitable<void> RwLock::lock_async() {
  if (try_lock()) co_return;
  // Holders keep the lock for a few steps or one task's blocking job; a
  // short doubling pause keeps the wait after a release small.
  constexpr auto kLongestPause = std::chrono::milliseconds(8);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  while (!try_lock()) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// ---------------------------------------------------------------- slots

const char* slot_kind_name(SlotKind kind) {
  switch (kind) {
    case SlotKind::Empty: return "Empty";
    case SlotKind::Recovering: return "Recovering";
    case SlotKind::Unlocked: return "Unlocked";
    case SlotKind::ImportSource: return "ImportSource";
  }
  // Reached only by a value outside the enumerators, which then reads as empty.
  return "Empty";
}

// Relies on SlotKind listing its values in the same order as the alternatives of the Slot variant.
// Reordering just one of them would mislabel slots everywhere.
SlotKind slot_kind_of(const Slot& slot) { return static_cast<SlotKind>(slot.index()); }

namespace {
// One lasting empty slot lets a lookup return a reference for an unknown id without inserting an
// entry into the map.
const Slot& shared_empty_slot() {
  static const Slot empty;
  return empty;
}
}  // namespace

void SlotReadGuard::release() {
  // The pointer is cleared before unlocking, so a second release does nothing and the reader count
  // drops once.
  if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
}

AuthPermit::~AuthPermit() {
  // A permit without a state frees nothing. The release store pairs with the exchange in
  // try_auth_permit, so the next holder sees what this one wrote.
  if (state_) state_->permit_taken_.store(false, std::memory_order_release);
}

// Hands out at most one permit at a time. It does not queue: while a permit is alive, another
// caller gets nullopt at once.
std::optional<AuthPermit> VaultRuntimeState::try_auth_permit() {
  bool expected = false;
  if (!permit_taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
  return AuthPermit(this);
}

void VaultRuntimeState::set_application_dir(std::filesystem::path dir) {
  std::lock_guard l(app_dir_mu_);
  app_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> VaultRuntimeState::application_dir() const {
  std::lock_guard l(app_dir_mu_);
  return app_dir_;
}

// Takes no lock itself; the caller must hold slots_lock_, shared or exclusive.
std::optional<VaultId> VaultRuntimeState::smallest_of_kind(SlotKind kind) const {
  // std::map iterates in id order, which is the byte order of the ids.
  for (const auto& [id, slot] : slots_)
    if (slot_kind_of(slot) == kind) return id;
  return std::nullopt;
}

// The caller must hold slots_lock_ for as long as it uses the pointer, which leads into the map.
const UnlockedSlot* VaultRuntimeState::active_unlocked() const {
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return nullptr;
  return &std::get<UnlockedSlot>(slots_.at(*id));
}

std::optional<VaultId> VaultRuntimeState::active_vault_id() const {
  std::shared_lock l(slots_lock_);
  return smallest_of_kind(SlotKind::Unlocked);
}

// An unlocked slot wins even over a recovering one with a smaller id: with id 1 recovering and id
// 2 unlocked, the answer is 2.
std::optional<VaultId> VaultRuntimeState::focused_vault_id() const {
  std::shared_lock l(slots_lock_);
  if (auto id = smallest_of_kind(SlotKind::Unlocked)) return id;
  return smallest_of_kind(SlotKind::Recovering);
}

SlotKind VaultRuntimeState::slot_kind(const VaultId& id) const {
  std::shared_lock l(slots_lock_);
  auto it = slots_.find(id);
  return it == slots_.end() ? SlotKind::Empty : slot_kind_of(it->second);
}

SlotKind VaultRuntimeState::focused_slot_kind() const {
  // The lock is taken once for the id and again for the kind. A slot removed in between reads as
  // Empty.
  auto id = focused_vault_id();
  return id ? slot_kind(*id) : SlotKind::Empty;
}

// The shared lock passes to the returned guard, and slot writers wait until that guard is
// released. The guard also carries the id and this state for lookup_vault_slot to check.
SlotReadGuard VaultRuntimeState::vault_slot_read(const VaultId& id) const {
  slots_lock_.lock_shared();
  return SlotReadGuard(&slots_lock_, id, this);
}

SlotReadGuard VaultRuntimeState::active_slot_read() const {
  // The id is found under one lock and the guard taken under a second, so the slot may have
  // changed by then. Callers must test the slot's kind again, as the key guard methods below do.
  auto id = active_vault_id();
  // With nothing unlocked, the legacy id stands in, so that there is still an id to guard.
  if (!id) id = legacy_vault_id();
  return vault_slot_read(*id);
}

// The returned reference is good only while the guard is held. A released guard, or one from
// another state object, throws.
const Slot& VaultRuntimeState::lookup_vault_slot(const SlotReadGuard& guard) const {
  if (!guard.held() || guard.state_ != this) invariant_failure("slot lookup without a held guard");
  auto it = slots_.find(guard.vault_id());
  return it == slots_.end() ? shared_empty_slot() : it->second;
}

std::optional<KeyTier> VaultRuntimeState::active_key_tier() const {
  std::shared_lock l(slots_lock_);
  const auto* s = active_unlocked();
  if (!s) return std::nullopt;
  return slot_key_tier(*s);
}

std::optional<KeyGuard> VaultRuntimeState::active_key_guard() const {
  auto guard = active_slot_read();
  const auto* s = std::get_if<UnlockedSlot>(&lookup_vault_slot(guard));
  if (!s) return std::nullopt;  // the guard is released here
  // Copied under the lock, which then moves with the guard into the result. Digest and tier thus
  // keep matching the slot for as long as the caller holds the result.
  KeyTier tier = slot_key_tier(*s);
  Digest32 digest = s->meta_digest;
  return KeyGuard{std::move(guard), std::move(tier), digest};
}

// While the caller holds the result, replace_items_key has to wait, so the copied key stays the
// slot's current one. Long holds delay every slot writer.
std::optional<ItemsKeyGuard> VaultRuntimeState::active_items_key_guard() const {
  auto guard = active_slot_read();
  const auto* s = std::get_if<UnlockedSlot>(&lookup_vault_slot(guard));
  if (!s) return std::nullopt;
  Key32 items = s->items_key.copy();
  MetaVaultId mid = s->meta_vault_id;
  KeyTier tier = slot_key_tier(*s);
  return ItemsKeyGuard{std::move(guard), std::move(items), mid, std::move(tier)};
}

// Unlike active_items_key_guard, this lets the lock go on return, so the copied keys are a
// snapshot that a later replacement can outdate.
std::optional<ItemsKeys> VaultRuntimeState::unlocked_items_keys() const {
  std::shared_lock l(slots_lock_);
  for (const auto& [id, slot] : slots_)
    if (const auto* s = std::get_if<UnlockedSlot>(&slot))
      return ItemsKeys{s->items_key.copy(), s->meta_vault_id, slot_key_tier(*s)};
  return std::nullopt;
}

std::optional<Key32> VaultRuntimeState::active_owner_key() const {
  std::shared_lock l(slots_lock_);
  const auto* s = active_unlocked();
  // Two cases give nullopt: no vault is unlocked, or the unlocked one has no owner key.
  if (!s || !s->owner_key) return std::nullopt;
  return s->owner_key->copy();
}

std::optional<OwnerKeys> VaultRuntimeState::active_owner_keys() const {
  std::shared_lock l(slots_lock_);
  const auto* s = active_unlocked();
  if (!s || !s->owner_key) return std::nullopt;
  // Key and digest are copied under one lock hold, so they belong to the same state of the slot.
  return OwnerKeys{s->owner_key->copy(), s->meta_digest};
}

std::optional<GroupTierKeys> VaultRuntimeState::group_tier_keys() const {
  std::shared_lock l(slots_lock_);
  for (const auto& [id, slot] : slots_)
    if (const auto* s = std::get_if<UnlockedSlot>(&slot))
      if (s->group_key && !s->owner_key)
        return GroupTierKeys{s->group_key->copy(), s->items_key.copy(), s->meta_vault_id};
  return std::nullopt;
}

std::optional<ActiveVaultKeys> VaultRuntimeState::active_vault_keys() const {
  std::shared_lock l(slots_lock_);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return std::nullopt;
  const auto& s = std::get<UnlockedSlot>(slots_.at(*id));
  // The result is filled even for a slot without an owner key; its owner_key then stays empty and
  // the tier tells what is held.
  ActiveVaultKeys out{*id, std::nullopt, slot_key_tier(s), s.meta_digest};
  if (s.owner_key) out.owner_key = s.owner_key->copy();
  return out;
}

std::optional<Key32> VaultRuntimeState::recovering_slot_key() const {
  std::shared_lock l(slots_lock_);
  auto id = smallest_of_kind(SlotKind::Recovering);
  if (!id) return std::nullopt;
  return std::get<RecoveringSlot>(slots_.at(*id)).root_key.copy();
}

// An unknown id and a slot of another kind give the same nullopt.
std::optional<std::pair<std::string, uint8_t>> VaultRuntimeState::import_source_dir(const VaultId& id) const {
  std::shared_lock l(slots_lock_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  const auto* s = std::get_if<ImportSourceSlot>(&it->second);
  if (!s) return std::nullopt;
  return std::make_pair(s->source_dir, s->source_flag);
}

std::vector<std::pair<VaultId, SlotKind>> VaultRuntimeState::slot_kinds() const {
  std::shared_lock l(slots_lock_);
  std::vector<std::pair<VaultId, SlotKind>> out;
  for (const auto& [id, slot] : slots_) out.emplace_back(id, slot_kind_of(slot));
  return out;
}

// ---------------------------------------------------------------- writes

void VaultRuntimeState::reset_person_for_install_locked() {
  // The caller holds person_lock_. Raising the number makes a person install in progress fail: one
  // that read 7 is refused once this is 8. The join secret, the auxiliary record and the user lock
  // flag stay as they are, unlike in clear_person_session_locked.
  person_.generation += 1;
  person_.identity.reset();
  person_.profile_keys.reset();
  person_.pending_key_transition.reset();
}

// An unlock counts as activity, so idle time starts again from it. If the clock has no base yet,
// the unlock time becomes the base and 0 is stored.
void VaultRuntimeState::stamp_unlock_activity(uint64_t unlocked_at_ms) {
  last_activity_ms_.store(elapsed_since_mark(unlocked_at_ms), std::memory_order_relaxed);
}

// Keeps at most one vault unlocked: an unlocked slot under another id is taken out before the new
// one goes in. The return value is that slot, or else the one formerly under `id`, which may be
// empty.
asio::awaitable<Slot> VaultRuntimeState::install_unlocked_slot(VaultId id, UnlockedSlot slot) {
  stamp_unlock_activity(slot.unlocked_at_ms);
  co_await slots_lock_.lock_async();
  // lock_async already holds the lock, so the guard only takes over its release. Locking again
  // here would wait forever.
  std::unique_lock l(slots_lock_, std::adopt_lock);
  Slot displaced;
  if (auto prior = smallest_of_kind(SlotKind::Unlocked); prior && *prior != id)
    displaced = std::move(slots_.extract(*prior).mapped());
  Slot replaced;
  if (auto it = slots_.find(id); it != slots_.end()) replaced = std::move(it->second);
  slots_[id] = std::move(slot);
  {
    // Still inside slots_lock_, so no slot reader can see the new slot before the former person
    // identity is gone.
    std::lock_guard p(person_lock_);
    reset_person_for_install_locked();
  }
  // If both exist, as when `id` was recovering while another vault was unlocked, the other vault's
  // slot is returned and the replaced one is dropped here.
  if (!std::holds_alternative<std::monostate>(displaced)) co_return std::move(displaced);
  co_return std::move(replaced);
}

// Installs slot and identity together, or changes nothing if the person session has moved on since
// the caller read its generation. nullopt means refused; an optional holding an empty Slot means
// installed with nothing displaced.
asio::awaitable<std::optional<Slot>> VaultRuntimeState::install_member_unlocked_slot(
    VaultId id, UnlockedSlot slot, std::optional<MemberPersonIdentity> identity, uint64_t expected_generation) {
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  // Held from the check to the end, so the generation cannot change between the test and the
  // install.
  std::lock_guard p(person_lock_);
  if (person_.generation != expected_generation) co_return std::nullopt;  // slot and identity wipe on return
  // Comes after the check so that a refused install does not reset the idle time.
  stamp_unlock_activity(slot.unlocked_at_ms);
  Slot displaced;
  if (auto prior = smallest_of_kind(SlotKind::Unlocked); prior && *prior != id)
    displaced = std::move(slots_.extract(*prior).mapped());
  Slot replaced;
  if (auto it = slots_.find(id); it != slots_.end()) replaced = std::move(it->second);
  slots_[id] = std::move(slot);
  // Both branches raise the generation exactly once. Only an install with an identity clears the
  // user lock flag.
  if (identity) {
    person_.generation += 1;
    person_.identity.emplace(PersonIdentity{identity->person_id, std::move(identity->keypair)});
    person_.profile_keys = std::move(identity->profile_keys);
    person_.pending_key_transition = std::move(identity->pending_key_transition);
    person_.user_locked = false;
  } else {
    reset_person_for_install_locked();
  }
  if (!std::holds_alternative<std::monostate>(displaced)) co_return std::optional<Slot>(std::move(displaced));
  co_return std::optional<Slot>(std::move(replaced));
}

// Ends the person session even when `id` has no slot; the returned Slot is then empty.
asio::awaitable<Slot> VaultRuntimeState::force_relock_slot(VaultId id) {
  Slot removed;
  co_await slots_lock_.lock_async();
  {
    std::unique_lock l(slots_lock_, std::adopt_lock);
    if (auto it = slots_.find(id); it != slots_.end()) removed = std::move(slots_.extract(it).mapped());
    std::lock_guard p(person_lock_);
    auto keypair = clear_person_session_locked();  // wiped when dropped
  }
  // The label and icon caches have their own locks and are cleared after the slot lock is
  // released, so these locks do not nest.
  forget_vault_label(id);
  forget_vault_icon(id);
  co_return std::move(removed);
}

// Moves the slots out under the lock and deletes their folders after it is released, so slot
// readers do not wait for the disk.
asio::awaitable<void> VaultRuntimeState::close_all_import_sources() {
  std::vector<ImportSourceSlot> removed;
  co_await slots_lock_.lock_async();
  {
    std::unique_lock l(slots_lock_, std::adopt_lock);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (auto* s = std::get_if<ImportSourceSlot>(&it->second)) {
        removed.push_back(std::move(*s));
        // Erasing returns the next position; stepping on from an erased entry would be undefined.
        // The slot's content has been moved out by then.
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The folder names live in the slots, so this has to come before they are cleared, as does the
  // count for the log.
  for (const auto& s : removed) discard_import_staging_dir(s.source_dir);
  size_t count = removed.size();
  removed.clear();
  if (count > 0)
    log_event(EventLevel::Info, "import source slots dropped and zeroized with the vault session",
              {{"event", std::string("import_sources_closed_on_teardown")}, {"count", uint64_t{count}}});
}

asio::awaitable<void> VaultRuntimeState::swap_meta_snapshot(VaultId id, Digest32 expected, Digest32 next) {
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  auto* s = std::get_if<UnlockedSlot>(&it->second);
  // Compare and swap: the digest changes only if it is still the expected one. A slot reinstalled
  // meanwhile with another digest is left alone, and the caller is not told.
  if (s && s->meta_digest == expected) s->meta_digest = next;
}

asio::awaitable<void> VaultRuntimeState::replace_items_key(VaultId id, Key32 items_key) {
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  // With no unlocked slot under the id nothing is replaced, and the offered key is dropped without
  // a result to say so.
  if (auto* s = std::get_if<UnlockedSlot>(&it->second)) s->items_key = std::move(items_key);
}

asio::awaitable<void> VaultRuntimeState::set_group_key(VaultId id, Key32 group_key) {
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return;
  if (auto* s = std::get_if<UnlockedSlot>(&it->second)) slot_set_group_key(*s, std::move(group_key));
}

asio::awaitable<void> VaultRuntimeState::insert_slot(VaultId id, Slot slot) {
  // Unlocked slots must go through the install methods, which keep a single vault unlocked and
  // reset the person session. The test runs before any waiting.
  if (std::holds_alternative<UnlockedSlot>(slot) || std::holds_alternative<std::monostate>(slot))
    invariant_failure("insert_slot takes only Recovering or ImportSource slots");
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  // A slot already under this id is overwritten and dropped, not returned.
  slots_[id] = std::move(slot);
}

// Takes out the slot alone: the person session and the cached label and icon stay, unlike in
// force_relock_slot.
asio::awaitable<Slot> VaultRuntimeState::remove_slot(VaultId id) {
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return Slot{};
  co_return std::move(slots_.extract(it).mapped());
}

asio::awaitable<std::optional<std::pair<VaultId, ImportSourceSlot>>> VaultRuntimeState::take_expired_import_source(
    uint64_t now_ms, uint64_t ttl_ms) {
  // A clock that went backwards gives age 0 instead of wrapping to a huge number. The limit is
  // inclusive: opened at 1000 with a ttl of 60000, a slot expires at 61000.
  auto expired = [&](const ImportSourceSlot& s) { return (now_ms > s.opened_at_ms ? now_ms - s.opened_at_ms : 0) >= ttl_ms; };
  {
    std::shared_lock l(slots_lock_);
    bool any = false;
    for (const auto& [id, slot] : slots_)
      if (const auto* s = std::get_if<ImportSourceSlot>(&slot); s && expired(*s)) any = true;
    if (!any) co_return std::nullopt;
  }
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  // Searches again, because the slots may have changed while no lock was held. One call takes at
  // most one slot, so several expired ones need several calls.
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (auto* s = std::get_if<ImportSourceSlot>(&it->second); s && expired(*s)) {
      // Copied first, since erasing the entry destroys its key.
      VaultId id = it->first;
      ImportSourceSlot out = std::move(*s);
      slots_.erase(it);
      co_return std::make_pair(id, std::move(out));
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::pair<VaultId, RecoveringSlot>>> VaultRuntimeState::take_expired_recovering_slot(
    uint64_t now_ms, uint64_t ttl_ms) {
  auto age_of = [&](const RecoveringSlot& s) { return now_ms > s.started_at_ms ? now_ms - s.started_at_ms : 0; };
  {
    // The pass runs every few seconds: the write lock only when there is work.
    std::shared_lock l(slots_lock_);
    auto id = smallest_of_kind(SlotKind::Recovering);
    if (!id || age_of(std::get<RecoveringSlot>(slots_.at(*id))) < ttl_ms) co_return std::nullopt;
  }
  co_await slots_lock_.lock_async();
  std::unique_lock l(slots_lock_, std::adopt_lock);
  // Kind and age are tested anew under the write lock; the recovery may have ended, or another
  // begun, since the shared look.
  auto id = smallest_of_kind(SlotKind::Recovering);
  if (!id) co_return std::nullopt;
  auto& s = std::get<RecoveringSlot>(slots_.at(*id));
  if (age_of(s) < ttl_ms) co_return std::nullopt;
  // Moved out before the erase, which would leave `s` dangling.
  RecoveringSlot out = std::move(s);
  slots_.erase(*id);
  co_return std::make_pair(*id, std::move(out));
}

// ---------------------------------------------------------------- labels and icons

void VaultRuntimeState::cache_vault_label(const VaultId& id, std::optional<std::string> label) {
  std::lock_guard l(labels_lock_);
  // An absent label removes the entry, so the cache never stores an empty optional.
  if (label) labels_[id] = std::move(*label);
  else labels_.erase(id);
}

void VaultRuntimeState::forget_vault_label(const VaultId& id) {
  std::lock_guard l(labels_lock_);
  labels_.erase(id);
}

std::optional<std::string> VaultRuntimeState::cached_vault_label(const VaultId& id) const {
  std::shared_lock l(labels_lock_);
  auto it = labels_.find(id);
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

void VaultRuntimeState::cache_vault_icon(const VaultId& id, std::optional<std::string> icon) {
  std::lock_guard l(icons_lock_);
  // The same rule as for labels: no icon means no entry.
  if (icon) icons_[id] = std::move(*icon);
  else icons_.erase(id);
}

void VaultRuntimeState::forget_vault_icon(const VaultId& id) {
  std::lock_guard l(icons_lock_);
  icons_.erase(id);
}

std::optional<std::string> VaultRuntimeState::cached_vault_icon(const VaultId& id) const {
  std::shared_lock l(icons_lock_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

// Deletes a folder only if it sits directly in an "import-staging" folder of a known owner;
// otherwise it returns without a word. With base /app, /app/import-staging/x qualifies, while
// /app/import-staging/x/y does not, as its parent is named x.
void VaultRuntimeState::discard_import_staging_dir(const std::string& folder) const {
  namespace fs = std::filesystem;
  auto base = application_dir();
  if (!base || folder.empty()) return;
  std::error_code ec;
  fs::path target = fs::path(folder);
  // A relative path would depend on the process's current directory.
  if (!target.is_absolute()) return;
  // A staged copy is a real folder, never a link to somewhere else.
  if (fs::is_symlink(target, ec) || !fs::is_directory(target, ec)) return;
  // Resolves links and ".." in the parent folders, so the tests below compare real locations.
  fs::path canon = fs::canonical(target, ec);
  if (ec) return;
  // The base is resolved too, or a base reached through a link would not match. The weak form
  // accepts a path whose last parts do not exist.
  fs::path base_canon = fs::weakly_canonical(*base, ec);
  if (ec) return;
  fs::path staging = canon.parent_path();
  if (staging.filename() != "import-staging") return;
  fs::path owner = staging.parent_path();
  // Three owners count: the base itself, its "vault" folder, and a folder under "vaults" whose
  // name parses as a vault id.
  bool ours = owner == base_canon || owner == base_canon / "vault" ||
              (owner.parent_path() == base_canon / "vaults" && parse_vault_id(owner.filename().string()).has_value());
  if (!ours) return;
  fs::remove_all(canon, ec);
}

// ---------------------------------------------------------------- person session

std::optional<PersonKeypair> VaultRuntimeState::clear_person_session_locked() {
  // The caller holds person_lock_. The number rises even when no identity is present, so an
  // install that is still under way is refused.
  person_.generation += 1;
  person_.profile_keys.reset();
  person_.pending_key_transition.reset();
  person_.join_secret.reset();
  person_.auxiliary_record.reset();
  std::optional<PersonKeypair> out;
  if (person_.identity) {
    // The key pair is moved out, which leaves the caller to decide when it is dropped. The user
    // lock flag is not touched.
    out.emplace(std::move(person_.identity->keypair));
    person_.identity.reset();
  }
  return out;
}

// Read this before preparing a session, then pass it to an install, which checks that nothing has
// changed since.
uint64_t VaultRuntimeState::person_session_generation() const {
  std::shared_lock l(person_lock_);
  return person_.generation;
}

std::optional<PersonId> VaultRuntimeState::person_session_status() const {
  std::shared_lock l(person_lock_);
  if (!person_.identity) return std::nullopt;
  return person_.identity->person_id;
}

std::optional<PersonKeypair> VaultRuntimeState::person_session_snapshot() const {
  std::shared_lock l(person_lock_);
  if (!person_.identity) return std::nullopt;
  return person_.identity->keypair.copy();
}

std::optional<Bytes> VaultRuntimeState::unlocked_person_identity() const {
  std::shared_lock l(person_lock_);
  if (!person_.identity) return std::nullopt;
  // Key pair layout: kem seed 64, kem ek 1184, ed seed 32, ed pk 32,
  // dsa seed 32, dsa vk 1952, fingerprint 32.
  const uint8_t* kp = person_.identity->keypair.bytes().data();
  Bytes out(person_.identity->person_id.begin(), person_.identity->person_id.end());
  // Copies the public parts and skips the three seeds. The offsets add up from the layout: 64 +
  // 1184 + 32 = 1280 for the ed key, 1280 + 32 + 32 = 1344 for the dsa key, and 1344 + 1952 = 3296
  // for the fingerprint. That puts 3200 bytes after the person id.
  out.insert(out.end(), kp + 64, kp + 64 + 1184);
  out.insert(out.end(), kp + 1280, kp + 1280 + 32);
  out.insert(out.end(), kp + 1344, kp + 1344 + 1952);
  out.insert(out.end(), kp + 3296, kp + 3328);
  return out;
}

std::optional<ProfileKeys> VaultRuntimeState::person_profile_keys() const {
  std::shared_lock l(person_lock_);
  if (!person_.profile_keys) return std::nullopt;
  return person_.profile_keys->copy();
}

std::optional<Key32> VaultRuntimeState::person_join_secret() const {
  std::shared_lock l(person_lock_);
  if (!person_.join_secret) return std::nullopt;
  return person_.join_secret->copy();
}

bool VaultRuntimeState::person_user_locked() const {
  std::shared_lock l(person_lock_);
  return person_.user_locked;
}

bool VaultRuntimeState::install_person_session(uint64_t expected_generation,
                                               std::optional<std::string> pending_key_transition,
                                               PersonKeypair keypair, const PersonId& person_id,
                                               std::optional<ProfileKeys> profile_keys) {
  std::lock_guard l(person_lock_);
  // If the caller read 4 and a lock raised it to 5 meanwhile, the install is refused, so a late
  // result cannot reopen a locked session.
  if (person_.generation != expected_generation) return false;  // offered values wipe on return
  person_.generation += 1;
  person_.identity.emplace(PersonIdentity{person_id, std::move(keypair)});
  person_.profile_keys = std::move(profile_keys);
  person_.pending_key_transition = std::move(pending_key_transition);
  person_.user_locked = false;
  return true;
}

std::optional<PersonKeypair> VaultRuntimeState::lock_person_session() {
  std::lock_guard l(person_lock_);
  return clear_person_session_locked();
}

bool VaultRuntimeState::lock_person_session_if_generation(uint64_t expected_generation) {
  std::lock_guard l(person_lock_);
  if (person_.generation != expected_generation) return false;
  // Declared after the lock guard, so the key pair is dropped while the lock is still held.
  auto kp = clear_person_session_locked();
  return true;
}

// Takes a reference so that it can wipe the caller's own copy after storing one. The generation
// stays the same.
void VaultRuntimeState::stash_person_join_secret(Key32& secret) {
  std::lock_guard l(person_lock_);
  person_.join_secret.emplace(secret.copy());
  secure_wipe(secret.data(), secret.size());
}

void VaultRuntimeState::clear_person_join_secret() {
  std::lock_guard l(person_lock_);
  person_.join_secret.reset();
}

void VaultRuntimeState::mark_person_user_locked() {
  std::lock_guard l(person_lock_);
  // The flag outlasts a session lock; only an install that brings an identity sets it back to
  // false.
  person_.user_locked = true;
}

void VaultRuntimeState::take_person_profile_keys() {
  std::lock_guard l(person_lock_);
  // The keys are dropped here, not handed to the caller.
  person_.profile_keys.reset();
}

void VaultRuntimeState::clear_auxiliary_record() {
  std::lock_guard l(person_lock_);
  person_.auxiliary_record.reset();
}

void VaultRuntimeState::set_auxiliary_record_for_testing(AuxiliaryRecord record) {
  std::lock_guard l(person_lock_);
  person_.auxiliary_record.emplace(std::move(record));
}

bool VaultRuntimeState::has_auxiliary_record() const {
  std::shared_lock l(person_lock_);
  return person_.auxiliary_record.has_value();
}

// ---------------------------------------------------------------- activity clock

void VaultRuntimeState::record_activity(uint64_t now_ms) {
  uint64_t base = activity_base_ms_.load(std::memory_order_relaxed);
  // A base of 0 means the clock has not started; the first activity becomes the base. Later times
  // are stored relative to it: with base 1000, activity at 4000 is stored as 3000.
  if (base == 0) {
    activity_base_ms_.store(now_ms, std::memory_order_relaxed);
    last_activity_ms_.store(0, std::memory_order_relaxed);
    return;
  }
  last_activity_ms_.store(now_ms > base ? now_ms - base : 0, std::memory_order_relaxed);
}

// May start the clock as well as read it: with no base yet, `now_ms` becomes the base and the
// result is 0.
uint64_t VaultRuntimeState::elapsed_since_mark(uint64_t now_ms) {
  uint64_t base = activity_base_ms_.load(std::memory_order_relaxed);
  if (base == 0) {
    activity_base_ms_.store(now_ms, std::memory_order_relaxed);
    return 0;
  }
  return now_ms > base ? now_ms - base : 0;
}

uint64_t VaultRuntimeState::activity_idle_ms(uint64_t now_ms) {
  // With base 1000 and last activity stored as 3000, a call at 9000 gives 8000 - 3000 = 5000 ms
  // idle.
  uint64_t elapsed = elapsed_since_mark(now_ms);
  uint64_t last = last_activity_ms_.load(std::memory_order_relaxed);
  // Activity recorded between the two reads can make `last` the larger one; that counts as 0 idle
  // instead of wrapping.
  return elapsed > last ? elapsed - last : 0;
}

}  // namespace zuvo
