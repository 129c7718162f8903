// Known-answer and edge tests of Ed25519 verification.
#include "protocol/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "protocol/person_key.h"
#include "protocol/pq/pq_test_util.h"
#include "protocol/pq/ed25519_test_util.h"

namespace zuvo {
namespace {

using pqtest::tohex;
using pqtest::unhex;
using Key = std::array<uint8_t, 32>;
using Sig = std::array<uint8_t, 64>;

Key key_from_hex(std::string_view text) {
  Key k{};
  const auto b = unhex(text);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

bool libsodium_accepts(const Key& pk, ByteView msg, const Sig& sig) {
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

const Key kIdentity = key_from_hex("0100000000000000000000000000000000000000000000000000000000000000");
const Key kOrder2 = key_from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Key kOrder4 = key_from_hex("0000000000000000000000000000000000000000000000000000000000000000");
const Key kOrder8 = key_from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Key kOrder8b = key_from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

TEST(PqEd25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const Key pk = key_from_hex(c.pk);
    const auto msg = unhex(c.msg);
    Sig sig{};
    const auto sig_bytes = unhex(c.sig);
    std::memcpy(sig.data(), sig_bytes.data(), 64);
    EXPECT_EQ(ed25519_verify(pk, msg, sig), Ed25519Verdict::Valid) << c.pk;
    EXPECT_TRUE(ed25519_point_decodes(pk));

    Sig bad = sig;
    bad[0] ^= 1;
    EXPECT_EQ(ed25519_verify(pk, msg, bad), Ed25519Verdict::BadSignature);
    bad = sig;
    bad[40] ^= 1;
    EXPECT_EQ(ed25519_verify(pk, msg, bad), Ed25519Verdict::BadSignature);
    auto longer = msg;
    longer.push_back(0);
    EXPECT_EQ(ed25519_verify(pk, longer, sig), Ed25519Verdict::BadSignature);
  }
}

TEST(PqEd25519, AgreesWithLibsodiumOnHonestSignatures) {
  for (uint32_t i = 0; i < 32; ++i) {
    const auto seed = pqtest::pattern(32, 1000 + i);
    const auto msg = pqtest::pattern(i * 13, 2000 + i);
    Key pk;
    uint8_t sk[64];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    Sig sig;
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
    EXPECT_EQ(ed25519_verify(pk, msg, sig), Ed25519Verdict::Valid);
    EXPECT_TRUE(libsodium_accepts(pk, msg, sig));
  }
}

// Where the acceptance rules here differ from libsodium's verifier, and
// where they agree on refusals.
TEST(PqEd25519, AcceptanceRulesAgainstLibsodium) {
  const std::vector<uint8_t> msg = {'z', 'u', 'v', 'o'};

  // A small-order public key (the neutral element): [s]B - [k]A = [s]B, so
  // R = [s]B verifies for any message. libsodium refuses small-order keys.
  Key s{};
  crypto_core_ed25519_scalar_random(s.data());
  Sig sig{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), s.data()), 0);
  std::memcpy(sig.data() + 32, s.data(), 32);
  EXPECT_EQ(ed25519_verify(kIdentity, msg, sig), Ed25519Verdict::Valid);
  EXPECT_FALSE(libsodium_accepts(kIdentity, msg, sig));

  // A small-order R: with A neutral and s = 0 the equation gives the neutral
  // element, which is R. libsodium refuses small-order R.
  Sig zero_sig{};
  std::memcpy(zero_sig.data(), kIdentity.data(), 32);
  EXPECT_EQ(ed25519_verify(kIdentity, msg, zero_sig), Ed25519Verdict::Valid);
  EXPECT_FALSE(libsodium_accepts(kIdentity, msg, zero_sig));

