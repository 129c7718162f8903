// Member credentials of a shared vault on this device: the member unlock
// store "vault.member-unlock" (one sealed record with everything the device
// needs to install the vault's Unlocked slot), its PIN attempts file
// "vault.member-unlock.attempts", and the commands that set, clear and use
// a member PIN or password and report which credential a vault holds. The
// unlock also adopts a newer group-key epoch (adopt_group_rekey_on_member).
//
// Record (UTF-8 JSON, two-space indentation, no newline at the end):
//   version 1, vault_id_hex, account_hash_hex, method ("password" | "pin"),
//   group_key_epoch (optional on reading), salt_hex (16 bytes),
//   nonce_hex (24 bytes), sealed_hex (264 bytes)
// Sealed plaintext (232 bytes):
//   group key (32) | items key (32) | slot value (16) | epoch u64le (8) |
//   person id (16) | ML-KEM seed (64) | Ed25519 seed (32) | ML-DSA seed (32)
// Associated data (71 bytes): form-2 prefix | 2 | u16be 26 | store label |
//   vault id (16) | account hash (16)
// Attempts file: 0xA7 | consecutive failed PIN unlocks (0..5).
//
// Every Argon2id derivation (PIN and password) runs on the blocking-task
// runner. Secrets wipe themselves on every path.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/membership/member_removal.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/session/ids.h"
#include "core/vault_io.h"
#include "protocol/kdf.h"
#include "protocol/person_key.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

inline constexpr std::string_view kMemberKeyFileName = "vault.member-key";
inline constexpr uint8_t kMemberUnlockAttemptLimit = 5;
inline constexpr size_t kMemberUnlockPlaintextSize = 232;
inline constexpr size_t kMemberUnlockSealedSize = kMemberUnlockPlaintextSize + 32;
inline constexpr size_t kMemberUnlockAadSize = 71;
inline constexpr size_t kMemberPasswordMinChars = 12;

// ---------------------------------------------------------------- the record

struct MemberUnlockEnvelope {
  uint64_t version = 1;
  std::string vault_id_hex;
  std::string account_hash_hex;
  std::string method;
  std::optional<uint64_t> group_key_epoch;
  std::string salt_hex;
  std::string nonce_hex;
  std::string sealed_hex;
};
// All eight keys in their order, two-space indentation, no final newline.
std::string encode_member_unlock_envelope(const MemberUnlockEnvelope& e);
// An object (every key but group_key_epoch required, none twice, unknown
// ones skipped) or an array of the eight values in key order; none else.
std::optional<MemberUnlockEnvelope> decode_member_unlock_envelope(ByteView bytes);

std::array<uint8_t, kMemberUnlockAadSize> member_unlock_store_aad(const VaultId& vault_id,
                                                                  std::span<const uint8_t, 16> account_hash);

// What opening the record gives back; every key wipes itself.
struct MemberUnlockMaterial {
  PersonKeypair person_keypair;
  Key32 group_key;
  Key32 items_key;
  Key32 profile_gate_key;
  MetaVaultId slot_value{};
  std::array<uint8_t, 16> account_hash{};
  PersonId person_id{};
  std::array<uint8_t, 16> profile_id{};
  uint64_t group_key_epoch = 0;
};

// Everything one record seals; the references must outlive the write.
struct MemberUnlockWrite {
  Path root;
  VaultId vault_id{};
  std::array<uint8_t, 16> account_hash{};
  std::string method;
  Salt16 salt{};
  const Key32& key;
  MetaVaultId slot_value{};
  PersonId person_id{};
  const Key32& group_key;
  const Key32& items_key;
  const PersonKeypair& keypair;
  uint64_t group_key_epoch = 0;
};

// ---------------------------------------------------------------- the store

// The record's file bytes under a fresh nonce; none when the random source
// fails.
std::optional<Bytes> seal_member_unlock_record(const MemberUnlockWrite& w);
// A fresh nonce, the record sealed and written in one call; false when the
// random source or the write fails.
asio::awaitable<bool> write_member_unlock(VaultIo& io, const MemberUnlockWrite& w);
// None for a missing, unreadable or undecodable file; nothing else checked.
asio::awaitable<std::optional<MemberUnlockEnvelope>> read_member_unlock(VaultIo& io, Path root);
// The record's method when it is version 1 and names "password", "pin" or
// "biometric"; none otherwise.
asio::awaitable<std::optional<std::string>> member_unlock_status(VaultIo& io, Path root);
// Argon2id under the member-unlock purpose over the password; the domain
// salt is made of the account hash and the salt. Blocking.
Result<Key32, ProtocolError> derive_member_unlock_key(ByteView password, std::span<const uint8_t, 16> salt,
                                                      std::span<const uint8_t, 16> account_hash, const KdfParams& p);
