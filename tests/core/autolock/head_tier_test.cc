// The vault head check by key tier: owner tiers verify the MAC under the
// tier's key, the group tier the person or device signatures against the
// head authority. Known answers for both forms; tampered heads are refused.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "core/vault_head_check.h"
#include "protocol/hex.h"
#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

// N is given at the call and b deduced into every byte, so filled<16>(0x11) is a 16-byte id of
// 0x11 bytes. Distinct fill values keep ids, digests and seeds apart, and a mixed-up field shows
// in a failure.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a{};
  a.fill(b);
  return a;
}

// Bytes 00, 01 up to 1f. The pinned MAC and head id below hold for exactly this key.
Key32 counting_key() {
  Key32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = uint8_t(i);
  return k;
}

// Everything but kind and subject is constant. A test can therefore call this again with the same
// two arguments and compare the result with the verified head, which covers the digest, the
// counter and the version vector as well.
VaultHead head_of(uint8_t kind, std::array<uint8_t, 16> subject) {
  VaultHead h;
  h.kind = kind;
  h.subject_id = subject;
  h.content_digest = filled<32>(0x22);
  h.head_counter = 5;
  h.version_vector.push_back(VersionEntry{filled<16>(0x33), 7});
  return h;
}

// Works on its own copy, so the caller's record stays usable for the next case. XOR with 1 changes
// the byte whatever its value; the offset must lie inside the record, as the index is not checked.
Bytes flipped(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}

