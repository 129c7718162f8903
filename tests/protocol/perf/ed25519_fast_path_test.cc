// The verifier asks libsodium first and its own rules only on a refusal.
// Over signatures built at the edges of both rule sets, the verdict with the
// fast path equals the verdict of the rules alone, and libsodium never
// accepts what the rules refuse.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/ed25519.h"
#include "protocol/pq/pq_test_util.h"
#include "protocol/pq/ed25519_test_util.h"

namespace zuvo {
namespace {

using Key = std::array<uint8_t, 32>;
using Sig = std::array<uint8_t, 64>;
using pqtest::tohex;

struct Case {
  std::string what;
  Key pk;
  Bytes msg;
  Sig sig;
};

Key from_hex(std::string_view text) {
  Key k{};
  const auto b = pqtest::unhex(text);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

// The neutral element, the points of order 2 and 4, and both points of
// order 8 with either sign.
const std::vector<Key>& small_order_points() {
  static const std::vector<Key> points = {
      from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("0000000000000000000000000000000000000000000000000000000000000000"),
      from_hex("0000000000000000000000000000000000000000000000000000000000000080"),
      from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
  };
  return points;
}

// y + p for the few y below 19, which still fit in 255 bits, in both signs.
std::vector<Key> non_canonical_encodings() {
  std::vector<Key> out;
  for (uint8_t y = 0; y < 19; ++y) {
    Key k;
    k.fill(0xff);
    k[0] = static_cast<uint8_t>(0xed + y);
    k[31] = 0x7f;
    out.push_back(k);
    k[31] = 0xff;
    out.push_back(k);
  }
  return out;
}

Sig join(const Key& r, const Key& s) {
  Sig sig;
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

Key base_times(const Key& s) {
  Key p{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

Key random_scalar() {
  Key s;
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

// s + L; s < L < 2^253, so the sum still fits in 32 bytes.
Sig with_s_plus_order(Sig sig) {
  static const Key order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return sig;
}

// A message whose challenge k is a multiple of 8, so [k]T vanishes for every
// small-order T.
Bytes message_with_k_mod_8_zero(const Key& r, const Key& a, uint32_t seed, Key& k) {
  for (uint32_t i = 0;; ++i) {
    Bytes msg = pqtest::pattern(24, seed + i);
    k = pqtest::ed25519_challenge(r.data(), a, msg);
    if ((k[0] & 7) == 0) return msg;
  }
}

std::vector<Case> edge_cases() {
  EXPECT_GE(sodium_init(), 0);
  std::vector<Case> cases;
  // Honest signatures, then the same with one bit flipped in R, in S, in
  // the message and in the key.
  for (uint32_t i = 0; i < 16; ++i) {
    const auto seed = pqtest::pattern(32, 4000 + i);
    Key pk;
    uint8_t sk[64];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    Bytes msg = pqtest::pattern(i * 29, 5000 + i);
    Sig sig;
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
    cases.push_back({"honest", pk, msg, sig});
    Sig bad = sig;
    bad[i % 32] ^= 0x10;
    cases.push_back({"R flipped", pk, msg, bad});
    bad = sig;
    bad[32 + i % 31] ^= 0x01;
    cases.push_back({"S flipped", pk, msg, bad});
    if (!msg.empty()) {
      Bytes other = msg;
      other[0] ^= 0x80;
      cases.push_back({"message flipped", pk, other, sig});
    }
    Key other_pk = pk;
    other_pk[5] ^= 0x04;
    cases.push_back({"key flipped", other_pk, msg, sig});
    cases.push_back({"S + L", pk, msg, with_s_plus_order(sig)});
    // A key with a small-order part: the signer's own equation holds only
    // when [k]T vanishes (cofactorless), on both sides alike.
    const Key& torsion = small_order_points()[4 + i % 4];
    Key mixed;
    EXPECT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), torsion.data()), 0);
    cases.push_back({"honest signature, mixed-order key", mixed, msg, sig});
  }
  // Mixed-order keys signed with the prime-order part's scalar: valid for
  // both exactly when k = 0 mod 8.
  for (uint32_t i = 0; i < 24; ++i) {
    const Key a = random_scalar(), r = random_scalar();
    Key mixed;
    EXPECT_EQ(crypto_core_ed25519_add(mixed.data(), base_times(a).data(), small_order_points()[4 + i % 4].data()), 0);
    const Key big_r = base_times(r);
    const Bytes msg = pqtest::pattern(16, 6000 + i);
    const Key k = pqtest::ed25519_challenge(big_r.data(), mixed, msg);
    Key ka, s;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    cases.push_back({"mixed-order key, k mod 8 = " + std::to_string(k[0] & 7), mixed, msg, join(big_r, s)});
  }
  // Small-order keys: R = [s]B verifies under the rules when [k]A vanishes;
  // libsodium refuses every such key.
  for (std::size_t p = 0; p < small_order_points().size(); ++p) {
    const Key& a = small_order_points()[p];
    const Key s = random_scalar();
    const Key r = base_times(s);
    Key k;
    const Bytes msg = message_with_k_mod_8_zero(r, a, 7000 + static_cast<uint32_t>(p) * 100, k);
    cases.push_back({"small-order key " + tohex(a), a, msg, join(r, s)});
    cases.push_back({"small-order key, other message", a, pqtest::pattern(3, 1), join(r, s)});
    cases.push_back({"small-order key, S + L", a, msg, with_s_plus_order(join(r, s))});
  }
  // Small-order R: A = aB + T, R the neutral element, S = k a with k = 0 mod 8.
  for (uint32_t i = 0; i < 4; ++i) {
    const Key a = random_scalar();
    Key mixed;
    EXPECT_EQ(crypto_core_ed25519_add(mixed.data(), base_times(a).data(), small_order_points()[4 + i].data()), 0);
    const Key& neutral = small_order_points()[0];
    Key k;
    const Bytes msg = message_with_k_mod_8_zero(neutral, mixed, 8000 + i * 100, k);
    Key s;
    crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
    cases.push_back({"small-order R", mixed, msg, join(neutral, s)});
  }
  // Every small-order R with the neutral key and S = 0: the equation gives
  // the neutral element, so only its canonical encoding can match.
  for (const Key& r : small_order_points())
    cases.push_back({"small-order R, neutral key " + tohex(r), small_order_points()[0], Bytes{1, 2, 3}, join(r, Key{})});
  // Non-canonical encodings as R (neutral key, S = 0) and as the key.
  {
    const auto seed = pqtest::pattern(32, 9000);
    Key pk;
    uint8_t sk[64];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    const Bytes msg = {'z', 'u'};
    Sig honest;
    crypto_sign_detached(honest.data(), nullptr, msg.data(), msg.size(), sk);
    for (const Key& enc : non_canonical_encodings()) {
      cases.push_back({"non-canonical R " + tohex(enc), small_order_points()[0], msg, join(enc, Key{})});
      cases.push_back({"non-canonical key " + tohex(enc), enc, msg, honest});
      cases.push_back({"non-canonical key, R = [s]B " + tohex(enc), enc, msg, join(base_times(Key{1}), Key{1})});
    }
  }
  return cases;
}

TEST(Ed25519FastPath, VerdictsEqualTheRulesAloneAtTheEdges) {
  int accepted_by_both = 0, accepted_by_rules_only = 0, refused = 0;
  for (const auto& c : edge_cases()) {
    const Ed25519Verdict rules = detail::ed25519_verify_rules(c.pk, c.msg, c.sig);
    EXPECT_EQ(ed25519_verify(c.pk, c.msg, c.sig), rules) << c.what;
    const bool sodium = crypto_sign_verify_detached(c.sig.data(), c.msg.data(), c.msg.size(), c.pk.data()) == 0;
    // The property the fast path rests on.
    if (sodium) {
      EXPECT_EQ(rules, Ed25519Verdict::Valid) << c.what;
    }
    if (rules != Ed25519Verdict::Valid) {
      refused++;
    } else {
      (sodium ? accepted_by_both : accepted_by_rules_only)++;
    }
  }
  // Each branch of the fast path was taken.
  EXPECT_GT(accepted_by_both, 0);
  EXPECT_GT(accepted_by_rules_only, 0);
  EXPECT_GT(refused, 0);
}

TEST(Ed25519FastPath, SmallOrderTableIsWhatItSays) {
  // The hand-written encodings above: each decodes and is small order.
  for (const Key& p : small_order_points()) {
    EXPECT_TRUE(ed25519_point_decodes(p)) << tohex(p);
    EXPECT_FALSE(ed25519_point_to_montgomery_u(p).has_value()) << tohex(p);
  }
  for (const Key& enc : non_canonical_encodings()) EXPECT_FALSE(ed25519_point_decodes(enc)) << tohex(enc);
}

}  // namespace
}  // namespace zuvo
