// Tests of hybrid signature verification.
#include "protocol/hybrid_signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "protocol/pq/pq_test_util.h"

namespace zuvo {
namespace {

// Tests that a hybrid signature passes verification when its Ed25519 and ML-DSA-65 halves both
// hold, and fails when one half, the message or the key is changed. Person signatures come from
// sign_as_person and are repacked by from_person; device signatures are made by Device::sign
// straight from libsodium and the ML-DSA functions. Both kinds then reach the verifiers as a
// HybridSignature, intact or altered. Person verification answers with an error value that tells a
// bad key from a bad signature, while device verification answers with a plain bool. Keys are
// derived from tagged byte patterns, so a test picks another signer by picking another tag.
PersonKeypair person(uint32_t tag) {
  const auto kem = pqtest::pattern(64, tag);
  const auto ed = pqtest::pattern(32, tag + 1);
  const auto dsa = pqtest::pattern(32, tag + 2);
  return person_keypair_from_seed(std::span<const uint8_t, 64>(kem.data(), 64),
                                  std::span<const uint8_t, 32>(ed.data(), 32),
                                  std::span<const uint8_t, 32>(dsa.data(), 32));
}

HybridSignature from_person(const PersonSignature& s) {
  HybridSignature h;
  h.ed25519 = s.ed25519;
  h.ml_dsa = s.ml_dsa;
  return h;
}

// A device's own Ed25519 and ML-DSA-65 keys.
struct Device {
  // The Ed25519 key fills bytes 0 to 31 and the ML-DSA-65 key follows from byte 32;
  // verify_hybrid_signature takes both as this one array.
  std::array<uint8_t, kDeviceSigningKeysSize> public_keys{};
  uint8_t ed_secret[64];
  MlDsaKeyPair dsa;

  // The temporary pattern vector lives until the end of the full initialiser, so the span over it
  // stays valid during key generation. dsa is ready before the body runs, which the memcpy of its
  // public key relies on.
  explicit Device(uint32_t tag)
      : dsa(ml_dsa_65_keygen(std::span<const uint8_t, 32>(pqtest::pattern(32, tag).data(), 32))) {
    const auto ed_seed = pqtest::pattern(32, tag + 1);
    crypto_sign_seed_keypair(public_keys.data(), ed_secret, ed_seed.data());
    std::memcpy(public_keys.data() + 32, dsa.public_key.data(), kMlDsaPublicKeySize);
  }
  HybridSignature sign(ByteView msg, ByteView ctx = {}) const {
    HybridSignature h;
    // The context goes to the ML-DSA half alone; the Ed25519 half signs the bare message. The
    // length output may be null because a detached signature has a fixed 64 bytes.
    crypto_sign_detached(h.ed25519.data(), nullptr, msg.data(), msg.size(), ed_secret);
    h.ml_dsa = *ml_dsa_65_sign_hedged(dsa.secret_key.span(), msg, ctx);
    return h;
  }
};

const std::vector<uint8_t> kMessage = {'z', 'u', 'v', 'o', '-', 'r', 'e', 'c', '|', 1, 2, 3};

TEST(PqHybridSignature, PersonSignatureVerifiesOnlyWithBothHalves) {
  const PersonKeypair kp = person(1);
  const PersonPublicKeys keys = kp.public_keys();
  auto signed_ = sign_as_person(kp, kMessage);
  ASSERT_TRUE(signed_.has_value());
  const HybridSignature sig = from_person(*signed_);
  EXPECT_TRUE(verify_person_signature(keys, kMessage, sig).has_value());

  struct Case {
    const char* name;
    size_t offset;  // into the 3,373 bytes, Ed25519 first
  };
  // Each offset lands in a different part: 3 in R (bytes 0 to 31), 40 in s (32 to 63), then ML-DSA
  // bytes 1 and 1000 in the challenge hash and the response, and the last byte in the hint's row
  // counts.
  const Case cases[] = {{"ed25519 R", 3}, {"ed25519 s", 40}, {"ml-dsa c", 64 + 1}, {"ml-dsa z", 64 + 1000},
                        {"ml-dsa hint", 64 + kMlDsaSignatureSize - 1}};
  for (const auto& c : cases) {
    HybridSignature bad = sig;
    if (c.offset < 64)
      bad.ed25519[c.offset] ^= 1;
    else
      bad.ml_dsa[c.offset - 64] ^= 1;
    auto r = verify_person_signature(keys, kMessage, bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), PersonKeyError::BadSignature) << c.name;
  }

