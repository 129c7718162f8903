// Known-answer tests of ML-DSA-65.
#include "protocol/ml_dsa.h"

#include <gtest/gtest.h>

#include "protocol/pq/pq_test_util.h"

namespace zuvo {
namespace {

using pqtest::tohex;
using pqtest::unhex;

// Tests ML-DSA-65 key generation, signing and verification, first byte for byte against JSON
// vector files and then by behaviour. In the vector test the seed and signing randomness come from
// the file, so keys and signatures have one expected value. The later tests sign with fresh
// randomness, several of them through make_signed, and check that a changed message, key, context,
// length or hint encoding is refused. The constants here locate the hint at the end of a
// signature, which the last test edits in place.
constexpr size_t kOmega = 55;
constexpr size_t kK = 6;
// 3309 - 55 - 6 = 3248: bytes 3248 to 3302 are index slots, and bytes 3303 to 3308 hold one
// running total for each of the six rows.
constexpr size_t kHintOffset = kMlDsaSignatureSize - kOmega - kK;

TEST(PqMlDsa, KnownAnswers) {
  for (const auto& file : pqtest::vector_files()) {
    SCOPED_TRACE(file);
    const auto doc = pqtest::load_json(file);
    ASSERT_TRUE(doc.contains("ml_dsa_65"));
    const auto& cases = doc["ml_dsa_65"];
    ASSERT_FALSE(cases.empty());
    int index = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(index++);
      const auto seed = unhex(c["seed"].get<std::string>());
      const auto pk = unhex(c["pk"].get<std::string>());
      const auto msg = unhex(c["msg"].get<std::string>());
      // The context may be absent from a case, so value() supplies a default. The other members
      // are read with [], which on a const document requires the key to exist.
      const auto ctx = unhex(c.value("context", std::string()));
      const auto rnd = unhex(c["rnd"].get<std::string>());
      const auto sig_det = unhex(c["sig_deterministic"].get<std::string>());
      const auto sig_hedged = unhex(c["sig_hedged"].get<std::string>());
      const auto sig_bad = unhex(c["sig_tampered"].get<std::string>());
      // These checks stop the test before fixed-size spans are built over the vectors; a span over
      // a shorter vector would read past its end.
      ASSERT_EQ(seed.size(), kMlDsaSeedSize);
      ASSERT_EQ(pk.size(), kMlDsaPublicKeySize);
      ASSERT_EQ(rnd.size(), kMlDsaRandomSize);

      const auto kp = ml_dsa_65_keygen(std::span<const uint8_t, kMlDsaSeedSize>(seed.data(), kMlDsaSeedSize));
      EXPECT_EQ(tohex(kp.public_key), tohex(pk));
      EXPECT_EQ(tohex(kp.secret_key.view()), c["sk"].get<std::string>());

      auto det = ml_dsa_65_sign_deterministic(kp.secret_key.span(), msg, ctx);
      ASSERT_TRUE(det.has_value());
      EXPECT_EQ(tohex(*det), tohex(sig_det));
      // Passing the file's randomness makes the hedged signature reproducible, so it can be
      // compared byte for byte.
      auto hedged = ml_dsa_65_sign(kp.secret_key.span(), msg,
                                   std::span<const uint8_t, kMlDsaRandomSize>(rnd.data(), kMlDsaRandomSize), ctx);
      ASSERT_TRUE(hedged.has_value());
      EXPECT_EQ(tohex(*hedged), tohex(sig_hedged));

      const auto pk_span = std::span<const uint8_t, kMlDsaPublicKeySize>(pk.data(), kMlDsaPublicKeySize);
      EXPECT_TRUE(ml_dsa_65_verify(pk_span, msg, sig_det, ctx));
      EXPECT_TRUE(ml_dsa_65_verify(pk_span, msg, sig_hedged, ctx));
      // The file states whether the altered signature verifies, and the test follows that value
      // instead of assuming a refusal.
      EXPECT_EQ(ml_dsa_65_verify(pk_span, msg, sig_bad, ctx), c["tampered_valid"].get<bool>());
    }
  }
}

struct Signed {
  MlDsaKeyPair kp;
  std::vector<uint8_t> msg;
  MlDsaSignature sig;
};

// The key comes from seed_tag and the message from seed_tag + 1. The signature is filled in last
// because it needs both, and it is hedged, so it differs between runs while key and message stay
// the same.
Signed make_signed(uint32_t seed_tag, size_t msg_len) {
  const auto seed = pqtest::pattern(kMlDsaSeedSize, seed_tag);
  Signed s{ml_dsa_65_keygen(std::span<const uint8_t, kMlDsaSeedSize>(seed.data(), kMlDsaSeedSize)),
           pqtest::pattern(msg_len, seed_tag + 1), {}};
  auto sig = ml_dsa_65_sign_hedged(s.kp.secret_key.span(), s.msg);
  EXPECT_TRUE(sig.has_value());
  s.sig = *sig;
  return s;
}

TEST(PqMlDsa, HedgedSignaturesDifferAndVerifyOnlyTheirMessage) {
  auto s = make_signed(1, 100);
  auto again = ml_dsa_65_sign_hedged(s.kp.secret_key.span(), s.msg);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(tohex(*again), tohex(s.sig));
  EXPECT_TRUE(ml_dsa_65_verify(s.kp.public_key, s.msg, s.sig));
  EXPECT_TRUE(ml_dsa_65_verify(s.kp.public_key, s.msg, *again));

  auto longer = s.msg;
  longer.push_back(0);
  EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, longer, s.sig));
  auto other = make_signed(3, 10);
  EXPECT_FALSE(ml_dsa_65_verify(other.kp.public_key, s.msg, s.sig));

  std::vector<uint8_t> bytes(s.sig.begin(), s.sig.end());
  // The verifier takes a view of any length, so it must refuse 3308, 3310 and 0 bytes itself.
  EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, ByteView(bytes).first(kMlDsaSignatureSize - 1)));
  bytes.push_back(0);
  EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, bytes));
  EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, {}));
}

