// Person keys: an ML-KEM-768 key pair for receiving keys, an Ed25519 and an
// ML-DSA-65 key pair for signing; the fingerprint naming a set of public
// keys; the hybrid person signature; and the person wrap, which seals a
// short secret for one person with ML-KEM-768 plus an X25519 exchange
// against the person's Ed25519 key read on the Montgomery curve. The person
// code, the text a person gives others, is format_person_code /
// parse_person_code.
//
// PersonPublicKeys (3,200 bytes):
//   ML-KEM-768 ek (1,184) | Ed25519 pk (32) | ML-DSA-65 vk (1,952) | fingerprint (32)
// PersonKeypair (3,328 bytes):
//   ML-KEM seed d||z (64) | ek (1,184) | Ed25519 seed (32) | Ed25519 pk (32) |
//   ML-DSA seed (32) | vk (1,952) | fingerprint (32)
// Person wrap blob:
//   ephemeral_public_key (32) | kem_ciphertext (1,088) | person_wrap_nonce (24) | person_wrapped_key
// Fingerprint = SHA-256(label (27) | ek | Ed25519 pk | vk).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/ascii.h"
#include "protocol/ml_dsa.h"
#include "protocol/ml_kem.h"
#include "protocol/person_wrap.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/subkey.h"
#include "protocol/vault_ids.h"

namespace zuvo {

inline constexpr size_t kPersonFingerprintSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kPersonPublicKeysSize = 3200;
inline constexpr size_t kPersonKeypairSize = 3328;
inline constexpr size_t kPersonWrapItemsKeyAadSize = 82;
inline constexpr size_t kPersonWrapFixedSize = 32 + kMlKemCiphertextSize + 24;  // 1,144
inline constexpr size_t kPersonWrapMinBlobSize = kPersonWrapFixedSize + 48;      // 1,192

using PersonFingerprint = std::array<uint8_t, kPersonFingerprintSize>;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using X25519PublicKey = std::array<uint8_t, 32>;

// Codes are fixed (callers translate them through tables); 1 is unused.
enum class PersonCryptoError : uint8_t {
  KeyRejected = 0,       // unusable public key or refused ML-KEM ciphertext
  KeyTextMalformed = 2,  // wrong length or a character outside 0-9, a-f
  EnvelopeFailed = 3,    // sealing/opening failed, or a malformed wrap blob
  SigningFailed = 4,     // the ML-DSA-65 signing step failed
};

// A person's public keys and their fingerprint; wiped when dropped.
struct PersonPublicKeys {
  MlKemEncapsulationKey ml_kem_encapsulation_key{};
  Ed25519PublicKey ed25519_public_key{};
  MlDsaPublicKey ml_dsa_verifying_key{};
  PersonFingerprint fingerprint{};

  PersonPublicKeys() = default;
  PersonPublicKeys(const PersonPublicKeys&) = default;
  PersonPublicKeys& operator=(const PersonPublicKeys&) = default;
  ~PersonPublicKeys();

  // The 3,200-byte form.
  std::array<uint8_t, kPersonPublicKeysSize> to_bytes() const;
  bool operator==(const PersonPublicKeys&) const = default;
};

// The full key record with its three seeds. Not copyable by accident; all
// 3,328 bytes are wiped when it is dropped.
class PersonKeypair {
 public:
  static constexpr size_t kMlKemSeedOffset = 0;
  static constexpr size_t kMlKemEkOffset = 64;
  static constexpr size_t kEd25519SeedOffset = kMlKemEkOffset + kMlKemEncapsulationKeySize;  // 1,248
  static constexpr size_t kEd25519PkOffset = kEd25519SeedOffset + 32;                        // 1,280
  static constexpr size_t kMlDsaSeedOffset = kEd25519PkOffset + 32;                          // 1,312
  static constexpr size_t kMlDsaVkOffset = kMlDsaSeedOffset + 32;                            // 1,344
  static constexpr size_t kFingerprintOffset = kMlDsaVkOffset + kMlDsaPublicKeySize;         // 3,296
  static_assert(kFingerprintOffset + kPersonFingerprintSize == kPersonKeypairSize);