TEST(HeadByTier, OwnerTierChecksTheMacKnownAnswer) {
  // Computed outside this code: HMAC-SHA256 under HKDF-SHA256(zero salt,
  // key, "zuvo:kdf:1vault-head-mac") over the 101-byte body.
  const Key32 key = counting_key();
  auto built = vault_head_digest(head_of(1, filled<16>(0x11)), key.span());
  ASSERT_TRUE(built);
  // 101 body bytes plus a 32-byte MAC. The check is an ASSERT because last(32) below needs at
  // least 32 bytes.
  ASSERT_EQ(built->record.size(), 133u);
  EXPECT_EQ(hex_lower(ByteView(built->record).last(32)),
            "909b3327cfaac7d91845c0865db47ce9856882f8654a96b848e6636ce73d1ee3");
  EXPECT_EQ(hex_lower(built->head_id), "ba0fb26b60126cd6f630811ef5088fae7bf439d6693ab2f1b2e4fffdd391bda5");

  const KeyTier owner{KeyTier::Kind::Owner, key.copy()};
  // An empty authority: the owner tier has to accept the record without any signer being known.
  const HeadAuthority none;
  auto ok = verify_vault_head_by_tier(owner, built->record, none);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, head_of(1, filled<16>(0x11)));

  const KeyTier other{KeyTier::Kind::Owner, Key32(filled<32>(0x77))};
  // The tier is held by reference, so owner and other must outlive the table. The offsets follow
  // the layout: bytes 0 to 100 are the body and 101 to 132 the MAC, so 40 hits the body and 120
  // the MAC. A cut to 104 leaves the whole body but only 3 MAC bytes, which must be reported as a
  // length error and not as a mismatch.
  struct Case {
    const char* what;
    const KeyTier& tier;
    Bytes record;
    VaultHeadError error;
  } cases[] = {
      {"body byte changed", owner, flipped(built->record, 40), VaultHeadError::MacMismatch},
      {"MAC byte changed", owner, flipped(built->record, 120), VaultHeadError::MacMismatch},
      {"another vault key", other, built->record, VaultHeadError::MacMismatch},
      {"cut to 104 bytes", owner, Bytes(built->record.begin(), built->record.begin() + 104), VaultHeadError::TooShort},
  };
  for (const auto& c : cases) {
    auto r = verify_vault_head_by_tier(c.tier, c.record, none);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// A person key and a device key from fixed seeds, signing deterministically
// (RFC 8032 Ed25519; ML-DSA-65 with rnd = 0), so the records are known answers.
struct Signer {
  std::array<uint8_t, 32> ed_public{};
  SecretArray<64> ed_secret;
  MlDsaKeyPair dsa;
  // The two algorithms get different seeds: Signer(0x01) uses 32 bytes of 01 for Ed25519 and 32
  // bytes of 02 for ML-DSA. Changing either seed changes the pinned record hashes.
  explicit Signer(uint8_t seed) : dsa(ml_dsa_65_keygen(filled<32>(uint8_t(seed + 1)))) {
    const auto ed_seed = filled<32>(seed);
    crypto_sign_seed_keypair(ed_public.data(), ed_secret.data(), ed_seed.data());
  }
  // Record layout: Ed25519 signature (64 bytes), ML-DSA-65 signature (3,309), signer id (16), then
  // the body, which so starts at 3,389. Both signatures cover the same message, which the caller
  // builds; the id and body stored here must be the ones that went into it, or the record cannot
  // verify.
  Bytes record(const HeadSignerId& signer_id, const Bytes& message, const Bytes& body) const {
    Bytes out(64);
    crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), ed_secret.data());
    auto sig = ml_dsa_65_sign_deterministic(dsa.secret_key.span(), message);
    EXPECT_TRUE(sig);
    out.insert(out.end(), sig->begin(), sig->end());
    out.insert(out.end(), signer_id.begin(), signer_id.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

// The encapsulation key and the fingerprint are fixed fillers, not derived from the signer.
// head_author_id is handed the whole struct, so keep them constant: the author id is pinned below.
PersonPublicKeys person_keys_of(const Signer& s) {
  PersonPublicKeys keys;
  keys.ml_kem_encapsulation_key.fill(0x5a);
  keys.ed25519_public_key = s.ed_public;
  keys.ml_dsa_verifying_key = s.dsa.public_key;
  keys.fingerprint.fill(0x6b);
  return keys;
}

// The id is independent of the key, which lets a test register one key under several ids or a
// stranger's key under a known id.
DeviceSigner device_of(const Signer& s, uint8_t id) {
  return DeviceSigner{s.ed_public, s.dsa.public_key, filled<16>(id)};
}

// The authority knows one person and one device (id 0xd1) for vault_; stranger_ is in neither
// list. authority() builds a new value on each call, so a test may alter its copy without touching
// another case.
class HeadByTierSigned : public ::testing::Test {
 protected:
  const std::array<uint8_t, 16> vault_ = filled<16>(0x44);
  const Signer person_{0x01}, device_{0x02}, stranger_{0x03};
  const KeyTier group_{KeyTier::Kind::Group, Key32(filled<32>(0x55))};

  HeadAuthority authority() const {
    HeadAuthority a;
    a.person_signers.push_back(person_keys_of(person_));
    a.device_signers.push_back(device_of(device_, 0xd1));
    a.vault_id = vault_;
    return a;
  }
  // The author id is computed from the person's keys and the vault id, so the same person has a
  // different id in another vault. The id goes into the signed message and also into the record.
  Bytes person_record() const {
    const Bytes body = *encode_vault_head_body(head_of(2, vault_));
    const HeadSignerId author = head_author_id(person_keys_of(person_), vault_);
    return person_.record(author, head_signature_message_v1(author, body), body);
  }
  // Unlike the person form, the signer id is the plain device id and the message is the v2 one.
  // The parameters allow a correctly signed head for another vault, or one under an unregistered
  // id, so that a refusal cannot be blamed on a bad signature.
  Bytes device_record(std::array<uint8_t, 16> subject, uint8_t device_id = 0xd1) const {
    const Bytes body = *encode_vault_head_body(head_of(3, subject));
    const HeadSignerId id = filled<16>(device_id);
    return device_.record(id, head_signature_message_v2(id, body), body);
  }
};

TEST_F(HeadByTierSigned, PersonAndDeviceSignedKnownAnswers) {
  // Pinned when the layout was fixed: the signature messages, the record
  // layout and the author id may never change, or stored and published
  // heads stop verifying.
  const Bytes person = person_record(), device = device_record(vault_);
  // 64 + 3,309 + 16 = 3,389 bytes before the 101-byte body, 3,490 in all.
  ASSERT_EQ(person.size(), 3389u + 101u);
  EXPECT_EQ(sha256_hex(person), "acc991067abf6d9dbd55046ed24c658eac38a3d84467bb751e9aea2c586f349a");
  EXPECT_EQ(sha256_hex(device), "d1a84c75c02c2fe83d07aefa6e30d55e62fee4774bb1b69e84b12a2365a9567a");
  EXPECT_EQ(hex_lower(head_author_id(person_keys_of(person_), vault_)), "6bb5a9758c9638244d3a0a89fdd9456e");
  const HeadAuthority a = authority();
  auto p = verify_vault_head_by_tier(group_, person, a);
  ASSERT_TRUE(p) << int(p.error());
  EXPECT_EQ(*p, head_of(2, vault_));
  auto d = verify_vault_head_by_tier(group_, device, a);
  ASSERT_TRUE(d) << int(d.error());
  EXPECT_EQ(*d, head_of(3, vault_));
}

TEST_F(HeadByTierSigned, TamperedOrForeignHeadsAreRefused) {
  const Bytes person = person_record(), device = device_record(vault_);
  // The signers stay the same and only the vault id differs. The author id looked for then differs
  // from the one in the record, hence AuthorUnknown although the signatures are intact.
  HeadAuthority other_vault = authority();
  other_vault.vault_id = filled<16>(0x45);
  HeadAuthority no_person = authority();
  no_person.person_signers.clear();
  // Offsets by region: 3 is in the Ed25519 signature, 1000 in the ML-DSA one (64 to 3,372), 3,373
  // is the first signer id byte and 3,389 + 40 is in the body. One bad signature of the two is
  // enough for refusal. A changed id gives AuthorUnknown, so the signer is looked up before a
  // signature result is reported. The 3,400-byte cut keeps only 11 body bytes.
  struct Case {
    const char* what;
    HeadAuthority authority;
    Bytes record;
    VaultHeadError error;
  } cases[] = {
      {"Ed25519 signature byte", authority(), flipped(person, 3), VaultHeadError::SignatureMismatch},
      {"ML-DSA signature byte", authority(), flipped(person, 1000), VaultHeadError::SignatureMismatch},
      {"body byte", authority(), flipped(person, 3389 + 40), VaultHeadError::SignatureMismatch},
      {"signer id byte", authority(), flipped(person, 3373), VaultHeadError::AuthorUnknown},
      {"author of another vault", other_vault, person, VaultHeadError::AuthorUnknown},
      {"no person signers", no_person, person, VaultHeadError::AuthorUnknown},
      {"device body byte", authority(), flipped(device, 3389 + 40), VaultHeadError::SignatureMismatch},
      {"unknown device", authority(), device_record(vault_, 0xd2), VaultHeadError::AuthorUnknown},
      {"device head of another vault", authority(), device_record(filled<16>(0x45)), VaultHeadError::AuthorUnknown},
      {"3,400 bytes", authority(), Bytes(person.begin(), person.begin() + 3400), VaultHeadError::TooShort},
  };
  for (const auto& c : cases) {
    auto r = verify_vault_head_by_tier(group_, c.record, c.authority);
    // ASSERT, since error() may only be read when the result holds no head.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The forms are not interchangeable: a signed head under an owner tier is
  // a MAC that does not verify; a MAC head under the group tier is too short.
  const KeyTier owner{KeyTier::Kind::Owner, counting_key()};
  EXPECT_EQ(verify_vault_head_by_tier(owner, person, authority()).error(), VaultHeadError::MacMismatch);
  // This record has 133 bytes, fewer than the 3,389 that come before the body in a signed one.
  auto mac = vault_head_digest(head_of(1, vault_), counting_key().span());
  EXPECT_EQ(verify_vault_head_by_tier(group_, mac->record, authority()).error(), VaultHeadError::TooShort);
}

TEST_F(HeadByTierSigned, FurtherDeviceSignersAreTriedAfterTheAuthoritysOwn) {
  const Bytes record = device_record(vault_, 0xd7);
  const DeviceSigner late = device_of(device_, 0xd7);
  // Baseline: the authority lists the device under 0xd1 only, so the success below can come only
  // from the extra signer passed in.
  EXPECT_EQ(verify_vault_head_by_tier(group_, record, authority()).error(), VaultHeadError::AuthorUnknown);
  auto r = verify_vault_head_by_tier(group_, record, authority(), std::span(&late, 1));
  ASSERT_TRUE(r) << int(r.error());
  // A stranger's key under a known device id is a signature mismatch.
  const DeviceSigner impostor = device_of(stranger_, 0xd7);
  // The id 0xd7 is found this time, so the error moves from AuthorUnknown to SignatureMismatch.
  EXPECT_EQ(verify_vault_head_by_tier(group_, record, authority(), std::span(&impostor, 1)).error(),
            VaultHeadError::SignatureMismatch);
}

}  // namespace
}  // namespace zuvo
