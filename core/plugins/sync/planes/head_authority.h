// Who may sign a vault's heads in one cycle, and whether this device may:
// the verdict and cause names, the process-wide status-change table behind
// the once-per-change logs, the signer sets (person keys, verified device
// signers, this device's own key), the resolution of the cycle's context
// and the verdict the cycle preparation derives from it.
//
// resolve_head_authority is built from the verified roster
// (read_verified_roster), whose owner is roster_owner_keys: a member vault's
// kept owner code, else the vault's own person (head_person_key). Heads are
// written by head_signer.h and kept in head_state.h; the device keys that
// speak for the owner are roster_trust.h.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/paths.h"
#include "core/plugins/device_binding/device_key.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/session/slots.h"
#include "core/vault_io.h"
#include "protocol/device_binding_blob.h"
#include "protocol/group_records.h"
#include "protocol/person_key.h"
#include "protocol/signed_head.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::sync {

// ------------------------------------------------------------ verdicts

enum class AuthorityVerdict : uint8_t { Author = 0, ReadOnly = 1, Refuse = 2 };

enum class AuthorityCause : uint8_t {
  NoHeadContext = 0,
  NoPersonSession = 1,
  NoDeviceId = 2,
  NoKeyAtRest = 3,
  KeyUnreadable = 4,
  NoBindingRow = 5,
  RowNamesDifferentKey = 6,
  RowUnverified = 7,
  KeyMissingWhileBound = 8,
  None = 9,
};

std::string_view authority_verdict_name(AuthorityVerdict v);  // "author", "read_only", "refuse"
std::string_view authority_cause_name(AuthorityCause c);       // "no_head_context", ...
bool identity_unlock_would_fix(AuthorityCause c);
// The pull-only reason a cause gives: "uploads_blocked", "identity_locked"
// or "device_key_missing" (empty for None).
std::string_view pull_only_reason(AuthorityCause c);

// ------------------------------------------------ status-change table

// FNV-1a 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view bytes);
// True when `key` was unknown or held another value (the value is stored).
bool status_changed(std::string_view key, uint64_t value);
// FNV-1a over verdict name ‖ 0x1F ‖ cause name.
uint64_t authority_verdict_fingerprint(AuthorityVerdict v, AuthorityCause c);
// Logs "the head-authority verdict for this cycle changed" only on a change.
void log_authority_verdict_change(AuthorityVerdict v, AuthorityCause c);

inline constexpr std::string_view kAuthorityVerdictStatusKey = "authority_verdict";
inline constexpr std::string_view kSignedHeadContextSite = "signed_head_ctx";

// ------------------------------------------------------------ signers

// This device's own signing material: its key and its 16-byte device id.
struct DeviceSigningContext {
  device_binding::DeviceSigningKey key;
  std::array<uint8_t, 16> device_id{};
  DeviceSigningContext copy() const { return DeviceSigningContext{key.copy(), device_id}; }
};

// The whole record of one cycle: the verifying half (`verify`, used by
// head verification) and what this device may sign with. Key material
// wipes itself when dropped.
struct SigningHeadAuthority {
  HeadAuthority verify;  // person signers, device signers, vault id
  std::optional<PersonKeypair> person_signing_key;
  std::optional<HeadSignerId> person_author_id;  // present exactly with the key
  std::optional<DeviceSigningContext> device_signing_key;
  bool may_author = false;
};

struct DeviceResolved {
  std::array<uint8_t, 16> device_id{};
};
struct DeviceUnresolved {
  std::vector<DeviceSigner> signers;
  AuthorityCause cause = AuthorityCause::NoHeadContext;
};

// A roster that verified for this vault, and its live members' keys.
struct VerifiedRoster {
  GroupRosterPayload payload;
  std::vector<PersonPublicKeys> member_keys;
};

// The result of the cycle's resolution.
struct SignedHeadContext {
  SigningHeadAuthority authority;
  std::variant<DeviceResolved, DeviceUnresolved> device_resolution = DeviceUnresolved{};
  bool person_session_present = false;
  bool roster_path = false;  // built from a verified group roster
  std::optional<VerifiedRoster> roster;  // set with roster_path
};

// First 16 bytes of SHA-256(label (20) ‖ ML-KEM key ‖ Ed25519 key ‖ ML-DSA key ‖ vault id).
using zuvo::head_author_id;

SigningHeadAuthority person_head_authority(std::optional<PersonKeypair> signing_key,
                                           std::span<const uint8_t, 16> vault_id, const PersonPublicKeys& own);
SignedHeadContext pull_only_head_context(std::optional<PersonKeypair> signing_key,
                                         std::span<const uint8_t, 16> vault_id, const PersonPublicKeys& own,
                                         bool person_session_present);
