// What the unlock, post-unlock and lock paths ask of features built
// elsewhere, one small interface a role. Every call has a do-nothing default,
// so each step runs before its feature exists; the owning plug-in fills its
// role and the shell puts the roles together (`UnlockServices`,
// core/plugins/vault_unlock/services.h; `desktop_unlock_services` in the
// shell's core_runtime.cc).
//
// Who fills what: UnlockPrefsRole prefs::VaultPrefsReader
// (core/plugins/prefs/unlock_prefs.h); SyncStateRole sync::SyncStateFileRole
// (core/plugins/sync/cycle/state_role.h); VaultLabelRole
// vault_label::LabelKeyStoreRole (core/vault_label/label.h); MigrationRole
// vault_migrate::JournalMigrationRole (core/plugins/vault_migrate/adopt.h);
// PersonAccountRole sync::PersonUnlockRole
// (core/plugins/sync/person/person_account.h); MembershipRole
// device_binding::BindingClaimRole, extended by sync::SyncMembershipRole
// (core/plugins/sync/membership/membership_role.h); RekeyRole reaches
// republish_vault_meta (core/plugins/sync/state/publish.h); PairingRole is
// the shell's.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/vault_io.h"
#include "protocol/person_key.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {

class VaultRuntimeState;

// ---------------------------------------------------------------- preferences

// The preference keys the post-unlock pipeline applies.
struct UnlockPrefs {
  bool screen_capture_protection = true;
  std::optional<uint32_t> auto_lock_seconds;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  nlohmann::json paired_extensions = nlohmann::json::array();
};

enum class PrefsReadError { SlotNotUnlocked, InvalidVaultMeta, Io };

class UnlockPrefsRole {
 public:
  virtual ~UnlockPrefsRole() = default;
  // The unlocked vault's preferences. Default: the defaults.
  virtual std::optional<UnlockPrefs> read_prefs(const std::filesystem::path& root, const VaultRuntimeState& state,
                                                PrefsReadError* error);
};

// ---------------------------------------------------------------- sync state

enum class DeviceKeyStatus { Present, Absent, Unreadable };

class SyncStateRole {
 public:
  virtual ~SyncStateRole() = default;
  // Sets `meta_baseline_hex` under the sync-state lock.
  virtual asio::awaitable<void> set_meta_baseline(const std::filesystem::path& root, const std::string& digest_hex);
  virtual asio::awaitable<bool> published(const std::filesystem::path& vault_dir);
  virtual DeviceKeyStatus device_key_status(const std::string& site);
  virtual asio::awaitable<void> write_content_epoch(const std::filesystem::path& root, uint64_t epoch);
  // Called by the unlock that finishes a stopped move into shared form, once
  // the new vault.meta is written and before its journal goes: sync's
  // re-base flag is armed as the move itself would have armed it.
  virtual asio::awaitable<void> arm_rebase_after_move(const std::filesystem::path& root);
};

// ---------------------------------------------------------------- vault label

// A label key store lookup: a key, no key, or a store failure.
struct LabelKeyLookup {
  enum class Outcome { Key, NoKey, Failed } outcome = Outcome::Failed;
  SecretBytes key;
  std::string error_kind = "keychain_unavailable";
};

class VaultLabelRole {
 public:
  virtual ~VaultLabelRole() = default;
  virtual void write_back_vault_label(const std::filesystem::path& root, const VaultId& id,
                                      const std::optional<std::string>& label);
  // Default: Failed (no key store).
  virtual LabelKeyLookup vault_label_key(const std::string& vault_id_text);
  // Default: removes "vault.label".
  virtual bool remove_sealed_vault_label(const std::filesystem::path& vault_dir);
};

// ---------------------------------------------------------------- migration

// Result of a b2b migration step: success, an I/O failure, or another failure.
enum class MigrationStepResult { Ok, IoFailure, OtherFailure };

