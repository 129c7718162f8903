// Known-answer tests of ML-KEM-768.
#include "protocol/ml_kem.h"

#include <gtest/gtest.h>

#include "protocol/pq/pq_test_util.h"

namespace zuvo {
namespace {

using pqtest::tohex;
using pqtest::unhex;

// Tests ML-KEM-768 key generation, encapsulation and decapsulation against JSON vectors, then
// checks how altered inputs are handled. Seeds and messages are supplied by the tests, so
// encapsulation is reproducible. Two kinds of failure are kept apart: an altered ciphertext still
// yields a key, just a different one, while a malformed encapsulation or decapsulation key yields
// an error. The fixed helper gives a fixed-length view over a vector without copying it, so that
// vector must outlive the view.
template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
  EXPECT_EQ(v.size(), N);
  return std::span<const uint8_t, N>(v.data(), N);
}

TEST(PqMlKem, KnownAnswers) {
  for (const auto& file : pqtest::vector_files()) {
    SCOPED_TRACE(file);
    const auto doc = pqtest::load_json(file);
    ASSERT_TRUE(doc.contains("ml_kem_768"));
    const auto& cases = doc["ml_kem_768"];
    ASSERT_FALSE(cases.empty());
    int index = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(index++);
      const auto seed = unhex(c["seed_d_z"].get<std::string>());
      const auto ek = unhex(c["ek"].get<std::string>());
      const auto dk = unhex(c["dk"].get<std::string>());
      const auto m = unhex(c["m"].get<std::string>());
      const auto ct = unhex(c["c"].get<std::string>());
      const auto bad_ct = unhex(c["c_tampered"].get<std::string>());
      // Sizes are asserted up front because fixed merely records a mismatch and carries on, and
      // its view would then run past the end of a short vector.
      ASSERT_EQ(seed.size(), kMlKemSeedSize);
      ASSERT_EQ(ek.size(), kMlKemEncapsulationKeySize);
      ASSERT_EQ(dk.size(), kMlKemDecapsulationKeySize);
      ASSERT_EQ(ct.size(), kMlKemCiphertextSize);
      ASSERT_EQ(bad_ct.size(), kMlKemCiphertextSize);

      const auto kp = ml_kem_768_keygen(fixed<kMlKemSeedSize>(seed));
      EXPECT_EQ(tohex(kp.encapsulation_key), tohex(ek));
      EXPECT_EQ(tohex(kp.decapsulation_key.view()), tohex(dk));

      auto enc = ml_kem_768_encaps(fixed<kMlKemEncapsulationKeySize>(ek), fixed<kMlKemMessageSize>(m));
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(tohex(enc->ciphertext), tohex(ct));
      EXPECT_EQ(tohex(enc->shared_key.view()), c["k"].get<std::string>());

      auto k = ml_kem_768_decaps(fixed<kMlKemDecapsulationKeySize>(dk), fixed<kMlKemCiphertextSize>(ct));
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(tohex(k->view()), c["k"].get<std::string>());

      auto rejected =
          ml_kem_768_decaps(fixed<kMlKemDecapsulationKeySize>(dk), fixed<kMlKemCiphertextSize>(bad_ct));
      // A tampered ciphertext is no error: decapsulation returns a substitute key derived from the
      // secret key and the ciphertext, so the result must exist and match the file's value.
      ASSERT_TRUE(rejected.has_value());
      EXPECT_EQ(tohex(rejected->view()), c["k_tampered"].get<std::string>());
      EXPECT_NE(tohex(rejected->view()), c["k"].get<std::string>());
    }
  }
}

TEST(PqMlKem, RoundTripAndImplicitRejectionOnEveryCiphertextRegion) {
  for (uint32_t s = 0; s < 4; ++s) {
    const auto seed = pqtest::pattern(kMlKemSeedSize, 100 + s);
    const auto m = pqtest::pattern(kMlKemMessageSize, 200 + s);
    const auto kp = ml_kem_768_keygen(fixed<kMlKemSeedSize>(seed));
    auto enc = ml_kem_768_encaps(kp.encapsulation_key, fixed<kMlKemMessageSize>(m));
    ASSERT_TRUE(enc.has_value());
    auto k = ml_kem_768_decaps(kp.decapsulation_key.span(), enc->ciphertext);
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE(*k == enc->shared_key);
    // A flipped bit in u (first byte), in v (last byte) gives another key.
    for (size_t pos : {size_t{0}, size_t{500}, kMlKemCiphertextSize - 1}) {
      MlKemCiphertext bad = enc->ciphertext;
      bad[pos] ^= 0x10;
      auto kb = ml_kem_768_decaps(kp.decapsulation_key.span(), bad);
      ASSERT_TRUE(kb.has_value());
      EXPECT_FALSE(*kb == enc->shared_key) << pos;
    }
  }
}