  // An all-zero record, holding no keys.
  PersonKeypair() = default;
  // Adopts a record in the layout above, such as one read back from storage.
  PersonKeypair(SecretArray<kPersonKeypairSize>&& record) noexcept : bytes_(std::move(record)) {}
  PersonKeypair(PersonKeypair&&) noexcept = default;
  PersonKeypair& operator=(PersonKeypair&&) noexcept = default;
  PersonKeypair copy() const { return PersonKeypair(bytes_.copy()); }

  std::span<const uint8_t, kMlKemSeedSize> ml_kem_seed() const { return field<kMlKemSeedOffset, kMlKemSeedSize>(); }
  std::span<const uint8_t, kMlKemEncapsulationKeySize> ml_kem_encapsulation_key() const {
    return field<kMlKemEkOffset, kMlKemEncapsulationKeySize>();
  }
  std::span<const uint8_t, kEd25519SeedSize> ed25519_seed() const { return field<kEd25519SeedOffset, 32>(); }
  std::span<const uint8_t, kEd25519PublicKeySize> ed25519_public_key() const { return field<kEd25519PkOffset, 32>(); }
  std::span<const uint8_t, kMlDsaSeedSize> ml_dsa_seed() const { return field<kMlDsaSeedOffset, 32>(); }
  std::span<const uint8_t, kMlDsaPublicKeySize> ml_dsa_verifying_key() const {
    return field<kMlDsaVkOffset, kMlDsaPublicKeySize>();
  }
  std::span<const uint8_t, kPersonFingerprintSize> fingerprint() const {
    return field<kFingerprintOffset, kPersonFingerprintSize>();
  }
  // The three public keys and the fingerprint.
  PersonPublicKeys public_keys() const;