// The password credential: a fresh salt, the key derived on the blocking-
// task runner, the record written with method "password". The key it
// answers is the caller's to drop (it wipes itself).
struct MemberPasswordFields {
  Path root;
  VaultId vault_id{};
  std::array<uint8_t, 16> account_hash{};
  MetaVaultId slot_value{};
  PersonId person_id{};
  KdfParams kdf;
  const SecretBytes& password;
  const Key32& group_key;
  const Key32& items_key;
  const PersonKeypair& keypair;
  uint64_t group_key_epoch = 0;
};
asio::awaitable<std::optional<Key32>> set_member_unlock_password(VaultIo& io, const MemberPasswordFields& f);
// The record under a key and salt the caller derived (the PIN commands).
asio::awaitable<bool> set_member_unlock_pin(VaultIo& io, const MemberUnlockWrite& w);
// None for a wrong key, a damaged record or a record of another vault.
asio::awaitable<std::optional<MemberUnlockMaterial>> open_member_unlock_envelope(VaultIo& io, Path root,
                                                                                  const VaultId& vault_id,
                                                                                  const Key32& key);

// The vault's record sealed again under the credential the unlocked slot
// kept, at `epoch` with the new keys, as the sibling a re-key stages: none
// when the record on disk is not that credential's (cleared, replaced by
// another one, damaged), which is then left as it is.
asio::awaitable<std::optional<StagedFile>> resealed_member_unlock(VaultIo& io, const Path& root,
                                                                   const VaultId& vault_id,
                                                                   const MemberSealing& sealing,
                                                                   const Key32& group_key, const Key32& items_key,
                                                                   uint64_t epoch);
// What a slot keeps of the password record just written under `key` (the
// salt read back from it); none when the record does not read.
asio::awaitable<std::shared_ptr<const MemberSealing>> kept_password_sealing(VaultIo& io, const Path& root, Key32 key);
// The keys of the record the kept credential opens, and its epoch.
asio::awaitable<std::optional<MemberUnlockMaterial>> open_with_member_sealing(VaultIo& io, const Path& root,
                                                                              const VaultId& vault_id,
                                                                              const MemberSealing& sealing);

// ---------------------------------------------------------------- attempts

std::array<uint8_t, 2> encode_unlock_attempts(uint8_t count);
// Exactly 0xA7 and one byte, the count capped at 5; none for anything else.
std::optional<uint8_t> decode_unlock_attempts(ByteView file);
// The outcome of the write is not looked at.
asio::awaitable<void> write_member_unlock_attempts(VaultIo& io, Path file, uint8_t count);
// Removes the record, then the attempts file, then the vault's device-local
// secret; never fails its caller.
asio::awaitable<void> wipe_member_unlock(VaultIo& io, Path root);
// Linux keeps no per-vault device-local secret: nothing is ever removed.
asio::awaitable<void> drop_stale_member_device_secret(VaultIo& io, Path root);

// ---------------------------------------------------------------- the adoption

struct MemberPasswordCredential {
  SecretBytes password;
  // The salt of the record the password opened and the key derived from it.
  Salt16 salt{};
  Key32 key;
};
struct MemberPinCredential {
  std::string method;
  Salt16 salt{};
  Key32 key;
};
using MemberCredential = std::variant<MemberPasswordCredential, MemberPinCredential>;
// The last step of every member-credential unlock: installs the vault's
// Unlocked slot with the person identity from the opened record while the
// person session keeps the generation read here. A record sealed at another
// epoch than the vault.meta's is a rotation still to be adopted: the new
// keys come from this person's package (Transport when the server has none
// of that epoch), the local files are re-keyed unless "vault.content-epoch"
// says an earlier adoption did (the attachment blobs the server still holds
// under the retired key are fetched first; Transport when they cannot be),
// and the record is re-sealed with them in the same commit, so a stop
// leaves the record and the files at one epoch (a journal left behind is
// finished before the record is read). The slot keeps the credential's
// sealing, so a rotation taken while it is unlocked re-seals the record as
// well. "vault.member-key" goes on every success.
asio::awaitable<Result<void, SyncCommandError>> adopt_group_rekey_on_member(PersonContext& ctx,
                                                                             MemberCredential credential,
                                                                             MemberUnlockMaterial material,
                                                                             const Bytes& meta_bytes,
                                                                             const VaultMetaExt& meta,
                                                                             const Path& root, const VaultId& id);

// ---------------------------------------------------------------- commands

// At least 12 Unicode scalar values.
bool check_password_floor(ByteView password);

asio::awaitable<Result<void, SyncCommandError>> set_member_pin(PersonContext& ctx, SecretBytes pin);
asio::awaitable<Result<void, SyncCommandError>> set_member_password(PersonContext& ctx, SecretBytes password);
asio::awaitable<Result<void, SyncCommandError>> clear_member_unlock(PersonContext& ctx);
// The unlocked vault's id; the caller runs the finishing step (the vault
// must then be the active one, else Transport).
asio::awaitable<Result<VaultId, SyncCommandError>> unlock_member_vault_with_pin(PersonContext& ctx,
                                                                                std::string_view vault_id_hex,
                                                                                SecretBytes pin);
asio::awaitable<Result<VaultId, SyncCommandError>> unlock_member_vault_with_password(PersonContext& ctx,
                                                                                     std::string_view vault_id_hex,
                                                                                     SecretBytes password);
// The method of the vault's record, or none; no unlocked vault is needed.
asio::awaitable<Result<std::optional<std::string>, SyncCommandError>> member_unlock_status_of(
    PersonContext& ctx, std::string_view vault_id_hex);

}  // namespace zuvo::sync
