// The operations of the vault runtime state that span its parts.
#include "core/session/state.h"

#include <vector>

#include "core/session/events.h"

namespace zuvo {
using namespace vault_unlock;  // events

namespace {
// Puts `slot` in for `id` (the lock held); returns what it displaced: the
// previously active vault's slot, else the slot it replaced.
Slot put_unlocked(SlotMap& slots, const VaultId& id, UnlockedSlot slot) {
  // Example: A is Unlocked, B is Recovering and B gets installed. A's slot is returned, and B's
  // Recovering slot is dropped here with its keys. If B was itself the Unlocked one, there is no
  // `displaced` and B's old slot is returned.
  Slot displaced;
  if (auto prior = smallest_slot_of_kind(slots, SlotKind::Unlocked); prior && *prior != id)
    displaced = std::move(slots.extract(*prior).mapped());
  Slot replaced;
  if (auto it = slots.find(id); it != slots.end()) replaced = std::move(it->second);
  slots[id] = std::move(slot);
  if (!std::holds_alternative<std::monostate>(displaced)) return displaced;
  return replaced;
}
}  // namespace

asio::awaitable<Slot> VaultRuntimeState::install_unlocked_slot(VaultId id, UnlockedSlot slot) {
  // Must read the time before `slot` is moved into the map below.
  activity.stamp_unlock(slot.unlocked_at_ms);
  co_return co_await slots.update([&](SlotMap& map) {
    Slot out = put_unlocked(map, id, std::move(slot));
    // Runs inside the table write, so nobody holding the table lock sees the new slot paired with
    // the old person session.
    person.with_locked([](PersonSession& p) { p.reset_for_install(); });
    return out;
  });
}

asio::awaitable<std::optional<Slot>> VaultRuntimeState::install_member_unlocked_slot(
    VaultId id, UnlockedSlot slot, std::optional<MemberPersonIdentity> identity, uint64_t expected_generation) {
  co_return co_await slots.update([&](SlotMap& map) -> std::optional<Slot> {
    // The person lock stays held from the generation check to the last field set, so the
    // generation cannot move in between.
    return person.with_locked([&](PersonSession& p) -> std::optional<Slot> {
      if (p.generation != expected_generation) return std::nullopt;  // slot and identity wipe on return
      // Stamped only after the check, so a refused install leaves the clock as it was.
      activity.stamp_unlock(slot.unlocked_at_ms);
      Slot out = put_unlocked(map, id, std::move(slot));
      if (identity) {
        // Example: with `expected_generation` 7 this moves to 8, so a second install that also
        // expects 7 is refused.
        p.generation += 1;
        p.identity.emplace(PersonIdentity{identity->person_id, std::move(identity->keypair)});
        p.profile_keys = std::move(identity->profile_keys);
        p.pending_key_transition = std::move(identity->pending_key_transition);
        p.user_locked = false;
      } else {
        p.reset_for_install();
      }
      return out;
    });
  });
}

asio::awaitable<Slot> VaultRuntimeState::force_relock_slot(VaultId id) {
  Slot removed = co_await slots.update([&](SlotMap& map) {
    Slot out;
    if (auto it = map.find(id); it != map.end()) out = std::move(map.extract(it).mapped());
    // The session is cleared even when `id` had no slot. The returned keypair lives until this
    // lambda ends, still under the table's write lock.
    auto keypair = person.with_locked([](PersonSession& p) { return p.clear(); });  // wiped when dropped
    return out;
  });
  // Done after the write has ended, as the label caches are never held with another lock.
  labels.forget_label(id);
  labels.forget_icon(id);
  co_return removed;
}

asio::awaitable<void> VaultRuntimeState::close_all_import_sources() {
  // Slots are only collected under the write lock; the folder deletions wait until it is free, so
  // slow disk work does not hold up the table.
  std::vector<ImportSourceSlot> removed = co_await slots.update([](SlotMap& map) {
    std::vector<ImportSourceSlot> out;
    for (auto it = map.begin(); it != map.end();) {
      if (auto* s = std::get_if<ImportSourceSlot>(&it->second)) {
        out.push_back(std::move(*s));
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  });
  for (const auto& s : removed) staging.discard(s.source_dir);
  // Counts slots dropped, not folders deleted, since `discard` reports nothing. Taken before
  // `clear()`, which destroys the keys ahead of the log event.
  size_t count = removed.size();
  removed.clear();
  if (count > 0)
    log_event(EventLevel::Info, "import source slots dropped and zeroized with the vault session",
              {{"event", std::string("import_sources_closed_on_teardown")}, {"count", uint64_t{count}}});
}

}  // namespace zuvo
