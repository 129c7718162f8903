// The do-nothing defaults of the unlock roles.
#include "core/session/roles.h"

#include <system_error>

namespace zuvo {

// Answers each role call that a derived class does not override, with results meaning "nothing
// there" or "could not do it", so an unlock can run with a feature absent. The calls are
// independent and share no state; apart from remove_sealed_vault_label, which deletes a file, they
// neither read nor change anything. Out-parameters such as the prefs error and the staged meta are
// left untouched. The asynchronous ones finish without suspending on other work.
std::optional<UnlockPrefs> UnlockPrefsRole::read_prefs(const std::filesystem::path&, const VaultRuntimeState&,
                                                       PrefsReadError*) {
  return UnlockPrefs{};
}

asio::awaitable<void> SyncStateRole::set_meta_baseline(const std::filesystem::path&, const std::string&) { co_return; }
asio::awaitable<bool> SyncStateRole::published(const std::filesystem::path&) { co_return false; }
// Unreadable rather than Absent: nothing was looked up, so the answer must not claim that the key
// is missing.
DeviceKeyStatus SyncStateRole::device_key_status(const std::string&) { return DeviceKeyStatus::Unreadable; }
asio::awaitable<void> SyncStateRole::write_content_epoch(const std::filesystem::path&, uint64_t) { co_return; }
asio::awaitable<void> SyncStateRole::arm_rebase_after_move(const std::filesystem::path&) { co_return; }

void VaultLabelRole::write_back_vault_label(const std::filesystem::path&, const VaultId&,
                                            const std::optional<std::string>&) {}
// The outcome Failed and its error kind come from the struct's member initialisers; changing those
// changes this answer.
LabelKeyLookup VaultLabelRole::vault_label_key(const std::string&) { return LabelKeyLookup{}; }
bool VaultLabelRole::remove_sealed_vault_label(const std::filesystem::path& vault_dir) {
  std::error_code ec;
  std::filesystem::remove(vault_dir / "vault.label", ec);
  // A missing file sets no error, so it counts as removed and a repeated call still returns true.
  // False means that the file system refused.
  return !ec;
}

MigrationStepResult MigrationRole::stage_meta_b2b(const Bytes&, Bytes*) { return MigrationStepResult::OtherFailure; }
asio::awaitable<MigrationStepResult> MigrationRole::finish_b2b_journal(VaultIo&, const Bytes&,
                                                                       const std::filesystem::path&) {
  // Must not be Ok: no store was moved, and Ok would report the journal as finished.
  co_return MigrationStepResult::OtherFailure;
}
asio::awaitable<void> MigrationRole::purge_prior_generation_stores(VaultIo&, const std::filesystem::path&) {
  co_return;
}

std::optional<std::string> PersonAccountRole::person_key_transition_pending() { return std::nullopt; }
asio::awaitable<void> PersonAccountRole::load_person_identity(VaultIo&, const std::filesystem::path&) { co_return; }
asio::awaitable<std::optional<std::array<uint8_t, 16>>> PersonAccountRole::device_actor_person_id(
    VaultIo&, const std::filesystem::path&) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<std::string>> PersonAccountRole::person_auth_person_id(VaultIo&,
                                                                                   const std::filesystem::path&) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<std::array<uint8_t, 16>>> PersonAccountRole::write_account_record(VaultIo&,
                                                                                              const VaultId&) {
  co_return std::nullopt;
}
std::optional<PersonAccountRole::CarrierIdentity> PersonAccountRole::open_person_vault_carrier(const VaultId&,
                                                                                             const Key32&) {
  return std::nullopt;
}

// Leaves the registry as it is, which is not the same as emptying it.
void PairingRole::load_pairing_registry(const nlohmann::json&) {}

asio::awaitable<std::optional<std::string>> MembershipRole::drain_rotation_outbox(const VaultPathProvider&, VaultIo&,
                                                                                 VaultRuntimeState&) {
  // Here none is the good result: a value would be the error kind of a drain that did not
  // complete.
  co_return std::nullopt;
}
asio::awaitable<void> MembershipRole::claim_device_binding(const VaultPathProvider&, VaultIo&, VaultRuntimeState&,
                                                           const std::filesystem::path&) {
  co_return;
}
asio::awaitable<std::optional<std::map<std::string, DeviceBindingRow>>> MembershipRole::load_device_bindings(
    VaultIo&, const std::filesystem::path&, const Key32&) {
  // None says that the rows could not be loaded; an empty map would say that the vault has no
  // rows.
  co_return std::nullopt;
}

asio::awaitable<void> RekeyRole::keep_replaced_vault_meta(const std::filesystem::path&, const std::string&) {
  co_return;
}
asio::awaitable<void> RekeyRole::republish_vault_meta(const std::filesystem::path&) { co_return; }

}  // namespace zuvo