  // The 3,328-byte record.
  ByteView bytes() const { return bytes_.view(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  uint8_t* data() noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return kPersonKeypairSize; }

 private:
  template <size_t Offset, size_t Size>
  std::span<const uint8_t, Size> field() const {
    return std::span<const uint8_t, Size>(bytes_.data() + Offset, Size);
  }

  SecretArray<kPersonKeypairSize> bytes_;
};

struct PersonSignature {
  std::array<uint8_t, 64> ed25519{};
  MlDsaSignature ml_dsa{};
};

// Each text exactly 2,368 / 64 / 3,904 lowercase hex digits. Keys are not
// validated here; the operation that uses them refuses unusable ones.
Result<PersonPublicKeys, PersonCryptoError> parse_person_public_keys(std::string_view ml_kem_ek_hex,
                                                                     std::string_view ed25519_hex,
                                                                     std::string_view ml_dsa_hex);

PersonFingerprint person_fingerprint(std::span<const uint8_t, kMlKemEncapsulationKeySize> ml_kem_ek,
                                     std::span<const uint8_t, kEd25519PublicKeySize> ed25519_pk,
                                     std::span<const uint8_t, kMlDsaPublicKeySize> ml_dsa_vk);

PersonKeypair person_keypair_from_seed(std::span<const uint8_t, kMlKemSeedSize> ml_kem_seed,
                                       std::span<const uint8_t, kEd25519SeedSize> ed25519_seed,
                                       std::span<const uint8_t, kMlDsaSeedSize> ml_dsa_seed);
PersonKeypair person_keypair_from_seed(const PersonKeySeeds& seeds);

// Pure Ed25519 and hedged ML-DSA-65 (empty context) over the same message.
Result<PersonSignature, PersonCryptoError> sign_as_person(const PersonKeypair& keypair, ByteView message);

Result<PersonWrap, PersonCryptoError> seal_to_person(const PersonPublicKeys& recipient, ByteView plaintext,
                                                     ByteView aad);
Result<SecretBytes, PersonCryptoError> open_from_person(const PersonKeypair& own, const PersonWrap& wrap,
                                                        ByteView aad);

// form-2 prefix (10) | 2 | u16be 21 | kind label (21) | fingerprint (32) | account hash (16)
std::array<uint8_t, kPersonWrapItemsKeyAadSize> person_wrap_items_key_aad(
    std::span<const uint8_t, kPersonFingerprintSize> recipient_fingerprint, const AccountHash& account_hash);

Result<PersonWrap, PersonCryptoError> wrap_items_key_for_person(const PersonPublicKeys& recipient,
                                                                std::span<const uint8_t, 32> items_key,
                                                                const AccountHash& account_hash);

Bytes encode_person_wrap(const PersonWrap& wrap);
Result<PersonWrap, PersonCryptoError> decode_person_wrap_hex(std::string_view text);

// HKDF-SHA256 (zero salt) of first || second with the wrap-key label as info.
Key32 derive_person_wrap_key(std::span<const uint8_t, 32> first, ByteView second);
// The clamped Ed25519 secret scalar of a seed, usable as an X25519 secret.
SecretArray<32> sha512_expand_seed(std::span<const uint8_t, kEd25519SeedSize> seed);
// Strict point decoding; keys whose eightfold multiple is neutral are refused.
Result<X25519PublicKey, PersonCryptoError> ed25519_public_to_x25519(
    std::span<const uint8_t, kEd25519PublicKeySize> ed25519_public_key);

// Member key entries of a roster row: any record with the text members
// fingerprint_hex, member_kem_ek_hex, member_ed_pk_hex, member_mldsa_vk_hex
// and the optional previous_fingerprint_hex. A row whose key texts do not
// parse gives no pair. The fingerprint text is put in ASCII lower case.
template <typename Entry>
concept MemberKeyEntry = requires(const Entry& e) {
  { std::string_view(e.fingerprint_hex) };
  { std::string_view(e.member_kem_ek_hex) };
  { std::string_view(e.member_ed_pk_hex) };
  { std::string_view(e.member_mldsa_vk_hex) };
  { e.previous_fingerprint_hex.has_value() } -> std::convertible_to<bool>;
};

// A person's 16-byte id.
using PersonId = std::array<uint8_t, 16>;

// A person's code, as people pass it on: "ZUVO-PERSON-1:" person id ":" ek
// ":" ed25519 ":" ml-dsa, lowercase hex.
inline constexpr std::string_view kPersonCodePrefix = "ZUVO-PERSON-1:";
inline constexpr size_t kPersonCodeSize = 14 + 32 + 1 + 2368 + 1 + 64 + 1 + 3904;  // 6,385
std::string format_person_code(const PersonId& person_id, const PersonPublicKeys& keys);
struct PersonCode {
  PersonId person_id{};
  PersonPublicKeys keys;
};
// Every defect gives none; nothing is trimmed.
std::optional<PersonCode> parse_person_code(std::string_view text);

template <MemberKeyEntry Entry>
std::optional<std::pair<std::string, PersonPublicKeys>> member_current_keys(const Entry& entry) {
  auto keys = parse_person_public_keys(entry.member_kem_ek_hex, entry.member_ed_pk_hex, entry.member_mldsa_vk_hex);
  if (!keys) return std::nullopt;
  return std::pair<std::string, PersonPublicKeys>(ascii_lower(entry.fingerprint_hex), std::move(*keys));
}

template <MemberKeyEntry Entry>
std::optional<std::pair<std::string, PersonPublicKeys>> member_previous_keys(const Entry& entry) {
  if (!entry.previous_fingerprint_hex.has_value()) return std::nullopt;
  auto keys = parse_person_public_keys(entry.member_kem_ek_hex, entry.member_ed_pk_hex, entry.member_mldsa_vk_hex);
  if (!keys) return std::nullopt;
  return std::pair<std::string, PersonPublicKeys>(ascii_lower(*entry.previous_fingerprint_hex), std::move(*keys));
}

}  // namespace zuvo
