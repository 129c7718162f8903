// aead_seal and aead_open give the same bytes and verdicts whichever code
// runs ChaCha20 and Poly1305: OpenSSL's, the portable one, or the choice by
// length that the public calls make. The reference is libsodium's own
// XChaCha20-Poly1305 with the commitment computed here, so neither engine is
// checked against itself.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "protocol/aead.h"
#include "protocol/hex.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;
using detail::AeadEngine;

constexpr AeadEngine kEngines[] = {AeadEngine::Auto, AeadEngine::Portable, AeadEngine::OpenSsl};

const char* engine_name(AeadEngine e) {
  switch (e) {
    case AeadEngine::Auto: return "auto";
    case AeadEngine::Portable: return "portable";
    case AeadEngine::OpenSsl: return "openssl";
  }
  return "?";
}

// Lengths around the 16-byte Poly1305 block, the 64-byte ChaCha20 block, the
// length where the public calls change engine, a note text, and past 64 KB.
const std::vector<size_t> kPlainSizes = {0,   1,   15,  16,  17,   63,   64,   65,
                                         255, 256, 257, detail::kAeadOpenSslFromBytes - 1,
                                         detail::kAeadOpenSslFromBytes, 3000, 3072, 65537};
const std::vector<size_t> kAadSizes = {0, 1, 16, 33};

const std::array<uint8_t, 32> kKey = counting<32>(0x21);
const std::array<uint8_t, 24> kNonce = counting<24>(0x90);

// C from libsodium's XChaCha20-Poly1305, then SHA-256(key ‖ nonce ‖
// u32be(|aad|) ‖ aad ‖ T) in place of its tag T.
Bytes reference_seal(KeyView key, NonceView nonce, ByteView plain, ByteView aad) {
  // Sized for H as well, so that even an empty C has a buffer to point at.
  Bytes out(plain.size() + kAeadCommitmentBytes);
  uint8_t tag[16];
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), tag, &tag_len, plain.data(), plain.size(),
                                                      aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  const uint8_t len_be[4] = {static_cast<uint8_t>(aad.size() >> 24), static_cast<uint8_t>(aad.size() >> 16),
                             static_cast<uint8_t>(aad.size() >> 8), static_cast<uint8_t>(aad.size())};
  Sha256 h;
  h.update(key).update(nonce).update(ByteView(len_be, 4)).update(aad).update(ByteView(tag, 16));
  const auto commitment = h.finish();
  std::copy(commitment.begin(), commitment.end(), out.begin() + static_cast<std::ptrdiff_t>(plain.size()));
  return out;
}