  // s + L is not canonical: refused by both.
  const auto seed = pqtest::pattern(32, 77);
  Key pk;
  uint8_t sk[64];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  Sig honest;
  crypto_sign_detached(honest.data(), nullptr, msg.data(), msg.size(), sk);
  const Key order = key_from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Sig plus_l = honest;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = plus_l[32 + i] + order[i] + carry;
    plus_l[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(ed25519_verify(pk, msg, plus_l), Ed25519Verdict::BadSignature);
  EXPECT_FALSE(libsodium_accepts(pk, msg, plus_l));

  // Keys that do not decode under RFC 8032: y >= p (here p + 1, which would
  // reduce to the neutral element), x = 0 with the sign bit set, and a y
  // with no x on the curve.
  const Key non_canonical = key_from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Key negative_zero = key_from_hex("0100000000000000000000000000000000000000000000000000000000000080");
  const Key not_on_curve = key_from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  for (const Key& bad : {non_canonical, negative_zero, not_on_curve}) {
    EXPECT_FALSE(ed25519_point_decodes(bad)) << tohex(bad);
    EXPECT_EQ(ed25519_verify(bad, msg, honest), Ed25519Verdict::InvalidPublicKey) << tohex(bad);
  }
  for (const Key& small : {kIdentity, kOrder2, kOrder4, kOrder8, kOrder8b})
    EXPECT_TRUE(ed25519_point_decodes(small)) << tohex(small);
}

// Cofactorless: with A = aB + T (T of order 4) a signature made with a
// verifies only when k T = 0, i.e. k = 0 mod 4; a cofactored check would
// accept every one of them.
TEST(PqEd25519, CofactorlessEquationOnMixedOrderKey) {
  Key a{}, r{};
  crypto_core_ed25519_scalar_random(a.data());
  crypto_core_ed25519_scalar_random(r.data());
  Key a_point, big_a, r_point;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a_point.data(), a.data()), 0);
  ASSERT_EQ(crypto_core_ed25519_add(big_a.data(), a_point.data(), kOrder4.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r.data()), 0);
  int valid = 0, invalid = 0;
  for (uint32_t i = 0; i < 24; ++i) {
    const auto msg = pqtest::pattern(20, 300 + i);
    const Key k = pqtest::ed25519_challenge(r_point.data(), big_a, msg);
    Key ka, s;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    Sig sig;
    std::memcpy(sig.data(), r_point.data(), 32);
    std::memcpy(sig.data() + 32, s.data(), 32);
    const bool expect_valid = (k[0] & 3) == 0;
    EXPECT_EQ(ed25519_verify(big_a, msg, sig), expect_valid ? Ed25519Verdict::Valid : Ed25519Verdict::BadSignature);
    (expect_valid ? valid : invalid)++;
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(PqEd25519, MontgomeryConversionMatchesX25519OfTheExpandedSeed) {
  for (uint32_t i = 0; i < 16; ++i) {
    const auto seed = pqtest::pattern(32, 500 + i);
    Key pk;
    uint8_t sk[64];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    auto u = ed25519_public_to_x25519(pk);
    ASSERT_TRUE(u.has_value());
    const auto scalar = sha512_expand_seed(std::span<const uint8_t, 32>(seed.data(), 32));
    Key expected;
    ASSERT_EQ(crypto_scalarmult_base(expected.data(), scalar.data()), 0);
    EXPECT_EQ(tohex(*u), tohex(expected));
    Key sodium_u;
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(sodium_u.data(), pk.data()), 0);
    EXPECT_EQ(tohex(*u), tohex(sodium_u));
    // The same scalar libsodium derives for X25519 from an Ed25519 key.
    Key sodium_scalar;
    crypto_sign_ed25519_sk_to_curve25519(sodium_scalar.data(), sk);
    EXPECT_EQ(tohex(scalar.view()), tohex(sodium_scalar));
  }
}

TEST(PqEd25519, MontgomeryConversionRefusals) {
  for (const Key& small : {kIdentity, kOrder2, kOrder4, kOrder8, kOrder8b}) {
    auto u = ed25519_public_to_x25519(small);
    ASSERT_FALSE(u.has_value()) << tohex(small);
    EXPECT_EQ(u.error(), PersonCryptoError::KeyRejected);
  }
  const Key not_on_curve = key_from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519_public_to_x25519(not_on_curve).has_value());

  // A key with a small-order component beside a large-order one: only
  // 8P = O is refused here, while libsodium refuses anything off the
  // prime-order subgroup.
  const auto seed = pqtest::pattern(32, 900);
  Key pk, mixed;
  uint8_t sk[64];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), kOrder8.data()), 0);
  EXPECT_TRUE(ed25519_public_to_x25519(mixed).has_value());
  Key sodium_u;
  EXPECT_NE(crypto_sign_ed25519_pk_to_curve25519(sodium_u.data(), mixed.data()), 0);
}

}  // namespace
}  // namespace zuvo
