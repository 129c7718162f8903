// What the unlock, post-unlock and lock paths need of features that are
// built elsewhere (preferences, sync state, device bindings, membership,
// person account, vault lifecycle, import). Each call has a do-nothing
// default, so every step runs now; the owning feature overrides it.
#pragma once

#include <cstdint>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_unlock/deps.h"

namespace zuvo {

class VaultRuntimeState;
class HostKeychain;

// The preference keys the post-unlock pipeline applies.
struct UnlockPrefs {
  bool screen_capture_protection = true;
  std::optional<uint32_t> auto_lock_seconds;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  nlohmann::json paired_extensions = nlohmann::json::array();
};

enum class PrefsReadError { SlotNotUnlocked, InvalidVaultMeta, Io };

enum class DeviceKeyStatus { Present, Absent, Unreadable };

struct DeviceBindingRow {
  bool tombstone = false;
  bool has_ed25519 = false;
  bool has_ml_dsa = false;
};

// Result of a b2b migration step: success, an I/O failure, or another failure.
enum class MigrationStepResult { Ok, IoFailure, OtherFailure };

// A label key store lookup: a key, no key, or a store failure.
struct LabelKeyLookup {
  enum class Outcome { Key, NoKey, Failed } outcome = Outcome::Failed;
  SecretBytes key;
  std::string error_kind = "keychain_unavailable";
};

// The vault's label key in `store` under its id text: a 32-byte entry is the
// key; no entry or one of another length is NoKey ("key_missing"); a store
// failure (a locked or absent keyring among them) is Failed, so the caller
// keeps the label file.
LabelKeyLookup fetch_vault_label_key(HostKeychain& store, std::string_view vault_id_text);

class UnlockServices {
 public:
  virtual ~UnlockServices() = default;

  // Preferences (read after unlock). Default: the vault's stored document.
  virtual std::optional<UnlockPrefs> read_prefs(const std::filesystem::path& root, const VaultRuntimeState& state,
                                                PrefsReadError* error);

  // Sync state: set `meta_baseline_hex` under the sync-state lock.
  virtual void set_meta_baseline(const std::filesystem::path& root, const std::string& digest_hex);
  virtual bool published(const std::filesystem::path& vault_dir);
  virtual DeviceKeyStatus device_key_status(const std::string& site);
  virtual void write_content_epoch(const std::filesystem::path& root, uint64_t epoch);

  // Vault lifecycle.
  virtual void write_back_vault_label(const std::filesystem::path& root, const VaultId& id,
                                      const std::optional<std::string>& label);
  // Default: the installed vault-label key store (Failed while none is).
  virtual LabelKeyLookup vault_label_key(const std::string& vault_id_text);
  virtual bool remove_sealed_vault_label(const std::filesystem::path& vault_dir);

  // Shared-vault migration journal (".b2b-migration-journal").
  // Decodes the journal; on success fills `staged_meta` with its vault.meta.
  virtual MigrationStepResult stage_meta_b2b(const Bytes& journal, Bytes* staged_meta);
  virtual MigrationStepResult finish_b2b_journal(const Bytes& journal, const std::filesystem::path& root);
  virtual void invalidate_credential(const std::filesystem::path& root);

  // Person account and enrolment.
  virtual std::optional<std::string> person_key_transition_pending();
  virtual void load_person_identity(const std::filesystem::path& root);
  virtual std::optional<std::array<uint8_t, 16>> device_actor_person_id(const std::filesystem::path& root);
  virtual std::optional<std::string> person_auth_person_id(const std::filesystem::path& account_dir);
  // Key to bind the vault to its account record (16-byte account id).
  virtual std::optional<std::array<uint8_t, 16>> write_account_record(const VaultId& id);

  // The person vault carrier of this device for the vault, opened under
  // the owner key: the person id and key pair, or none.
  struct CarrierIdentity {
    std::array<uint8_t, 16> person_id{};
    PersonKeypair keypair;
  };
  virtual std::optional<CarrierIdentity> open_person_vault_carrier(const VaultId& id, const Key32& owner_key);
  // Replaces the clipper pairing registry with the vault's paired extensions.
  virtual void load_pairing_registry(const nlohmann::json& paired_extensions);

  // Membership and device bindings.
  virtual std::optional<std::string> drain_rotation_outbox(VaultRuntimeState& state);
  virtual void claim_device_binding(VaultRuntimeState& state, const std::filesystem::path& root);
  // Rows keyed by the 32-hex device id; none when they cannot be loaded.
  virtual std::optional<std::map<std::string, DeviceBindingRow>> load_device_bindings(const Key32& group_key,
                                                                                      const VaultId& id);
};

// The do-nothing services.
std::shared_ptr<UnlockServices> default_unlock_services();

}  // namespace zuvo
