// The registry of services the unlock paths need from other features.
#include "core/plugins/vault_unlock/services.h"

#include "core/account/key.h"
#include "core/plugins/device_binding/claim.h"
#include "core/plugins/prefs/unlock_prefs.h"
#include "core/vault_label/label.h"

namespace zuvo {

// Supplies default answers for what the unlock paths ask of other features. Preference reads and
// the device binding claim are forwarded, the label key is read from a keychain, and two files can
// be deleted. The other methods do nothing, return an empty optional or give a fixed refusal, so
// callers must treat these as ordinary results. The methods keep no data between calls, and one
// shared instance serves every caller of default_unlock_services.
std::optional<UnlockPrefs> UnlockServices::read_prefs(const std::filesystem::path& root, const VaultRuntimeState& state,
                                                      PrefsReadError* error) {
  return prefs::read_unlock_prefs(root, state, error);
}
void UnlockServices::set_meta_baseline(const std::filesystem::path&, const std::string&) {}
bool UnlockServices::published(const std::filesystem::path&) { return false; }
// No lookup is made: the answer is Unreadable whatever the id.
DeviceKeyStatus UnlockServices::device_key_status(const std::string&) { return DeviceKeyStatus::Unreadable; }
void UnlockServices::write_content_epoch(const std::filesystem::path&, uint64_t) {}
void UnlockServices::write_back_vault_label(const std::filesystem::path&, const VaultId&,
                                            const std::optional<std::string>&) {}
// Keeps three outcomes apart: the store could not be read, it holds no usable key, or it holds a
// key of exactly 32 bytes. The first two carry a reason name; success leaves it empty.
LabelKeyLookup fetch_vault_label_key(HostKeychain& store, std::string_view vault_id_text) {
  LabelKeyLookup out;
  auto entry = store.get(vault_id_text);
  if (!entry) {
    out.outcome = LabelKeyLookup::Outcome::Failed;
    out.error_kind = vault_label::reason_name(vault_label::label_failure_of(entry.error()).error);
    return out;
  }
  // Set before the check so that the NoKey return already has its reason; the success path clears
  // it again.
  out.error_kind = vault_label::reason_name(vault_label::LabelError::KeyMissing);
  // The store's answer is an optional inside a result. An absent entry and one of, say, 31 bytes
  // end the same way, so callers get no key of another length.
  if (!*entry || (*entry)->size() != 32) {
    out.outcome = LabelKeyLookup::Outcome::NoKey;
    return out;  // a wrong-length entry wipes itself here
  }
  out.outcome = LabelKeyLookup::Outcome::Key;
  out.key = std::move(**entry);
  out.error_kind.clear();
  return out;
}

// The store is asked for at each call, so the lookup follows whichever one is current.
LabelKeyLookup UnlockServices::vault_label_key(const std::string& vault_id_text) {
  return fetch_vault_label_key(vault_label::current_vault_label_key_store(), vault_id_text);
}
// A file that was not there counts as removed, since the library reports no error for a missing
// path. False means the deletion itself failed.
bool UnlockServices::remove_sealed_vault_label(const std::filesystem::path& vault_dir) {
  std::error_code ec;
  std::filesystem::remove(vault_dir / "vault.label", ec);
  return !ec;
}
// Without the migration feature no journal can be decoded; refusing keeps
// every file as it is.
MigrationStepResult UnlockServices::stage_meta_b2b(const Bytes&, Bytes*) { return MigrationStepResult::OtherFailure; }
MigrationStepResult UnlockServices::finish_b2b_journal(const Bytes&, const std::filesystem::path&) {
  return MigrationStepResult::OtherFailure;
}
void UnlockServices::invalidate_credential(const std::filesystem::path& root) {
  // Taking the error code keeps a failed delete from throwing; the outcome is not passed on.
  std::error_code ec;
  std::filesystem::remove(root / "vault.quickunlock", ec);
}
std::optional<std::string> UnlockServices::person_key_transition_pending() { return std::nullopt; }
void UnlockServices::load_person_identity(const std::filesystem::path&) {}
std::optional<std::array<uint8_t, 16>> UnlockServices::device_actor_person_id(const std::filesystem::path&) {
  return std::nullopt;
}
std::optional<std::string> UnlockServices::person_auth_person_id(const std::filesystem::path&) { return std::nullopt; }
std::optional<std::array<uint8_t, 16>> UnlockServices::write_account_record(const VaultId&) { return std::nullopt; }
std::optional<UnlockServices::CarrierIdentity> UnlockServices::open_person_vault_carrier(const VaultId&,
                                                                                       const Key32&) {
  return std::nullopt;
}
void UnlockServices::load_pairing_registry(const nlohmann::json&) {}
std::optional<std::string> UnlockServices::drain_rotation_outbox(VaultRuntimeState&) { return std::nullopt; }
asio::awaitable<void> UnlockServices::claim_device_binding(const VaultPathProvider& paths, VaultIo& io,
                                                          VaultRuntimeState& state, const std::filesystem::path& root) {
  // Note the changed order: `root` comes before `state` in this call.
  co_await device_binding::claim_device_binding(paths, io, root, state);
}
std::optional<std::map<std::string, DeviceBindingRow>> UnlockServices::load_device_bindings(const Key32&,
                                                                                            const VaultId&) {
  return std::nullopt;
}

std::shared_ptr<UnlockServices> default_unlock_services() {
  // Built on the first call, and the language makes that initialisation thread-safe.
  static auto services = std::make_shared<UnlockServices>();
  return services;
}

}  // namespace zuvo
