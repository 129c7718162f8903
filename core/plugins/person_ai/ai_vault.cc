// One lookup of the active vault for the AI stores.
#include "core/plugins/person_ai/ai_vault.h"

namespace zuvo::person_ai {

namespace {

// Looks up the active vault as one AiStoreVault value and turns that into the storage a command
// works on. Both lookups end in base_of, which moves the folder and owner key out of the lookup
// result, or takes the profile key for a group-only vault. open_ai_store then stays on the disk or
// loads the person profile.
AiStoreVault base_of(ActiveVault& active, const VaultRuntimeState& state) {
  AiStoreVault out{std::move(active.folder), true, active.group_only(), std::nullopt};
  if (out.person_wrapped) {
    if (auto keys = state.person.profile_keys()) out.base_key = std::move(keys->key);
  } else if (active.owner_key) {
    out.base_key = std::move(*active.owner_key);
  }
  return out;
}

}  // namespace

AiStoreVault ai_store_base(const VaultRuntimeState& state) {
  auto active = state.slots.active_vault(GuardHold::Release);
  if (!active) return AiStoreVault{};
  return base_of(*active, state);
}

Result<AiStoreVault, IoFailureKind> ai_store_vault(const VaultRuntimeState& state, const VaultPathProvider& paths) {
  auto active = state.slots.active_vault_in(paths, GuardHold::Release);
  if (!active) {
    if (active.error() == ActiveVaultError::RootUnresolved) return std::unexpected(IoFailureKind::Other);
    // With nothing unlocked, active stays false and no key is set, so open_record_store later
    // answers SlotNotUnlocked.
    auto root = resolve_vault_root_io(paths, std::nullopt);
    if (!root) return std::unexpected(IoFailureKind::Other);
    return AiStoreVault{std::move(*root), false, false, std::nullopt};
  }
  return base_of(*active, state);
}

asio::awaitable<std::optional<AiStoreTarget>> open_ai_store(VaultIo& disk, const VaultRuntimeState& state,
                                                            AiStoreVault vault, bool changing) {
  AiStoreTarget t{std::move(vault), std::nullopt, nullptr, &disk};
  if (!t.vault.person_wrapped) co_return std::move(t);
  // Locked before the load, so a changing command edits a profile read under the lock; the guard
  // travels in the target.
  if (changing) t.person_guard = co_await person_ai_state_lock().lock();
  t.profile = co_await load_person_ai_state(disk, t.vault.root, state);
  if (!t.profile) co_return std::nullopt;
  co_return std::move(t);
}

}  // namespace zuvo::person_ai
