// Signed group records and the sealed group roster.
//
// A signed record is a payload with a hybrid signature (Ed25519 and hedged
// ML-DSA-65, empty context) over domain label ‖ payload; the label is not
// stored. Its byte form, the signed envelope:
//
//   0       4      payload length n, u32be, 1 <= n <= 62,159
//   4       n      payload
//   4+n     64     Ed25519 signature
//   68+n    3,309  ML-DSA-65 signature          (total n + 3,377 <= 65,536)
//
// Sealed group roster (the tail of an extended "vault.meta"):
//
//   0       24     nonce
//   24      rest   aead_seal(signed envelope) under the group key's
//                  group-roster subkey
//
// Its associated data (54 bytes): form-2 prefix (10) | 2 | u16be 17 |
// group-roster kind label (17) | 16-byte id | epoch u64be.
//
// The roster payload's canonical JSON is compact, keys in declaration order
// (not sorted): account_number_hash_hex, group_key_epoch,
// owner_fingerprint_hex, members; each member fingerprint_hex,
// [person_id_hex], display_name, role, state, wrapped_group_key_hex (null
// when absent), member_kem_ek_hex, member_ed_pk_hex, member_mldsa_vk_hex,
// previous_fingerprint_hex (null when absent), continuity, [transition_hex].
//
// Retirement statement (33 bytes): retired epoch u64be (not 0) |
// replacement epoch u64be (retired + 1) | id kind (1 account hash, 2 vault
// id) | the 16-byte id; signed by the owner's person key over the
// retirement label ‖ statement.
//
// Membership roster (the roster extension of an owner-held vault), compact
// JSON: {"<fingerprint>":{entry},...} keys in byte order; each entry's
// fields fingerprint_hex, display_name, wrapped_items_key_hex,
// member_kem_ek_hex, member_ed_pk_hex, member_mldsa_vk_hex, version,
// [deleted: only true], [role: only "owner"], [previous_fingerprint_hex],
// [transition_hex], joined_at. Sealed (1..65,504 plaintext bytes) under the
// root key's membership subkey with associated data (51 bytes): form-2
// prefix (10) | 2 | u16be 22 | membership-roster label (22) | vault id (16).
// Its merge is here; core/plugins/sync/planes/meta_reconcile.h joins the two
// rosters when a vault.meta is adopted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/context_labels.h"
#include "protocol/hybrid_signature.h"
#include "protocol/person_key.h"
#include "protocol/person_wrap.h"
#include "protocol/protocol_error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kSignedEnvelopeMaxPayload = 62159;
inline constexpr size_t kSignedEnvelopeOverhead = 4 + kHybridSignatureSize;  // 3,377
inline constexpr size_t kSignedEnvelopeMaxBytes = 65536;
static_assert(kSignedEnvelopeMaxPayload + kSignedEnvelopeOverhead == kSignedEnvelopeMaxBytes);

inline constexpr size_t kSealedGroupRosterMinBytes = 24 + 32;  // 56
inline constexpr size_t kGroupWrapHexDigits = 2416;          // a 1,208-byte group wrap

// Callers only tell success from failure and report their own error.
enum class GroupRecordError : uint8_t {
  InvalidRecipientKey = 0,
  InvalidRecord = 1,
  KeyEncoding = 2,
  CryptoFailure = 3,
  SigningFailure = 4,
};

struct SignedRecord {
  Bytes payload;
  HybridSignature signature;
};

// Plain Ed25519 and hedged ML-DSA-65 with the person's two signing seeds.
Result<HybridSignature, GroupRecordError> hybrid_sign(const PersonKeypair& keypair, ByteView message);
// The same with any two seeds (a device's signing key); the ML-DSA key pair
// is expanded from its seed for every signature.
Result<HybridSignature, GroupRecordError> hybrid_sign(std::span<const uint8_t, 32> ed25519_seed,
                                                      std::span<const uint8_t, 32> ml_dsa_seed, ByteView message);
// A device's two signing seeds.
struct DeviceSigningSeeds {
  std::span<const uint8_t, 32> ed25519_seed;
  std::span<const uint8_t, 32> ml_dsa_seed;
};
Bytes concat_bytes(ByteView first, ByteView second);

// ---- Roster payload ---------------------------------------------------------

