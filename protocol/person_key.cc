// Person key pairs, fingerprints, signatures and the person wrap.
#include "protocol/person_key.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/ed25519.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

// Exactly 2n lowercase hex digits into `out`.
bool decode_lower_key_text(std::string_view text, std::span<uint8_t> out) {
  // The length test comes first, so a 32-byte key needs exactly 64 digits and the copy below fills
  // `out` completely. Upper-case digits are refused here; callers that accept them must lower the
  // text beforehand, as parse_person_code does.
  if (text.size() != 2 * out.size() || !is_lower_hex(text)) return false;
  auto bytes = decode_hex_exact(text, out.size());
  if (!bytes) return false;
  std::memcpy(out.data(), bytes->data(), out.size());
  return true;
}

// Fresh randomness for a wrap. A failing source is reported as a failed
// envelope: no wrap is ever made with missing randomness.
Result<void, PersonCryptoError> draw(std::span<uint8_t> out) {
  if (!secure_random(out)) return std::unexpected(PersonCryptoError::EnvelopeFailed);
  return {};
}

// ORs every byte together with no early exit, so the running time does not depend on where a
// non-zero byte sits. An empty view counts as all zero.
bool all_zero(ByteView bytes) {
  uint8_t acc = 0;
  for (uint8_t b : bytes) acc |= b;
  return acc == 0;
}

// X25519(s, u); libsodium refuses an all-zero result.
Result<Key32, PersonCryptoError> x25519(const SecretArray<32>& scalar, const X25519PublicKey& u) {
  Key32 shared;
  if (crypto_scalarmult(shared.data(), scalar.data(), u.data()) != 0)
    return std::unexpected(PersonCryptoError::KeyRejected);
  return shared;
}

}  // namespace

// Each copy wipes its own storage. Because the destructor and the copy operations are declared,
// there is no implicit move: std::move on such an object copies it, and the source is wiped when
// it is destroyed in turn.
PersonPublicKeys::~PersonPublicKeys() {
  secure_wipe(ml_kem_encapsulation_key.data(), ml_kem_encapsulation_key.size());
  secure_wipe(ed25519_public_key.data(), ed25519_public_key.size());
  secure_wipe(ml_dsa_verifying_key.data(), ml_dsa_verifying_key.size());
  secure_wipe(fingerprint.data(), fingerprint.size());
}

std::array<uint8_t, kPersonPublicKeysSize> PersonPublicKeys::to_bytes() const {
  // Left uninitialised on purpose: the four copies cover all 3,200 bytes, with the parts starting
  // at 0, 1,184, 1,216 and 3,168. A change to any part's size must keep that sum, or stray stack
  // bytes would be returned.
  std::array<uint8_t, kPersonPublicKeysSize> out;
  uint8_t* p = out.data();
  std::memcpy(p, ml_kem_encapsulation_key.data(), kMlKemEncapsulationKeySize);
  p += kMlKemEncapsulationKeySize;
  std::memcpy(p, ed25519_public_key.data(), kEd25519PublicKeySize);
  p += kEd25519PublicKeySize;
  std::memcpy(p, ml_dsa_verifying_key.data(), kMlDsaPublicKeySize);
  p += kMlDsaPublicKeySize;
  std::memcpy(p, fingerprint.data(), kPersonFingerprintSize);
  return out;
}

// Copies the fingerprint stored in the record and does not hash the keys again, so the result
// agrees with its keys only as far as the record does. A default-constructed pair yields all-zero
// keys, which seal_to_person refuses.
PersonPublicKeys PersonKeypair::public_keys() const {
  PersonPublicKeys keys;
  std::memcpy(keys.ml_kem_encapsulation_key.data(), ml_kem_encapsulation_key().data(), kMlKemEncapsulationKeySize);
  std::memcpy(keys.ed25519_public_key.data(), ed25519_public_key().data(), kEd25519PublicKeySize);
  std::memcpy(keys.ml_dsa_verifying_key.data(), ml_dsa_verifying_key().data(), kMlDsaPublicKeySize);
  std::memcpy(keys.fingerprint.data(), fingerprint().data(), kPersonFingerprintSize);
  return keys;
}