// The modulus check refuses a key whose 12-bit coefficient is q or above.
TEST(PqMlKem, EncapsulationKeyModulusCheck) {
  const auto seed = pqtest::pattern(kMlKemSeedSize, 7);
  const auto m = pqtest::pattern(kMlKemMessageSize, 8);
  const auto kp = ml_kem_768_keygen(fixed<kMlKemSeedSize>(seed));
  EXPECT_TRUE(ml_kem_768_encapsulation_key_valid(kp.encapsulation_key));

  struct Case {
    size_t poly;
    bool high;  // second coefficient of the 3-byte pair
    uint32_t value;
    bool valid;
  };
  // q is 3329, so 3328 is the largest coefficient allowed and 3329 the smallest refused; 4095 is
  // the largest that 12 bits can hold.
  const Case cases[] = {{0, false, 3328, true}, {0, false, 3329, false}, {1, true, 3329, false},
                        {2, true, 4095, false}, {2, false, 0, true}};
  for (const auto& c : cases) {
    MlKemEncapsulationKey ek = kp.encapsulation_key;
    // A polynomial takes 384 bytes, 256 coefficients of 12 bits, and two coefficients share 3
    // bytes. Offset 51 is therefore pair 17, coefficients 34 and 35.
    uint8_t* p = ek.data() + c.poly * 384 + 3 * 17;
    if (c.high) {
      // The middle byte is shared, so the neighbour's four bits are kept. For 3329 = 0xd01 the
      // high coefficient puts 1 in the top half of p[1] and 0xd0 in p[2]; the low one puts 0x01 in
      // p[0] and 0xd in the bottom half of p[1].
      p[1] = static_cast<uint8_t>((p[1] & 0x0f) | ((c.value & 0x0f) << 4));
      p[2] = static_cast<uint8_t>(c.value >> 4);
    } else {
      p[0] = static_cast<uint8_t>(c.value);
      p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (c.value >> 8));
    }
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ml_kem_768_encapsulation_key_valid(ek), c.valid);
    // Encapsulation has to reach the same verdict as the standalone check, so a caller that skips
    // the check is still stopped.
    auto enc = ml_kem_768_encaps(ek, fixed<kMlKemMessageSize>(m));
    EXPECT_EQ(enc.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(enc.error(), MlKemError::InvalidEncapsulationKey);
    }
  }
  // The 32-byte rho tail is not subject to the check.
  MlKemEncapsulationKey ek = kp.encapsulation_key;
  // Byte 1183 lies past the three polynomials, which end at 3 * 384 = 1152.
  ek[kMlKemEncapsulationKeySize - 1] = 0xff;
  EXPECT_TRUE(ml_kem_768_encapsulation_key_valid(ek));
}

TEST(PqMlKem, DecapsulationKeyHashCheck) {
  const auto seed = pqtest::pattern(kMlKemSeedSize, 9);
  const auto m = pqtest::pattern(kMlKemMessageSize, 10);
  const auto kp = ml_kem_768_keygen(fixed<kMlKemSeedSize>(seed));
  auto enc = ml_kem_768_encaps(kp.encapsulation_key, fixed<kMlKemMessageSize>(m));
  ASSERT_TRUE(enc.has_value());
  // The key embeds the encapsulation key in bytes 1152 to 2335 and its hash in 2336 to 2367. The
  // first and last byte of each range are flipped, so either side of the hash comparison is shown
  // to matter.
  for (size_t pos : {size_t{1152}, size_t{2335}, size_t{2336}, size_t{2367}}) {
    // A fresh copy for each position keeps exactly one bit wrong at a time.
    auto dk = kp.decapsulation_key.copy();
    dk.data()[pos] ^= 1;
    auto k = ml_kem_768_decaps(dk.span(), enc->ciphertext);
    ASSERT_FALSE(k.has_value()) << pos;
    EXPECT_EQ(k.error(), MlKemError::InvalidDecapsulationKey);
  }
}

}  // namespace
}  // namespace zuvo