enum class GroupRosterRole : uint8_t { Owner, Member };
enum class RosterMemberState : uint8_t { Live, Tombstone };
enum class RosterContinuity : uint8_t { Current, Changed, OwnerConfirmed };

struct GroupRosterMember {
  std::string fingerprint_hex;
  std::optional<std::string> person_id_hex;
  std::string display_name;
  GroupRosterRole role = GroupRosterRole::Member;
  RosterMemberState state = RosterMemberState::Live;
  std::optional<std::string> wrapped_group_key_hex;
  std::string member_kem_ek_hex;
  std::string member_ed_pk_hex;
  std::string member_mldsa_vk_hex;
  std::optional<std::string> previous_fingerprint_hex;
  RosterContinuity continuity = RosterContinuity::Current;
  std::optional<std::string> transition_hex;
  bool operator==(const GroupRosterMember&) const = default;
};

struct GroupRosterPayload {
  std::string account_number_hash_hex;
  uint64_t group_key_epoch = 0;
  std::string owner_fingerprint_hex;
  std::vector<GroupRosterMember> members;
  bool operator==(const GroupRosterPayload&) const = default;
};

// Never fail; neither sort nor check.
std::string write_group_roster_canonical_json(const GroupRosterPayload& payload);
void write_roster_member_canonical_json(const GroupRosterMember& member, std::string& out);

// One JSON value (object, or the positional array form) and nothing but
// whitespace after it. Unknown keys are skipped, repeated keys refused.
std::optional<GroupRosterPayload> read_group_roster_payload(std::string_view text);

// Every rule a roster must meet; members in strictly ascending fingerprint
// order, exactly one live owner without a wrapped key.
bool validate_roster_member(const GroupRosterPayload& payload);

// Members sorted (stable, by fingerprint bytes) in a copy, validated, then
// written. None when the sorted copy is not a valid roster.
std::optional<Bytes> roster_canonical_bytes(const GroupRosterPayload& payload);

// The owner's person key over the version 1 roster label ‖ canonical bytes.
Result<SignedRecord, GroupRecordError> sign_group_roster_v1(const PersonKeypair& owner,
                                                            const GroupRosterPayload& payload);

// One of the owner's devices over the version 2 roster label ‖ canonical
// bytes; every failure is InvalidRecord.
Result<SignedRecord, GroupRecordError> sign_group_roster_v2(const DeviceSigningSeeds& device,
                                                            const GroupRosterPayload& payload);

// Sets `person_id_hex` on the live owner row of `fingerprint_hex` that has
// none; true when a row changed. Member rows, tombstones and rows that
// already carry a person id are never touched.
bool fill_owner_person_id(GroupRosterPayload& payload, std::string_view fingerprint_hex,
                          std::span<const uint8_t, 16> person_id);

// ---- Retirement statements ------------------------------------------------

inline constexpr size_t kRetirementStatementSize = 33;
enum class RetirementIdKind : uint8_t { AccountHash = 1, VaultId = 2 };
// None when `retired` is 0 or `replacement` is not `retired` + 1.
std::optional<std::array<uint8_t, kRetirementStatementSize>> encode_retirement_statement(
    uint64_t retired, uint64_t replacement, RetirementIdKind kind, std::span<const uint8_t, 16> id);
// The owner's person key over the retirement label ‖ statement.
Result<SignedRecord, GroupRecordError> sign_retirement_statement(const PersonKeypair& owner,
                                                                 std::span<const uint8_t, kRetirementStatementSize> statement);

// Read, validate, and accept only when rewriting gives the same bytes.
std::optional<GroupRosterPayload> parse_canonical_group_roster(ByteView payload);

// The keys a roster may be signed with: the owner's person keys (version 1
// label) or one of the owner's devices (version 2 label).
struct RosterOwnerTrust {
  PersonPublicKeys owner;
  std::vector<std::array<uint8_t, kDeviceSigningKeysSize>> device_keys;
};

// InvalidRecord for any failure, without saying which.
Result<GroupRosterPayload, GroupRecordError> verify_group_roster(const RosterOwnerTrust& trust,
                                                                 const SignedRecord& record,
                                                                 std::span<const uint8_t, 16> account_hash);

// ---- Group key wrap ---------------------------------------------------------