PersonFingerprint person_fingerprint(std::span<const uint8_t, kMlKemEncapsulationKeySize> ml_kem_ek,
                                     std::span<const uint8_t, kEd25519PublicKeySize> ed25519_pk,
                                     std::span<const uint8_t, kMlDsaPublicKeySize> ml_dsa_vk) {
  Sha256 h;
  // The label keeps this hash apart from other uses of SHA-256. All three keys have fixed sizes,
  // so plain concatenation is unambiguous without length fields, but the order is part of the
  // format and must not change.
  h.update(labels::kPersonFingerprint).update(ml_kem_ek).update(ed25519_pk).update(ml_dsa_vk);
  return h.finish();
}

Result<PersonPublicKeys, PersonCryptoError> parse_person_public_keys(std::string_view ml_kem_ek_hex,
                                                                     std::string_view ed25519_hex,
                                                                     std::string_view ml_dsa_hex) {
  PersonPublicKeys keys;
  if (!decode_lower_key_text(ml_kem_ek_hex, keys.ml_kem_encapsulation_key) ||
      !decode_lower_key_text(ed25519_hex, keys.ed25519_public_key) ||
      !decode_lower_key_text(ml_dsa_hex, keys.ml_dsa_verifying_key))
    return std::unexpected(PersonCryptoError::KeyTextMalformed);
  // Computed from the decoded keys, never taken from the caller, so a parsed set always carries
  // the fingerprint of its own keys. On malformed text the function has already returned and the
  // partly filled set is dropped.
  keys.fingerprint =
      person_fingerprint(keys.ml_kem_encapsulation_key, keys.ed25519_public_key, keys.ml_dsa_verifying_key);
  return keys;
}

PersonKeypair person_keypair_from_seed(std::span<const uint8_t, kMlKemSeedSize> ml_kem_seed,
                                       std::span<const uint8_t, kEd25519SeedSize> ed25519_seed,
                                       std::span<const uint8_t, kMlDsaSeedSize> ml_dsa_seed) {
  // Built directly in the storage layout, in secret storage because it holds the three seeds. The
  // expanded secret keys are not kept; signing and opening derive them again from these seeds.
  SecretArray<kPersonKeypairSize> record;
  uint8_t* r = record.data();
  std::memcpy(r + PersonKeypair::kMlKemSeedOffset, ml_kem_seed.data(), kMlKemSeedSize);
  std::memcpy(r + PersonKeypair::kEd25519SeedOffset, ed25519_seed.data(), kEd25519SeedSize);
  std::memcpy(r + PersonKeypair::kMlDsaSeedOffset, ml_dsa_seed.data(), kMlDsaSeedSize);
  {
    // The block ends the life of the expanded key pair as soon as its public half is copied. The
    // two blocks below do the same.
    const MlKemKeyPair kem = ml_kem_768_keygen(ml_kem_seed);
    std::memcpy(r + PersonKeypair::kMlKemEkOffset, kem.encapsulation_key.data(), kMlKemEncapsulationKeySize);
  }
  {
    SecretArray<crypto_sign_SECRETKEYBYTES> ed_secret;
    crypto_sign_seed_keypair(r + PersonKeypair::kEd25519PkOffset, ed_secret.data(), ed25519_seed.data());
  }
  {
    const MlDsaKeyPair dsa = ml_dsa_65_keygen(ml_dsa_seed);
    std::memcpy(r + PersonKeypair::kMlDsaVkOffset, dsa.public_key.data(), kMlDsaPublicKeySize);
  }
  // Has to come after the three key generations, since it hashes the public keys out of the record
  // at offsets 64, 1,280 and 1,344. The result fills the last 32 bytes, from 3,296.
  const PersonFingerprint fp = person_fingerprint(
      std::span<const uint8_t, kMlKemEncapsulationKeySize>(r + PersonKeypair::kMlKemEkOffset,
                                                           kMlKemEncapsulationKeySize),
      std::span<const uint8_t, kEd25519PublicKeySize>(r + PersonKeypair::kEd25519PkOffset, kEd25519PublicKeySize),
      std::span<const uint8_t, kMlDsaPublicKeySize>(r + PersonKeypair::kMlDsaVkOffset, kMlDsaPublicKeySize));
  std::memcpy(r + PersonKeypair::kFingerprintOffset, fp.data(), kPersonFingerprintSize);
  return PersonKeypair(std::move(record));
}