// The move of a vault into shared form, as the unlock meets it: the journal
// ".b2b-migration-journal" a stopped migration left, and the stores of an
// earlier key tier when a newer vault.meta is adopted.
class MigrationRole {
 public:
  virtual ~MigrationRole() = default;
  // Decodes the journal; on success fills `staged_meta` with its vault.meta.
  // Default: no journal can be decoded, so every file stays as it is.
  virtual MigrationStepResult stage_meta_b2b(const Bytes& journal, Bytes* staged_meta);
  // Moves the journal's staged stores into place in `root`, checking every
  // digest. Default: OtherFailure, nothing moved.
  virtual asio::awaitable<MigrationStepResult> finish_b2b_journal(VaultIo& io, const Bytes& journal,
                                                                  const std::filesystem::path& root);
  // Removes the stores sealed under the earlier tier, and the quick-unlock
  // credential; every outcome is ignored. Default: removes nothing.
  virtual asio::awaitable<void> purge_prior_generation_stores(VaultIo& io, const std::filesystem::path& root);
};

// ---------------------------------------------------------------- person account

class PersonAccountRole {
 public:
  virtual ~PersonAccountRole() = default;
  virtual std::optional<std::string> person_key_transition_pending();
  // Brings the vault's "sync-state.json" in line with the person of
  // "person-auth.json"; nothing of it reaches the unlock.
  virtual asio::awaitable<void> load_person_identity(VaultIo& io, const std::filesystem::path& root);
  // The 16-byte id this device acts under in the vault, the key of its
  // device-binding row; none when nothing records one.
  virtual asio::awaitable<std::optional<std::array<uint8_t, 16>>> device_actor_person_id(
      VaultIo& io, const std::filesystem::path& root);
  // `person_id_hex` of the folder's "person-auth.json" as stored; none
  // without a record that loads.
  virtual asio::awaitable<std::optional<std::string>> person_auth_person_id(VaultIo& io,
                                                                            const std::filesystem::path& account_dir);
  // Links the vault to its local account in the account record; that
  // account's 16-byte id, which the vault's membership wrap seals.
  virtual asio::awaitable<std::optional<std::array<uint8_t, 16>>> write_account_record(VaultIo& io, const VaultId& id);

  // The person vault carrier of this device for the vault, opened under
  // the owner key: the person id and key pair, or none.
  struct CarrierIdentity {
    std::array<uint8_t, 16> person_id{};
    PersonKeypair keypair;
  };
  virtual std::optional<CarrierIdentity> open_person_vault_carrier(const VaultId& id, const Key32& owner_key);
};

// ---------------------------------------------------------------- clipper pairing

class PairingRole {
 public:
  virtual ~PairingRole() = default;
  // Replaces the clipper pairing registry with the vault's paired extensions.
  virtual void load_pairing_registry(const nlohmann::json& paired_extensions);
};

// ---------------------------------------------------------------- membership

struct DeviceBindingRow {
  bool tombstone = false;
  bool has_ed25519 = false;
  bool has_ml_dsa = false;
};

// Membership and device bindings.
class MembershipRole {
 public:
  virtual ~MembershipRole() = default;
  // Sends what a rotation of this owner's still owes the server; the error
  // kind when that did not complete. Default: nothing owed.
  virtual asio::awaitable<std::optional<std::string>> drain_rotation_outbox(const VaultPathProvider& paths,
                                                                            VaultIo& io, VaultRuntimeState& state);
  // This device's claim of its row in the vault's device bindings.
  virtual asio::awaitable<void> claim_device_binding(const VaultPathProvider& paths, VaultIo& io,
                                                     VaultRuntimeState& state, const std::filesystem::path& root);
  // The rows of the vault's "vault.device-bindings" under the group key
  // (vault id and epoch from the root's "vault.meta"), keyed by the 32-hex
  // device id; none when they cannot be loaded.
  virtual asio::awaitable<std::optional<std::map<std::string, DeviceBindingRow>>> load_device_bindings(
      VaultIo& io, const std::filesystem::path& root, const Key32& group_key);
};

// ---------------------------------------------------------------- re-key

// After vault.meta was re-wrapped here (a password change, a recovery): the
// server's copy must follow. Default: nothing to follow.
class RekeyRole {
 public:
  virtual ~RekeyRole() = default;
  // Called once the new record is written, before any cycle can read it:
  // `replaced_hex` (the SHA-256 of the record it replaced) is what the
  // change moved from. Default: nothing to record.
  virtual asio::awaitable<void> keep_replaced_vault_meta(const std::filesystem::path& root,
                                                         const std::string& replaced_hex);
  virtual asio::awaitable<void> republish_vault_meta(const std::filesystem::path& root);
};

}  // namespace zuvo