// The key sealed for one person (ML-KEM-768 and an ephemeral X25519 on the
// recipient's Ed25519 key), bound to its fingerprint and `id`. A zero or
// undecodable encapsulation key, or a small-order Ed25519 key, is
// InvalidRecipientKey; a sealing failure CryptoFailure.
Result<PersonWrap, GroupRecordError> wrap_key_for_person(const PersonPublicKeys& recipient,
                                                         std::span<const uint8_t, 32> key,
                                                         std::span<const uint8_t, 16> id);
// Ephemeral key (32) | KEM ciphertext (1,088) | nonce (24) | sealed key (64), in hex.
std::string encode_group_package(const PersonWrap& wrap);

// ---- Envelope and sealing ---------------------------------------------------

std::optional<Bytes> encode_signed_envelope(const SignedRecord& record);
// Reads any signed envelope; the length field must account for every byte.
std::optional<SignedRecord> parse_group_roster_record(ByteView bytes);

std::array<uint8_t, labels::kGroupRosterAadBytes> group_roster_aad(std::span<const uint8_t, 16> id, uint64_t epoch);

// nonce ‖ sealed envelope; none when the record cannot be enveloped.
std::optional<Bytes> seal_group_roster_blob(std::span<const uint8_t, 32> group_key, std::span<const uint8_t, 16> id,
                                            uint64_t epoch, std::span<const uint8_t, 24> nonce,
                                            const SignedRecord& record);
std::optional<SignedRecord> open_group_roster(std::span<const uint8_t, 32> group_key, std::span<const uint8_t, 16> id,
                                              uint64_t epoch, ByteView sealed);

// ---- Membership roster (roster extension) -----------------------------------

inline constexpr size_t kMembershipRosterMaxPlaintext = 65504;
inline constexpr size_t kMembershipRosterAadSize = 51;

struct RosterMemberEntry {
  std::string fingerprint_hex;
  std::string display_name;
  std::string wrapped_items_key_hex;
  std::string member_kem_ek_hex;
  std::string member_ed_pk_hex;
  std::string member_mldsa_vk_hex;
  uint64_t version = 0;
  bool deleted = false;
  GroupRosterRole role = GroupRosterRole::Member;
  std::optional<std::string> previous_fingerprint_hex;
  std::optional<std::string> transition_hex;
  uint64_t joined_at = 0;
  bool operator==(const RosterMemberEntry&) const = default;
};
// Keyed by fingerprint_hex, in byte order.
using RosterExtension = std::map<std::string, RosterMemberEntry>;

// One object (whitespace after it only, depth 128; a repeated key keeps the
// later entry), each value an entry (object or 12-element array); then every
// entry checked: key == fingerprint_hex, 64 lowercase hex digits, a wrapped
// items key, keys of 2,368 / 64 / 3,904 lowercase hex digits. None on any
// failure.
std::optional<RosterExtension> parse_roster_extension(ByteView plaintext);
void write_roster_member_entry_json(const RosterMemberEntry& entry, std::string& out);
// Deterministic: equal rosters give equal bytes; "{}" when empty.
Bytes roster_canonical_json(const RosterExtension& roster);
// The union; a key on both sides keeps the greater version, then the greater
// row field by field (a tombstone over a live row), then a's.
RosterExtension merge_roster_entries(const RosterExtension& a, const RosterExtension& b);

std::array<uint8_t, kMembershipRosterAadSize> membership_roster_aad(std::span<const uint8_t, 16> vault_id);
// InvalidVaultMeta for an empty plaintext or one over 65,504 bytes (before
// any key work), AeadFailure when the cipher fails.
Result<Bytes, ProtocolError> seal_membership_roster_blob(std::span<const uint8_t, 32> root_key, ByteView plaintext,
                                                         std::span<const uint8_t, 16> vault_id,
                                                         std::span<const uint8_t, 24> nonce);
// AeadFailure for a wrong key, vault id, nonce or ciphertext.
Result<SecretBytes, ProtocolError> open_membership_roster_blob(std::span<const uint8_t, 32> root_key,
                                                               ByteView ciphertext, std::span<const uint8_t, 24> nonce,
                                                               std::span<const uint8_t, 16> vault_id);

}  // namespace zuvo