Result<Bytes, AeadError> seal_with(AeadEngine engine, KeyView key, NonceView nonce, ByteView plain,
                                   ByteView aad) {
  Bytes out(plain.size() + kAeadCommitmentBytes);
  auto sealed = detail::aead_seal_into(engine, key, nonce, plain, aad, out.data());
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

bool opens_to(const Result<SecretBytes, AeadError>& opened, ByteView plain) {
  return opened && std::equal(opened->view().begin(), opened->view().end(), plain.begin(), plain.end());
}

TEST(AeadEngines, EverySizeSealsTheReferenceBytesAndOpens) {
  ASSERT_GE(sodium_init(), 0);
  for (const size_t aad_len : kAadSizes) {
    const Bytes aad = pattern(aad_len, 7);
    for (const size_t n : kPlainSizes) {
      const Bytes plain = pattern(n, static_cast<uint32_t>(n));
      const Bytes expected = reference_seal(kKey, kNonce, plain, aad);
      const std::string where = "length " + std::to_string(n) + " aad " + std::to_string(aad_len);

      auto public_seal = aead_seal(kKey, kNonce, plain, aad);
      ASSERT_TRUE(public_seal) << where;
      EXPECT_EQ(*public_seal, expected) << where;
      EXPECT_TRUE(opens_to(aead_open(kKey, kNonce, expected, aad), plain)) << where;

      for (const AeadEngine engine : kEngines) {
        const std::string at = where + " " + engine_name(engine);
        auto sealed = seal_with(engine, kKey, kNonce, plain, aad);
        ASSERT_TRUE(sealed) << at;
        EXPECT_EQ(*sealed, expected) << at;

        // Over the plaintext itself: the buffer holds the plaintext and room
        // for H.
        Bytes in_place = plain;
        in_place.resize(n + kAeadCommitmentBytes);
        ASSERT_TRUE(detail::aead_seal_into(engine, kKey, kNonce, ByteView(in_place).first(n), aad,
                                           in_place.data()))
            << at;
        EXPECT_EQ(in_place, expected) << at;

        EXPECT_TRUE(opens_to(detail::aead_open_with(engine, kKey, kNonce, expected, aad), plain)) << at;
      }
    }
  }
}

TEST(AeadEngines, EveryEngineRefusesEachAlteration) {
  ASSERT_GE(sodium_init(), 0);
  for (const size_t aad_len : kAadSizes) {
    const Bytes aad = pattern(aad_len, 11);
    // An AAD that differs in one bit, or by one byte where there is none.
    Bytes other_aad = aad.empty() ? Bytes{0} : aad;
    if (!aad.empty()) other_aad[aad_len / 2] ^= 0x10;
    for (const size_t n : kPlainSizes) {
      const Bytes plain = pattern(n, static_cast<uint32_t>(3 * n + 1));
      const Bytes sealed = reference_seal(kKey, kNonce, plain, aad);
      // Bit flips in C (first, middle and last byte) and in H (first and last).
      std::vector<std::pair<size_t, uint8_t>> flips = {{n, 0x01}, {n + 31, 0x80}};
      if (n > 0) flips.insert(flips.end(), {{0, 0x01}, {n / 2, 0x40}, {n - 1, 0x80}});
      for (const AeadEngine engine : kEngines) {
        const std::string at =
            "length " + std::to_string(n) + " aad " + std::to_string(aad_len) + " " + engine_name(engine);
        auto open = [&](KeyView key, NonceView nonce, ByteView s, ByteView a) {
          return detail::aead_open_with(engine, key, nonce, s, a);
        };
        for (const auto& [index, bit] : flips) {
          Bytes t = sealed;
          t[index] ^= bit;
          EXPECT_FALSE(open(kKey, kNonce, t, aad)) << at << " byte " << index;
        }
        EXPECT_FALSE(open(kKey, kNonce, sealed, other_aad)) << at << " aad";
        for (const size_t i : {size_t{0}, size_t{15}, size_t{16}, size_t{23}}) {
          auto nonce = kNonce;
          nonce[i] ^= 0x02;
          EXPECT_FALSE(open(kKey, nonce, sealed, aad)) << at << " nonce byte " << i;
        }
        for (const size_t i : {size_t{0}, size_t{31}}) {
          auto key = kKey;
          key[i] ^= 0x04;
          EXPECT_FALSE(open(key, kNonce, sealed, aad)) << at << " key byte " << i;
        }
        EXPECT_FALSE(open(kKey, kNonce, ByteView(sealed).first(sealed.size() - 1), aad)) << at << " short";
      }
    }
  }
}

// The XChaCha20-Poly1305 draft's vector (appendix A.3.1), already checked
// for the portable construction in primitives_kat_test.cc: every engine
// keeps C and gives the same commitment.
TEST(AeadEngines, XChaChaDraftVectorUnderEveryEngine) {
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto key = counting<32>(0x80);
  const auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = bytes_of(sunscreen);
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e"
      "39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3"
      "fff921f9664c97637da9768812f615c68b13b52e"
      "380f329f416f27c72e97e2787f19e3824bb07eee7d150cd7daa1c3ed8ff975d6";
  for (const AeadEngine engine : kEngines) {
    auto sealed = seal_with(engine, key, nonce, plain, aad);
    ASSERT_TRUE(sealed) << engine_name(engine);
    EXPECT_EQ(hex(*sealed), expected) << engine_name(engine);
    auto opened = detail::aead_open_with(engine, key, nonce, *sealed, aad);
    ASSERT_TRUE(opened) << engine_name(engine);
    EXPECT_EQ(opened->text(), sunscreen) << engine_name(engine);
  }
}

// The fetched OpenSSL implementations are shared by the whole process; each
// call makes its own contexts, so sealing and opening from many threads at
// once still gives the reference bytes.
TEST(AeadEngines, ManyThreadsAtOnceGiveTheSameBytes) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes plain = pattern(3072, 5);
  const Bytes aad = pattern(43, 9);
  const Bytes expected = reference_seal(kKey, kNonce, plain, aad);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto sealed = aead_seal(kKey, kNonce, plain, aad);
        if (!sealed || *sealed != expected) ++wrong;
        if (!opens_to(aead_open(kKey, kNonce, expected, aad), plain)) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zuvo