PersonKeypair person_keypair_from_seed(const PersonKeySeeds& seeds) {
  return person_keypair_from_seed(seeds.ml_kem_seed.span(), seeds.ed25519_seed.span(), seeds.ml_dsa_seed.span());
}

Result<PersonSignature, PersonCryptoError> sign_as_person(const PersonKeypair& keypair, ByteView message) {
  PersonSignature sig;
  {
    SecretArray<crypto_sign_SECRETKEYBYTES> ed_secret;
    // Only receives the public key that libsodium insists on writing; the signing call needs just
    // the secret key.
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> ed_public;
    crypto_sign_seed_keypair(ed_public.data(), ed_secret.data(), keypair.ed25519_seed().data());
    crypto_sign_detached(sig.ed25519.data(), nullptr, message.data(), message.size(), ed_secret.data());
  }
  const MlDsaKeyPair dsa = ml_dsa_65_keygen(keypair.ml_dsa_seed());
  auto ml_dsa = ml_dsa_65_sign_hedged(dsa.secret_key.span(), message);
  // The Ed25519 signature made above is dropped with `sig`, so a caller gets both signatures or
  // none.
  if (!ml_dsa) return std::unexpected(PersonCryptoError::SigningFailed);
  sig.ml_dsa = *ml_dsa;
  return sig;
}

SecretArray<32> sha512_expand_seed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  SecretArray<64> h;
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  // Only the first half of the SHA-512 output is the scalar; Ed25519 uses the second half for
  // nonces, and it is not needed here.
  SecretArray<32> scalar(std::span<const uint8_t, 32>(h.data(), 32));
  // Clears the low three bits, making the scalar a multiple of 8, then clears the top two bits and
  // sets bit 254. For example, a last byte of 0xff becomes 0x3f and then 0x7f, and 0x00 becomes
  // 0x40. This matches Ed25519's own key expansion, so the scalar belongs to the seed's public
  // key.
  scalar.data()[0] &= 0xf8;
  scalar.data()[31] &= 0x3f;
  scalar.data()[31] |= 0x40;
  return scalar;
}

Result<X25519PublicKey, PersonCryptoError> ed25519_public_to_x25519(
    std::span<const uint8_t, kEd25519PublicKeySize> ed25519_public_key) {
  auto u = ed25519_point_to_montgomery_u(ed25519_public_key);
  // Both directions use this, so a bad ephemeral key inside a received wrap is also reported as
  // KeyRejected, not as EnvelopeFailed.
  if (!u) return std::unexpected(PersonCryptoError::KeyRejected);
  return *u;
}

Key32 derive_person_wrap_key(std::span<const uint8_t, 32> first, ByteView second) {
  // Holds the X25519 result followed by the ML-KEM shared key, 64 bytes in the calls here. Sealing
  // and opening must pass them in the same order, or they derive different wrap keys.
  SecretBytes ikm(first.size() + second.size());
  std::memcpy(ikm.data(), first.data(), first.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!second.empty()) std::memcpy(ikm.data() + first.size(), second.data(), second.size());
  const std::array<uint8_t, 32> zero_salt{};
  const ByteView info[] = {ByteView(reinterpret_cast<const uint8_t*>(labels::kPersonWrapKey.data()),
                                    labels::kPersonWrapKey.size())};
  SecretBytes okm = hkdf_sha256(zero_salt, ikm.view(), info, 32);
  return Key32(std::span<const uint8_t, 32>(okm.data(), 32));
}