  auto longer = kMessage;
  // One appended zero byte is enough to make a different message, so the signature must not carry
  // over.
  longer.push_back(0);
  EXPECT_EQ(verify_person_signature(keys, longer, sig).error(), PersonKeyError::BadSignature);
  auto other = person(10).public_keys();
  EXPECT_EQ(verify_person_signature(other, kMessage, sig).error(), PersonKeyError::BadSignature);
}

TEST(PqHybridSignature, UndecodableEd25519KeyIsInvalidPublicKey) {
  const PersonKeypair kp = person(2);
  PersonPublicKeys keys = kp.public_keys();
  const HybridSignature sig = from_person(*sign_as_person(kp, kMessage));
  // y = 2 has no x on the curve; y = p is not canonical.
  for (const char* bad : {"0200000000000000000000000000000000000000000000000000000000000000",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    const auto b = pqtest::unhex(bad);
    // Only the Ed25519 key is swapped while the ML-DSA key still matches the signature, so the
    // expected error must come from decoding this key. The bytes are little-endian: a leading 02
    // is y = 2, and ed ff .. 7f is 2^255 - 19, the field prime.
    std::memcpy(keys.ed25519_public_key.data(), b.data(), 32);
    auto r = verify_person_signature(keys, kMessage, sig);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PersonKeyError::InvalidPublicKey) << bad;
  }
}

TEST(PqHybridSignature, NonCanonicalScalarIsBadSignature) {
  const PersonKeypair kp = person(3);
  HybridSignature sig = from_person(*sign_as_person(kp, kMessage));
  // The group order L, little-endian like s. Since [L]B is the neutral element, s + L satisfies
  // the same curve equation as s, so a range check on s has to refuse it.
  const auto order = pqtest::unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Byte-wise addition with carry: 0xf0 + 0xed gives 0x1dd, so 0xdd is stored and 1 moves on to
    // the next byte.
    const unsigned v = sig.ed25519[32 + i] + order[i] + carry;
    sig.ed25519[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // s is below L, which is a little over 2^252, so the sum stays under 2^254 and still fits the 32
  // bytes.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(verify_person_signature(kp.public_keys(), kMessage, sig).error(), PersonKeyError::BadSignature);
}

// A small-order Ed25519 key is not refused: with A the neutral element and
// R = [s]B the Ed25519 half passes, so only the ML-DSA half decides.
// libsodium's verifier would refuse this Ed25519 half.
TEST(PqHybridSignature, SmallOrderEd25519KeyIsNotRefused) {
  const PersonKeypair kp = person(4);
  PersonPublicKeys keys = kp.public_keys();
  // The encoding of y = 1 is a 1 followed by zero bytes, which is the neutral element. The ML-DSA
  // key is left as it was, so the real ML-DSA half still matches.
  keys.ed25519_public_key.fill(0);
  keys.ed25519_public_key[0] = 1;
  HybridSignature sig = from_person(*sign_as_person(kp, kMessage));
  uint8_t s[32];
  crypto_core_ed25519_scalar_random(s);
  // With a neutral A the term [k]A vanishes whatever the challenge k is, so R = [s]B is all the
  // equation needs. The unclamped multiplication matters: clamping would change s and R would no
  // longer fit the scalar stored behind it.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.ed25519.data(), s), 0);
  std::memcpy(sig.ed25519.data() + 32, s, 32);
  EXPECT_TRUE(verify_person_signature(keys, kMessage, sig).has_value());
  EXPECT_NE(crypto_sign_verify_detached(sig.ed25519.data(), kMessage.data(), kMessage.size(),
                                        keys.ed25519_public_key.data()),
            0);
  sig.ml_dsa[10] ^= 1;
  EXPECT_EQ(verify_person_signature(keys, kMessage, sig).error(), PersonKeyError::BadSignature);
}

TEST(PqHybridSignature, DeviceKeys) {
  const Device device(20);
  const HybridSignature sig = device.sign(kMessage);
  EXPECT_TRUE(verify_hybrid_signature(device.public_keys, kMessage, sig));

  HybridSignature bad = sig;
  bad.ml_dsa[5] ^= 1;
  EXPECT_FALSE(verify_hybrid_signature(device.public_keys, kMessage, bad));
  bad = sig;
  bad.ed25519[5] ^= 1;
  EXPECT_FALSE(verify_hybrid_signature(device.public_keys, kMessage, bad));
  auto longer = kMessage;
  longer.push_back('x');
  EXPECT_FALSE(verify_hybrid_signature(device.public_keys, longer, sig));

  // A non-empty ML-DSA context is not the form verified here.
  const std::vector<uint8_t> ctx = {'c'};
  // The Ed25519 half of this signature is valid, as sign leaves the context out of it, so the
  // refusal rests on the ML-DSA half.
  EXPECT_FALSE(verify_hybrid_signature(device.public_keys, kMessage, device.sign(kMessage, ctx)));

  auto broken_key = device.public_keys;
  // Turns the first 32 bytes into y = 2, which has no point on the curve. Here an undecodable key
  // gives false, not a separate error.
  broken_key[0] = 2;
  std::fill(broken_key.begin() + 1, broken_key.begin() + 32, 0);
  EXPECT_FALSE(verify_hybrid_signature(broken_key, kMessage, sig));
}

TEST(PqHybridSignature, PersonAndDeviceSignaturesDoNotCrossOver) {
  const PersonKeypair kp = person(30);
  const Device device(40);
  // Both kinds share the HybridSignature type, so each can be handed to the other's verifier
  // without a compile error; the two checks below expect a refusal at run time.
  const HybridSignature device_sig = device.sign(kMessage);
  const HybridSignature person_sig = from_person(*sign_as_person(kp, kMessage));
  EXPECT_EQ(verify_person_signature(kp.public_keys(), kMessage, device_sig).error(), PersonKeyError::BadSignature);
  EXPECT_FALSE(verify_hybrid_signature(device.public_keys, kMessage, person_sig));
}

}  // namespace
}  // namespace zuvo
