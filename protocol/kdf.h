// Password, phrase and PIN key derivation with Argon2id (RFC 9106, 0x13).
// Every purpose has its own label mixed into a 16-byte domain salt:
//   salt = SHA-256(label ‖ first[16] ‖ second[16])[0..16)
// Derivations can take up to 4 GiB and seconds: run them on a worker thread,
// and check kdf_params_in_range before any derivation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/protocol_error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

struct KdfParams {
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint8_t lanes = 0;
  uint8_t version = 0x13;
  bool operator==(const KdfParams&) const = default;
};

inline constexpr uint8_t kKdfKindArgon2id = 1;
inline constexpr uint8_t kArgon2Version13 = 0x13;
inline constexpr uint32_t kKdfMinMemoryKib = 8192;
inline constexpr uint32_t kKdfMaxMemoryKib = 4194304;
inline constexpr uint32_t kKdfMaxIterations = 16;
inline constexpr uint8_t kKdfMaxLanes = 16;
// Parameters of the person identity key.
inline constexpr KdfParams kPersonIdentityKdf{262144, 3, 2, 0x13};

// Serial form (11 bytes): kind 1 ‖ u32be memory ‖ u32be iterations ‖ lanes ‖ version.
std::array<uint8_t, 11> kdf_params_serial(const KdfParams& p);

using Id16 = std::array<uint8_t, 16>;
using Salt16 = std::array<uint8_t, 16>;

// Memory 8,192..4,194,304 KiB, iterations 1..16, lanes 1..16; the version
// byte is left to the derivation. Out of range: InvalidVaultMeta.
Result<void, ProtocolError> kdf_params_in_range(const KdfParams& p);

Salt16 argon2_domain_salt(std::string_view label, std::span<const uint8_t, 16> first,
                          std::span<const uint8_t, 16> second);

// Argon2id over `secret` with the domain salt, no secret key, no associated
// data, 32 bytes out. KdfFailure on a version other than 0x13, on costs
// below Argon2's own minimums, or when the computation fails.
Result<Key32, ProtocolError> argon2id_derive(ByteView secret, std::span<const uint8_t, 16> salt,
                                             const KdfParams& p);

using Id16View16 = std::span<const uint8_t, 16>;

Result<Key32, ProtocolError> derive_password_key_v1(ByteView password, Id16View16 vault_id,
                                                    Id16View16 password_salt, const KdfParams& p);
Result<Key32, ProtocolError> derive_password_key_v2(ByteView password, Id16View16 vault_id,
                                                    Id16View16 password_salt, const KdfParams& p);
Result<Key32, ProtocolError> derive_quick_unlock_pin_key(ByteView pin, Id16View16 first,
                                                         Id16View16 second, const KdfParams& p);
Result<Key32, ProtocolError> derive_recovery_key_v1(ByteView secret, Id16View16 vault_id,
                                                    Id16View16 recovery_salt, const KdfParams& p);
Result<Key32, ProtocolError> derive_recovery_key_v2(ByteView secret, Id16View16 vault_id,
                                                    Id16View16 recovery_salt, const KdfParams& p);
// The 24 words joined with single spaces (no normalisation here).
Result<Key32, ProtocolError> derive_recovery_key_v2_from_phrase(
    std::span<const std::string> words, Id16View16 recovery_salt, Id16View16 vault_id,
    const KdfParams& p);
// Second input fixed to 16 zero bytes; callers pass kPersonIdentityKdf.
Result<Key32, ProtocolError> derive_person_identity_key(ByteView secret, Id16View16 person_id,
                                                        const KdfParams& p);
Result<Key32, ProtocolError> derive_person_keypair_key(ByteView secret, Id16View16 first,
                                                       Id16View16 second, const KdfParams& p);

// Enabling quick unlock: fresh salt (failure: InvalidVaultMeta), range check
// (InvalidVaultMeta), then the PIN key (KdfFailure as it comes).
struct QuickUnlockSetup {
  Key32 key;
  Salt16 salt{};
};
Result<QuickUnlockSetup, ProtocolError> quick_unlock_pin_setup(ByteView pin, Id16View16 record_id,
                                                               const KdfParams& p);
// Every failure is InvalidVaultMeta.
Result<Key32, ProtocolError> quick_unlock_pin_check(ByteView pin, Id16View16 record_id,
                                                    const KdfParams& p, Id16View16 stored_salt);

namespace detail {
// Full Argon2id with optional secret key and associated data, for checks
// against the published vectors.
Result<SecretBytes, ProtocolError> argon2id_raw(ByteView password, ByteView salt, ByteView secret,
                                                ByteView ad, uint32_t memory_kib,
                                                uint32_t iterations, uint32_t lanes,
                                                size_t out_len);
}  // namespace detail

}  // namespace zuvo