Result<PersonWrap, PersonCryptoError> seal_to_person(const PersonPublicKeys& recipient, ByteView plaintext,
                                                     ByteView aad) {
  // The separate zero test is needed because zero coefficients are within range, so a range check
  // alone would accept an unfilled key set.
  if (all_zero(recipient.ml_kem_encapsulation_key) ||
      !ml_kem_768_encapsulation_key_valid(recipient.ml_kem_encapsulation_key))
    return std::unexpected(PersonCryptoError::KeyRejected);

  PersonWrap wrap;
  SecretArray<kMlKemMessageSize> m;
  TRY_VOID(draw(m.span()));
  auto kem = ml_kem_768_encaps(recipient.ml_kem_encapsulation_key, m.span());
  if (!kem) return std::unexpected(PersonCryptoError::KeyRejected);
  wrap.kem_ciphertext = kem->ciphertext;

  // The ephemeral key is a fresh Ed25519 pair, not a native X25519 one. Its public half travels in
  // the wrap, and the opener converts it with the same function used for the recipient's key
  // below.
  SecretArray<kEd25519SeedSize> e;
  TRY_VOID(draw(e.span()));
  {
    SecretArray<crypto_sign_SECRETKEYBYTES> ed_secret;
    crypto_sign_seed_keypair(wrap.ephemeral_public_key.data(), ed_secret.data(), e.data());
  }
  const X25519PublicKey u = TRY(ed25519_public_to_x25519(recipient.ed25519_public_key));
  const SecretArray<32> s = sha512_expand_seed(e.span());
  // Ephemeral secret times recipient point equals recipient secret times ephemeral point, which is
  // how open_from_person reaches the same `x` from its own seed.
  const Key32 x = TRY(x25519(s, u));
  const Key32 w = derive_person_wrap_key(x.span(), kem->shared_key.view());

  TRY_VOID(draw(wrap.person_wrap_nonce));
  // The associated data is authenticated but not stored in the wrap, so the opener has to rebuild
  // exactly the same bytes.
  auto sealed = aead_seal(w.span(), wrap.person_wrap_nonce, plaintext, aad);
  if (!sealed) return std::unexpected(PersonCryptoError::EnvelopeFailed);
  wrap.person_wrapped_key = std::move(*sealed);
  return wrap;
}

Result<SecretBytes, PersonCryptoError> open_from_person(const PersonKeypair& own, const PersonWrap& wrap,
                                                        ByteView aad) {
  Key32 k;
  {
    // The decapsulation key is regenerated from the stored seed and lives only in this block; just
    // the shared key is moved out.
    const MlKemKeyPair kem = ml_kem_768_keygen(own.ml_kem_seed());
    auto shared = ml_kem_768_decaps(kem.decapsulation_key.span(), wrap.kem_ciphertext);
    if (!shared) return std::unexpected(PersonCryptoError::KeyRejected);
    k = std::move(*shared);
  }
  const X25519PublicKey u = TRY(ed25519_public_to_x25519(wrap.ephemeral_public_key));
  const SecretArray<32> s = sha512_expand_seed(own.ed25519_seed());
  const Key32 x = TRY(x25519(s, u));
  const Key32 w = derive_person_wrap_key(x.span(), k.view());
  auto opened = aead_open(w.span(), wrap.person_wrap_nonce, wrap.person_wrapped_key, aad);
  // Covers a wrong recipient, different associated data and altered bytes alike. ML-KEM normally
  // answers a changed ciphertext with an unrelated shared key instead of an error, so that case
  // also surfaces here.
  if (!opened) return std::unexpected(PersonCryptoError::EnvelopeFailed);
  return std::move(*opened);
}

std::array<uint8_t, kPersonWrapItemsKeyAadSize> person_wrap_items_key_aad(
    std::span<const uint8_t, kPersonFingerprintSize> recipient_fingerprint, const AccountHash& account_hash) {
  std::array<uint8_t, kPersonWrapItemsKeyAadSize> aad{};
  uint8_t* p = aad.data();
  std::memcpy(p, labels::kAadPrefixV2.data(), 10);
  p[10] = 2;
  // The label length as a big-endian 16-bit number: 21 gives the bytes 0x00 0x15. The fixed
  // offsets below rely on that length: 13 + 21 = 34, 34 + 32 = 66, and 66 + 16 = 82 fills the
  // array.
  p[11] = 0;
  p[12] = static_cast<uint8_t>(labels::kAadPersonWrapItemsKey.size());
  std::memcpy(p + 13, labels::kAadPersonWrapItemsKey.data(), labels::kAadPersonWrapItemsKey.size());
  std::memcpy(p + 34, recipient_fingerprint.data(), kPersonFingerprintSize);
  std::memcpy(p + 66, account_hash.bytes.data(), 16);
  return aad;
}

