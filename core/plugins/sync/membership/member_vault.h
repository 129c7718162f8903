// Becoming a member of a shared vault: the check of a claimed invite
// package, the installation of the member vault on this device, and the two
// commands that admit a person (accepting an invite with the owner's code,
// joining by invite id and account with the owner pinned in the person's
// profile).
//
// The owner's identity never comes from the server: a package verifies only
// against the owner code the person gives or has pinned.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/group_records.h"
#include "protocol/person_key.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

// ---------------------------------------------------------------- packages

enum class InvitePackageError : uint8_t { VaultLocked, SignatureVerify, CannotDecrypt, BadFraming, Csprng };
std::string_view invite_package_error_name(InvitePackageError e);

struct InvitePackage {
  Key32 group_key;
  uint64_t group_key_epoch = 0;
  std::string owner_fingerprint_hex;
};
// The owner's signature, then epoch, account (lowercase hex) and this
// person's fingerprint byte for byte, then the group key out of its wrap.
Result<Key32, InvitePackageError> check_claimed_invite(const PersonPublicKeys& owner, const PersonKeypair& own,
                                                       const SignedRecord& package,
                                                       std::span<const uint8_t, 16> account_hash,
                                                       uint64_t expected_epoch);
// The same at the package's own epoch.
Result<InvitePackage, InvitePackageError> open_invite_group_package(const PersonPublicKeys& owner,
                                                                    const PersonKeypair& own,
                                                                    const SignedRecord& package,
                                                                    std::span<const uint8_t, 16> account_hash);
std::optional<SignedRecord> parse_group_roster_record_opt(ByteView bytes);

// The vault's items key opened with the group key.
Result<Key32, ProtocolError> unwrap_items_key(const VaultMetaExt& meta, const Key32& group_key);

// ---------------------------------------------------------------- installation

struct JoinedVault {
  std::string vault_id;
  std::string vault_account_hash_hex;
  std::string owner_fingerprint_hex;
  uint64_t group_key_epoch = 0;
};
nlohmann::ordered_json serialize_joined_vault(const JoinedVault& v);

// What the member unlock store writes for the new vault's password (the
// fast credential); installed by the host. Answers whether it was stored.
struct MemberPasswordRequest {
  VaultIo& io;
  Path root;
  const SecretBytes& password;
  uint64_t group_key_epoch;
  VaultId vault_id;
  const VaultMeta& meta;
  const PersonId& person_id;
  const Key32& group_key;
  const Key32& items_key;
  const PersonKeypair& keypair;
  // Where the store leaves what the new slot keeps of the credential.
  std::shared_ptr<const MemberSealing>* kept = nullptr;
};
using MemberPasswordStore = std::function<asio::awaitable<bool>(const MemberPasswordRequest&)>;
void install_member_password_store(MemberPasswordStore store);

struct InstallRequest {
  Bytes device_token;
  std::optional<std::string> transition;
  std::string account_hash_text;
  Bytes meta_bytes;
  const VaultMetaExt& meta;
  std::string owner_identity_code;
  SecretBytes phrase;  // normalised
  SecretBytes password;
  uint64_t session_generation = 0;
  std::array<uint8_t, 16> account_hash{};
  uint64_t group_key_epoch = 0;
  Key32 group_key;
  Key32 items_key;
  PersonId person_id{};
  PersonKeypair keypair;
};
// The new vault's id. A failure up to the sync state's write removes the
// folder it made; once the device token is to be saved the folder stays.
asio::awaitable<Result<VaultId, SyncCommandError>> install_member_vault(PersonContext& ctx, InstallRequest req);
// Keeps the package's owner-device attestation in the vault's sync state
// when it verifies under the owner's keys; never fails its caller.
asio::awaitable<void> pin_package_owner_device(VaultIo& io, Path root, const PersonPublicKeys& owner,
                                               const SignedRecord& package);

// ---------------------------------------------------------------- commands

struct AcceptInviteArgs {
  std::string invite_id_hex;
  std::string owner_code;
  SecretBytes phrase;
  SecretBytes password;
};
asio::awaitable<Result<JoinedVault, SyncCommandError>> accept_invite(PersonContext& ctx, AcceptInviteArgs args);

struct MemberJoinArgs {
  std::string invite_id_hex;
  std::string vault_account_hash_hex;
  SecretBytes phrase;
  SecretBytes password;
};
// The owner code a person profile pins: BadRequest (logged) when the
// plaintext is no person profile or pins no code.
Result<std::string, SyncCommandError> pinned_owner_code(std::string_view plaintext);
// The owner code the person pinned in its own profile of the vault of
// `account_hash`, fetched from the server and opened under the phrase's
// profile key (derived with the vault's `kdf`).
asio::awaitable<Result<std::string, SyncCommandError>> load_member_owner_pin(PersonContext& ctx,
                                                                            const SecretBytes& phrase,
                                                                            std::span<const uint8_t, 16> account_hash,
                                                                            const KdfParams& kdf);
asio::awaitable<Result<JoinedVault, SyncCommandError>> member_join_vault(PersonContext& ctx, MemberJoinArgs args);

}  // namespace zuvo::sync
