// The process-wide vault runtime state, composed of its parts: the slot
// table, the label and icon caches, the person session, the activity clock,
// the single authentication permit and staged deletion of import copies.
// The operations here change more than one part in one step.
//
// At most one vault is Unlocked ("lock-then-unlock"): installing a new
// Unlocked slot removes the previously active one in the same write.
// Lock order: the slot table before the person session; the label and icon
// caches are never held with another lock. Every key field wipes itself when
// its slot is dropped.
//
// Plug-ins reach the session through this file, never through the unlock
// plug-in's code. The parts: slots.h (with each Unlocked slot's note
// documents, note_docs.h), labels.h, person.h, activity.h, permit.h,
// staging.h; the lock is rw_lock.h, the vault id texts ids.h, the event sink
// events.h, the roles of the unlock paths roles.h.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/session/activity.h"
#include "core/session/labels.h"
#include "core/session/permit.h"
#include "core/session/person.h"
#include "core/session/slots.h"
#include "core/session/staging.h"

namespace zuvo {

// What `install_member_unlocked_slot` may install into the person session.
struct MemberPersonIdentity {
  PersonId person_id{};
  PersonKeypair keypair;  // built by person_keypair_from_seed
  std::optional<ProfileKeys> profile_keys;
  std::optional<std::string> pending_key_transition;
};

class VaultRuntimeState {
 public:
  VaultRuntimeState() = default;
  VaultRuntimeState(const VaultRuntimeState&) = delete;
  VaultRuntimeState& operator=(const VaultRuntimeState&) = delete;

  SlotTable slots;
  LabelCache labels;
  PersonSessionStore person;
  ActivityClock activity;
  AuthPermitGate auth_permits;
  ImportStaging staging;

  // Installs the Unlocked slot of `id`, removing the previously active one,
  // and starts a new person-session generation; returns the slot it displaced
  // or replaced (Empty when none).
  asio::awaitable<Slot> install_unlocked_slot(VaultId id, UnlockedSlot slot);
  // The same for a member vault, only while the person session is still at
  // `expected_generation` (none otherwise), with the member's identity.
  asio::awaitable<std::optional<Slot>> install_member_unlocked_slot(VaultId id, UnlockedSlot slot,
                                                                    std::optional<MemberPersonIdentity> identity,
                                                                    uint64_t expected_generation);
  // Removes the slot of `id`, ends the person session and forgets the
  // vault's label and icon.
  asio::awaitable<Slot> force_relock_slot(VaultId id);
  // Drops every ImportSource slot and discards its staged copy.
  asio::awaitable<void> close_all_import_sources();
};

}  // namespace zuvo