Result<PersonWrap, PersonCryptoError> wrap_items_key_for_person(const PersonPublicKeys& recipient,
                                                                std::span<const uint8_t, 32> items_key,
                                                                const AccountHash& account_hash) {
  // Ties the wrapped key to one recipient and one vault account: opening it under another
  // fingerprint or account hash fails authentication.
  const auto aad = person_wrap_items_key_aad(recipient.fingerprint, account_hash);
  return seal_to_person(recipient, items_key, aad);
}

Bytes encode_person_wrap(const PersonWrap& wrap) {
  Bytes out;
  out.reserve(kPersonWrapFixedSize + wrap.person_wrapped_key.size());
  // The ephemeral key comes first here, whereas the message signed for an invite starts with the
  // KEM ciphertext, so the two byte strings are not interchangeable. No length field is needed
  // because only the last part varies in size.
  out.insert(out.end(), wrap.ephemeral_public_key.begin(), wrap.ephemeral_public_key.end());
  out.insert(out.end(), wrap.kem_ciphertext.begin(), wrap.kem_ciphertext.end());
  out.insert(out.end(), wrap.person_wrap_nonce.begin(), wrap.person_wrap_nonce.end());
  out.insert(out.end(), wrap.person_wrapped_key.begin(), wrap.person_wrapped_key.end());
  return out;
}

Result<PersonWrap, PersonCryptoError> decode_person_wrap_hex(std::string_view text) {
  if (text.size() % 2 != 0 || !is_lower_hex(text)) return std::unexpected(PersonCryptoError::EnvelopeFailed);
  auto bytes = decode_hex_vec(text);
  // At least 1,192 bytes, or 2,384 digits, must be present. This guards the fixed-offset copies
  // below and leaves at least 48 bytes for the wrapped key; empty text is refused as well.
  if (!bytes || bytes->size() < kPersonWrapMinBlobSize) return std::unexpected(PersonCryptoError::EnvelopeFailed);
  PersonWrap wrap;
  const uint8_t* p = bytes->data();
  std::memcpy(wrap.ephemeral_public_key.data(), p, 32);
  std::memcpy(wrap.kem_ciphertext.data(), p + 32, kMlKemCiphertextSize);
  std::memcpy(wrap.person_wrap_nonce.data(), p + 32 + kMlKemCiphertextSize, 24);
  wrap.person_wrapped_key.assign(bytes->begin() + kPersonWrapFixedSize, bytes->end());
  return wrap;
}

// The fingerprint is left out of the code, because parse_person_code recomputes it from the three
// keys.
std::string format_person_code(const PersonId& person_id, const PersonPublicKeys& keys) {
  std::string out;
  out.reserve(kPersonCodeSize);
  out += kPersonCodePrefix;
  out += hex_lower(person_id);
  out += ':';
  out += hex_lower(keys.ml_kem_encapsulation_key);
  out += ':';
  out += hex_lower(keys.ed25519_public_key);
  out += ':';
  out += hex_lower(keys.ml_dsa_verifying_key);
  return out;
}

std::optional<PersonCode> parse_person_code(std::string_view text) {
  if (!text.starts_with(kPersonCodePrefix)) return std::nullopt;
  text.remove_prefix(kPersonCodePrefix.size());
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    // Empty pieces are kept, so "a::b" gives three pieces and a trailing colon adds an empty one.
    // Stray colons therefore change the count or leave a piece that fails to decode.
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 4) return std::nullopt;
  auto id = parse_hex_16(pieces[0]);
  if (!id) return std::nullopt;
  // Key digits may arrive in upper case and are lowered here, since the key parser accepts only
  // lower case. The prefix above is compared exactly, case included.
  auto keys = parse_person_public_keys(ascii_lower(pieces[1]), ascii_lower(pieces[2]),
                                       ascii_lower(pieces[3]));
  if (!keys) return std::nullopt;
  return PersonCode{*id, std::move(*keys)};
}

}  // namespace zuvo