TEST(PqMlDsa, ContextIsBoundIntoTheSignature) {
  const auto seed = pqtest::pattern(kMlDsaSeedSize, 5);
  const auto kp = ml_dsa_65_keygen(std::span<const uint8_t, kMlDsaSeedSize>(seed.data(), kMlDsaSeedSize));
  const std::vector<uint8_t> msg = {1, 2, 3};
  const std::vector<uint8_t> ctx = {'z', 'u'};
  auto with_ctx = ml_dsa_65_sign_hedged(kp.secret_key.span(), msg, ctx);
  ASSERT_TRUE(with_ctx.has_value());
  EXPECT_TRUE(ml_dsa_65_verify(kp.public_key, msg, *with_ctx, ctx));
  // Leaving out the last argument means the empty context, which must not match a signature made
  // under "zu".
  EXPECT_FALSE(ml_dsa_65_verify(kp.public_key, msg, *with_ctx));

  // M' = 0 || 0 || M: a context-free signature over M differs from one
  // whose message would collide with a shifted prefix.
  auto plain = ml_dsa_65_sign_deterministic(kp.secret_key.span(), msg);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(ml_dsa_65_verify(kp.public_key, msg, *plain, ctx));

  // 256 is one more than the longest context allowed, as its length is encoded in a single byte.
  // Signing reports this as an error, while verification just returns false.
  const std::vector<uint8_t> too_long(256, 'x');
  auto refused = ml_dsa_65_sign_deterministic(kp.secret_key.span(), msg, too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MlDsaError::ContextTooLong);
  EXPECT_FALSE(ml_dsa_65_verify(kp.public_key, msg, *plain, too_long));
}

TEST(PqMlDsa, HedgedSigningReportsRandomFailure) {
  const auto seed = pqtest::pattern(kMlDsaSeedSize, 6);
  const auto kp = ml_dsa_65_keygen(std::span<const uint8_t, kMlDsaSeedSize>(seed.data(), kMlDsaSeedSize));
  // The key is made from a fixed seed before the failing source goes in, so signing is the step
  // that meets the failure.
  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto sig = ml_dsa_65_sign_hedged(kp.secret_key.span(), ByteView());
  // The override is taken off before the assertions, because a failed ASSERT returns at once and
  // would leave the failing source in place for later tests.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error(), MlDsaError::RandomUnavailable);
}

// Hint encodings that decode to the same hint vector but are not the
// unique encoding must be refused, or signatures would be malleable.
TEST(PqMlDsa, NonCanonicalHintEncodingsAreRefused) {
  // Find a signature with room in the hint area and a hint in the first row.
  for (uint32_t tag = 10; tag < 40; ++tag) {
    auto s = make_signed(tag, 32);
    const uint8_t* y = s.sig.data() + kHintOffset;
    // The row counts are cumulative, so the last one is the number of indices in use.
    const size_t total = y[kOmega + kK - 1];
    // The edits below need an index in row 0 to repeat and at least one free slot. Signatures are
    // hedged, so which tag first qualifies can vary; the first that does runs every check and
    // returns.
    if (y[kOmega] == 0 || total >= kOmega) continue;
    // The untouched signature has to pass first, so that the refusals below can be put down to the
    // edits.
    ASSERT_TRUE(ml_dsa_65_verify(s.kp.public_key, s.msg, s.sig));

    // A non-zero byte in the unused index area.
    MlDsaSignature padded = s.sig;
    // The last slot is free because total is below 55, and free slots must be zero.
    padded[kHintOffset + kOmega - 1] = 1;
    EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, padded));

    // The first index repeated.
    MlDsaSignature repeated = s.sig;
    uint8_t* r = repeated.data() + kHintOffset;
    // Moves from the top down so that no index is overwritten before it is copied: a b c becomes a
    // a b c.
    for (size_t i = total; i > 0; --i) r[i] = r[i - 1];
    // Row 0 gained an entry, so every running total goes up by one; otherwise the later rows would
    // pick up their neighbours' indices. The new total is at most 55, so the refusal comes from
    // the repeated index and not from the count.
    for (size_t i = 0; i < kK; ++i) r[kOmega + i] = static_cast<uint8_t>(r[kOmega + i] + 1);
    EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, repeated));

    // A row count beyond omega or below the previous row's.
    MlDsaSignature beyond = s.sig;
    beyond[kHintOffset + kOmega + kK - 1] = kOmega + 1;
    EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, beyond));
    MlDsaSignature shrinking = s.sig;
    // Row 0 has a count of at least 1 here, so a 0 for row 1 makes the running totals go down.
    shrinking[kHintOffset + kOmega + 1] = 0;
    EXPECT_FALSE(ml_dsa_65_verify(s.kp.public_key, s.msg, shrinking));
    return;
  }
  FAIL() << "no suitable signature found";
}

}  // namespace
}  // namespace zuvo