SigningHeadAuthority head_authority(std::optional<PersonKeypair> signing_key, std::span<const uint8_t, 16> vault_id,
                                    std::vector<PersonPublicKeys> person_signers);
SigningHeadAuthority with_device_signers(SigningHeadAuthority record, std::vector<DeviceSigner> signers);
SigningHeadAuthority with_device_key(SigningHeadAuthority record, DeviceSigningContext own,
                                     std::vector<DeviceSigner> signers);

bool signers_contain(std::span<const DeviceSigner> signers, std::span<const uint8_t, 16> device_id,
                     std::span<const uint8_t, 32> ed25519_public_key,
                     std::span<const uint8_t, kMlDsaPublicKeySize> mldsa65_verifying_key);

struct DeviceEntryKey {
  std::array<uint8_t, 32> ed25519_public_key{};
  MlDsaPublicKey mldsa65_verifying_key{};
};
// Both key texts present and decodable, else none.
std::optional<DeviceEntryKey> device_entry_signer_key(const DeviceBindingEntry& entry);
// Signers of the live rows that verify under one of `persons`, in ascending
// order of the device-id text.
std::vector<DeviceSigner> collect_binding_signers(const DeviceBindingMap& rows,
                                                  const std::vector<PersonPublicKeys>& persons);

// This device's key status, recorded per site in the status table (a
// change is logged as "device_key_not_readable").
device_binding::DeviceKeyAtRest device_key_status(std::string_view site);
// This device's signing key for a device-signed roster: the in-process
// cache first (the key a claim saw the store hold), so a store that cannot
// be read now does not take it away; else the store's (`device_key_status`
// at `site`); none without either.
std::optional<device_binding::DeviceSigningKey> device_signing_key(std::string_view site);

// ------------------------------------------------------------ verdict

struct AuthorityDecision {
  AuthorityVerdict verdict = AuthorityVerdict::Author;
  AuthorityCause cause = AuthorityCause::None;
  bool operator==(const AuthorityDecision&) const = default;
};

// Not head-signing: author. Head-signing without a context: refuse. A
// context that may author with a device key, or with a person key its
// trusted keys name: author.
// Otherwise read-only with the context's cause.
AuthorityDecision decide_head_authority(bool uses_signed_heads, const SignedHeadContext* context);

// Logs the verdict change and, for read-only and refuse, the WARN of the
// cycle preparation ("b2b_head_authority_missing").
void log_head_authority_decision(const AuthorityDecision& d, bool person_identity_held);

// The live members' keys of a roster, in roster order; a member whose key
// texts do not parse is left out.
std::vector<PersonPublicKeys> collect_roster_member_keys(const std::vector<GroupRosterMember>& members);

// The owner's keys as a verified roster names them.
std::optional<PersonPublicKeys> verified_roster_owner(const VerifiedRoster& roster);

// Whose roster this vault holds: the owner code that a member's installation
// kept in the state file, else (the owner's own vault) `own`. None when the
// kept code does not parse.
std::optional<PersonPublicKeys> roster_owner_keys(const SyncState& state, const PersonPublicKeys& own);

// The roster sealed in `meta` under the group key, verified against the
// owner's person key and the owner's trusted device keys (the pinned
// attestation of the state file and the store's owner-signed rows), its
// epoch that of `meta`. None on any failure. `served` is the server's copy
// of the store, when the caller fetched one (load_roster_trust).
asio::awaitable<std::optional<VerifiedRoster>> read_verified_roster(VaultIo& io, Path root, const VaultMetaExt& meta,
                                                                    const Key32& group_key,
                                                                    const PersonPublicKeys& owner,
                                                                    const SyncState& state,
                                                                    const DeviceBindingMap* served = nullptr);

// The person key of a vault's heads. In the group tier: the held identity's,
// else the keys of the state file's own identity code (so a device whose
// identity is locked still checks heads and signs with its bound key).
// Otherwise: the owner code the state file pins, or the held identity's
// when it pins none. None when the code needed is absent or does not parse.
std::optional<PersonPublicKeys> head_person_key(const SyncState& state, const std::optional<PersonKeypair>& held,
                                               bool group_tier);

// Gathers the context from "vault.meta", "sync-state.json", the person
// session, the tier, the verified group roster, this device's key and its
// binding row. Reads only; none when no context can be built. Without a
// verified roster the context is the person-only form (read-only at best).
// `served`: the server's copy of the device-binding store, which the roster
// trust also reads (read_verified_roster).
asio::awaitable<std::optional<SignedHeadContext>> resolve_head_authority(const VaultPathProvider& paths, VaultIo& io,
                                                                         Path root, const VaultRuntimeState& state,
                                                                         const KeyTier& tier,
                                                                         const DeviceBindingMap* served = nullptr);

}  // namespace zuvo::sync
