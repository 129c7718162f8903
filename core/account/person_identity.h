// The person identity store: the 128 seed bytes of the person key pair,
// sealed on this device under a key derived from the person's phrase, in
// "person_keypair.sealed" of the account folder (211 bytes):
//
//   offset 0   16   salt (fresh on every write)
//   offset 16  11   KDF parameters, serial form (kind 1, u32be memory,
//                   u32be iterations, lanes, version 0x13)
//   offset 27  24   nonce (fresh on every write)
//   offset 51  160  aead_seal(ML-KEM seed 64 | Ed25519 seed 32 | ML-DSA seed 32)
//
// Associated data (32 bytes): form-2 prefix | 2 | u16be 19 | key-pair label.
// 211 zero bytes are a cleared identity and read as absent.
//
// When the phrase derives a key pair other than the stored one, a transition
// signed by the stored pair goes to "person_key_transition.pending" (6,577
// bytes): u32be 3,200 | old public keys with the new fingerprint (3,200) |
// Ed25519 signature (64) | ML-DSA-65 signature (3,309), both over the
// transition label followed by the payload. This store never deletes a file.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string_view>

#include "core/paths.h"
#include "core/vault_io.h"
#include "protocol/kdf.h"
#include "protocol/person_key.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr std::string_view kPersonKeypairFileName = "person_keypair.sealed";
inline constexpr std::string_view kPersonKeyTransitionFileName = "person_key_transition.pending";
inline constexpr size_t kPersonKeypairFileSize = 211;
inline constexpr size_t kPersonKeypairMinFileSize = 83;  // header (51) + commitment (32)
inline constexpr size_t kPersonKeySeedBytes = 128;
inline constexpr size_t kPersonKeypairAadSize = 32;
inline constexpr size_t kPersonKeyTransitionSize = 4 + kPersonPublicKeysSize + 64 + kMlDsaSignatureSize;  // 6,577
inline constexpr KdfParams kPersonKdfParams = kPersonIdentityKdf;

// Codes fixed: the person-account feature maps them to its own errors.
enum class PersonIdentityError : uint8_t {
  EmptyPhrase = 0,
  Crypto = 1,   // does not open, bad layout or parameters, derivation or seal failed, empty pending file
  Io = 2,       // no account folder, or a read, write or folder creation failed
  Backend = 3,  // random source failed for the salt, or the transition could not be signed/encoded
};


// First 16 bytes of SHA-256(person-id label | phrase); the phrase as given.
PersonId derive_person_id(ByteView phrase);
// True when the phrase holds something other than white space.
bool person_phrase_present(ByteView phrase);

Result<Path, PersonIdentityError> person_keypair_path(const VaultPathProvider& provider);
Result<Path, PersonIdentityError> person_key_transition_path(const VaultPathProvider& provider);

std::array<uint8_t, kPersonKeypairAadSize> person_keypair_aad();
bool is_cleared_person_keypair(ByteView file);

// The synchronous steps; each runs Argon2id and belongs on a worker.
Result<PersonKeypair, PersonIdentityError> person_keypair_from_phrase(ByteView phrase, const PersonId& person_id);
// The 211-byte file with fresh salt and nonce.
Result<Bytes, PersonIdentityError> seal_person_keypair_file(ByteView phrase, const PersonId& person_id,
                                                            const PersonKeypair& keypair);
Result<PersonKeypair, PersonIdentityError> unseal_person_keypair_bytes(ByteView file, ByteView phrase,
                                                                      const PersonId& person_id);
// The signed transition from `stored` to the key pair named by `new_fingerprint`.
Result<Bytes, PersonIdentityError> build_person_key_transition(
    const PersonKeypair& stored, std::span<const uint8_t, kPersonFingerprintSize> new_fingerprint);

// The operations. The provider and storage must outlive the awaitable.
asio::awaitable<Result<void, PersonIdentityError>> seal_and_write_person_keypair(
    const VaultPathProvider& provider, VaultIo& storage, SecretBytes phrase, PersonId person_id,
    PersonKeypair keypair);

struct OpenedPersonIdentity {
  PersonKeypair keypair;
  std::optional<Bytes> transition;  // the bytes just written to the pending file
};
// Opens the stored identity, creating it when absent or cleared, and records
// a transition when the phrase now derives another key pair.
asio::awaitable<Result<OpenedPersonIdentity, PersonIdentityError>> open_person_identity(
    const VaultPathProvider& provider, VaultIo& storage, SecretBytes phrase);
// The stored key pair; never creates or rewrites a file (absent: Crypto).
asio::awaitable<Result<PersonKeypair, PersonIdentityError>> unseal_person_keypair(
    const VaultPathProvider& provider, VaultIo& storage, SecretBytes phrase);
// The pending transition's bytes (unchecked), none when there is none.
asio::awaitable<Result<std::optional<Bytes>, PersonIdentityError>> person_key_transition_pending(
    const VaultPathProvider& provider, VaultIo& storage);

namespace detail {
// Test seam: the Argon2id parameters used for new files and the identity
// derivation (nullopt restores kPersonKdfParams). Not thread-safe.
void set_person_kdf_params_for_testing(std::optional<KdfParams> params) noexcept;
}  // namespace detail

}  // namespace zuvo
