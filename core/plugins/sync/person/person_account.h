// The person account on this device: the person identity made from a
// 24-word phrase, its record "person-auth.json", its registration with the
// sync server, further devices joining and claiming it, its unlock, lock and
// forgetting, the person code, the person's vault carriers, the phrase
// unlock of person-wrapped vaults, and the listing and adoption of the
// person's vaults on the server. Its requests are built by
// person_requests.h; the desktop shell binds its commands in
// person_runtime.cc.
//
// Every phrase is normalised the one way (NFKD, ASCII lower case, runs of
// white space to one space, trimmed) before anything is derived from it, so
// one phrase typed in different spellings is one person. Every Argon2id
// derivation runs on the blocking-task runner.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/person_identity.h"
#include "core/paths.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/session/roles.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/kdf.h"
#include "protocol/person_auth_record.h"
#include "protocol/person_key.h"

namespace zuvo::sync {

inline constexpr std::string_view kPersonAccountTarget = "zuvo_core::plugins::sync::person_account";
inline constexpr std::string_view kPersonIdentityCreatedFileName = "person-identity-created";
inline constexpr std::string_view kPersonVaultCarriersDirName = "person-vault-carriers";
inline constexpr uint32_t kDeviceCredentialIterations = 4096;
inline constexpr size_t kMaxAdoptionsPerListing = 50;

// ---------------------------------------------------------------- phrases and ids

// The one normalisation of a typed phrase (see the file comment).
SecretBytes normalize_person_phrase(ByteView typed);
// A fresh 24-word phrase from 32 random bytes, words joined by single spaces.
std::optional<SecretBytes> generate_person_phrase();

// The Argon2id cost of every person-phrase derivation: 256 MiB, 3 passes,
// 2 lanes, unless a test build chose a cheap cost (ZUVO_TEST_PERSON_KDF).
KdfParams person_phrase_kdf();
// Test builds: "ZUVO_TEST_PERSON_KDF=cheap" makes every person-phrase
// derivation cheap (the identity key included); other builds do nothing.
void apply_person_kdf_test_switch();
namespace detail {
// Test seam: the cost of every person-phrase derivation, the identity key's
// included (nullopt restores the real one). Not thread-safe.
void set_person_phrase_kdf_for_testing(std::optional<KdfParams> params) noexcept;
}  // namespace detail

// Argon2id under the person-server-auth purpose, the person id as salt.
Result<Key32, ProtocolError> derive_person_server_auth_key(ByteView phrase, const PersonId& person_id,
                                                           const KdfParams& params);
// First 16 bytes of SHA-256(profile label | person id | vault id).
std::array<uint8_t, 16> person_profile_id(const PersonId& person_id, std::span<const uint8_t, 16> vault_id);
// The person-vault profile key of the normalised phrase (Argon2id); for the
// blocking-task runner.
Result<Key32, ProtocolError> derive_person_vault_profile_key(ByteView phrase, const std::array<uint8_t, 16>& profile_id,
                                                             const KdfParams& params);


// The 20-character account number of a person id (top 95 bits).
std::string person_account_number(const PersonId& person_id);

// ---------------------------------------------------------------- person-auth.json

// The record and its one reader and writer are protocol/person_auth_record.h;
// the file's one loader is device_binding's.
using ::zuvo::decode_person_auth;
using ::zuvo::encode_person_auth;
using ::zuvo::PersonAuth;
using device_binding::load_person_auth;

std::optional<Path> person_auth_file(const VaultPathProvider& provider);
asio::awaitable<Result<void, IoFailureKind>> write_person_auth(VaultIo& io, Path path, PersonAuth auth);

// Resets the registration and credential when the record is another person's.
void reset_auth_for_person(PersonAuth& auth, std::string_view person_id_hex);
// A 32-byte secret, a 16-byte salt and 4,096 iterations when the record has
// no secret yet (and the storage allows it); a failing random source is
// Internal.
Result<void, SyncCommandError> ensure_device_credential(const VaultIo& io, PersonAuth& auth);
struct DeviceCredential {
  Key32 secret;
  std::string salt_hex;
  uint32_t iterations = 0;
  ScramVerifierHex verifier;
};
// Strict lowercase hex of exact lengths; none otherwise.
std::optional<DeviceCredential> device_credential_from_auth(const PersonAuth& auth);
// The new login's token (lowercase hex) when approved and not empty; the
// fallback otherwise.
std::string token_after_device_login(const std::optional<ScramLoginResult>& login, std::string fallback);

// ---------------------------------------------------------------- answers

struct PersonIdentityResult {
  std::optional<std::string> phrase;
  std::string fingerprint_hex;
  std::string person_id_hex;
  std::string identity_code;
  bool approved = false;
};
nlohmann::ordered_json person_identity_result_json(const PersonIdentityResult& r);

struct PersonDeviceResult {
  std::string person_id_hex;
  bool approved = false;
};
nlohmann::ordered_json person_device_result_json(const PersonDeviceResult& r);

enum class PersonState : uint8_t { Reserved, Pending, Enrolled };
struct PersonStatus {
  bool enrolled = false;
  std::optional<PersonState> state;
  bool identity_unlocked = false;
  std::optional<std::string> person_id_hex;
  std::optional<std::string> identity_code;
  bool sealed_keypair_present = false;
};
nlohmann::ordered_json person_status_json(const PersonStatus& s);

struct PersonUnlockResult {
  std::string fingerprint_hex;
  std::string person_id_hex;
  std::string identity_code;
};
nlohmann::ordered_json person_unlock_result_json(const PersonUnlockResult& r);

struct PersonVaultEntry {
  std::string account_hash_hex;
  std::string role;
  std::optional<std::string> vault_id;
};
nlohmann::ordered_json person_vault_entries_json(const std::vector<PersonVaultEntry>& entries);

// ---------------------------------------------------------------- commands

// What every command body works with; all three outlive the command.
struct PersonContext {
  const VaultPathProvider& paths;
  VaultIo& io;
  VaultRuntimeState& state;
};

// The identity the phrase opens: key pair opened or created, the record
// brought in line, carrier written, session installed, marker written.
asio::awaitable<Result<PersonIdentityResult, SyncCommandError>> activate_person_identity(PersonContext& ctx,
                                                                                          SecretBytes phrase);
// Registration (enrol true) and the registration of a joining device.
asio::awaitable<Result<PersonIdentityResult, SyncCommandError>> register_person(PersonContext& ctx, SecretBytes phrase,
                                                                                 bool enrol);
// No phrase: a brand-new person, its phrase answered once.
asio::awaitable<Result<PersonIdentityResult, SyncCommandError>> setup_person(PersonContext& ctx,
                                                                              std::optional<SecretBytes> phrase);
asio::awaitable<Result<PersonStatus, SyncCommandError>> person_status(PersonContext& ctx);
asio::awaitable<std::optional<std::string>> person_account_number_of(PersonContext& ctx);

struct JoinDeviceArgs {
  std::string person_id_hex;
  std::string endpoint_url;
  SecretBytes phrase;
  std::optional<std::string> invite_code;
};
asio::awaitable<Result<PersonDeviceResult, SyncCommandError>> join_device(PersonContext& ctx, JoinDeviceArgs args);
asio::awaitable<Result<PersonDeviceResult, SyncCommandError>> claim_device(PersonContext& ctx);
asio::awaitable<Result<void, SyncCommandError>> lock_person(PersonContext& ctx, bool forget);
asio::awaitable<Result<PersonUnlockResult, SyncCommandError>> unlock_person(PersonContext& ctx, SecretBytes phrase);
asio::awaitable<Result<std::vector<PersonVaultEntry>, SyncCommandError>> list_person_vaults(PersonContext& ctx);

// Brings the vault's sync state in line with "person-auth.json": the device
// id when it has none, the person code when it differs. Failures are quiet.
asio::awaitable<void> publish_person_identity(const VaultPathProvider& paths, VaultIo& io, Path root);

// ---------------------------------------------------------------- person-wrapped vaults

// What opening a person-wrapped ("ZUV7") vault with the phrase gives the
// unlock; every secret wipes itself.
struct PersonUnlockKeys {
  PersonKeypair keypair;
  PersonId person_id{};
  Key32 group_key;
  Key32 items_key;
  std::array<uint8_t, 16> binding{};  // the vault.meta's account hash
  ItemsKeyId items_key_id{};
  std::array<uint8_t, 32> meta_digest{};
};
// 81 bytes: form-2 prefix | 2 | u16be 20 | root-key label | fingerprint | vault id.
std::array<uint8_t, 81> person_root_key_wrap_aad(std::span<const uint8_t, kPersonFingerprintSize> fingerprint,
                                                 std::span<const uint8_t, 16> vault_id);
// The blocking job of the phrase unlock: key pair from the normalised
// phrase (Argon2id), root key out of the person wrap, group key, items key.
// Any failure is none; nothing secret is left behind.
std::optional<PersonUnlockKeys> derive_person_unlock_keys(ByteView normalized_phrase, ByteView meta_bytes);

// ---------------------------------------------------------------- carriers

// The active vault's carrier, when it is an owner-held "ZUV6" vault.
asio::awaitable<void> write_person_vault_carrier(PersonContext& ctx, const PersonId& person_id,
                                                 const PersonKeypair& keypair);
struct CarrierContents {
  PersonId person_id{};
  PersonKeypair keypair;
};
// The carrier file's bytes opened for the vault under its owner key.
std::optional<CarrierContents> open_person_vault_carrier_bytes(ByteView file, const VaultId& vault_id,
                                                               const Key32& owner_key);
Path person_vault_carrier_file(const Path& account_dir, const VaultId& vault_id);

// The unlock paths' person role, each step from the store that owns it: the
// carrier restore, the person of "person-auth.json" for the vault's person
// binding, the identity refresh of the vault's sync state, the id this
// device acts under, and the account record that links the vault (sealed
// under the platform's host keychain).
class PersonUnlockRole : public PersonAccountRole {
 public:
  explicit PersonUnlockRole(const VaultPathProvider& paths) : paths_(paths) {}
  std::optional<std::string> person_key_transition_pending() override;
  std::optional<CarrierIdentity> open_person_vault_carrier(const VaultId& id, const Key32& owner_key) override;
  asio::awaitable<void> load_person_identity(VaultIo& io, const Path& root) override;
  asio::awaitable<std::optional<std::array<uint8_t, 16>>> device_actor_person_id(VaultIo& io,
                                                                                const Path& root) override;
  asio::awaitable<std::optional<std::string>> person_auth_person_id(VaultIo& io, const Path& account_dir) override;
  asio::awaitable<std::optional<std::array<uint8_t, 16>>> write_account_record(VaultIo& io, const VaultId& id) override;

 private:
  const VaultPathProvider& paths_;
};
std::array<uint8_t, 70> person_vault_carrier_aad(const VaultId& vault_id, const PersonId& person_id);

// ---------------------------------------------------------------- server requests

// The rows of GET "/b2b/vaults" (account hash text, role text).
Result<std::vector<std::pair<std::string, std::string>>, SyncCommandError> fetch_person_vault_rows(
    std::string_view endpoint_url, std::string_view token);

}  // namespace zuvo::sync
