// Known-answer tests of SHA3 and SHAKE.
#include "protocol/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "protocol/pq/pq_test_util.h"

namespace zuvo {
namespace {

using pqtest::tohex;

// Checks SHA3-256, SHA3-512, SHAKE128 and SHAKE256 against fixed digests and then against OpenSSL
// on pseudo-random messages. A table row holds one message with its expected hex digests, where a
// null pointer means the row has no value for that SHAKE function. The OpenSSL comparison feeds
// our sponges and reads them back in uneven pieces, so state kept between calls is tested along
// with the permutation. The last test pins the order rules of a sponge: input after the first
// squeeze is ignored, and reset begins a new message.
struct Fips202Case {
  const char* name;
  std::vector<uint8_t> message;
  const char* sha3_256;
  const char* sha3_512;
  const char* shake128_32;
  const char* shake256_64;
};

std::vector<Fips202Case> fips202_cases() {
  return {
      {"empty", {},
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26",
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26",
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"abc", {'a', 'b', 'c'},
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0",
       nullptr, nullptr},
      // 1600-bit message of 0xa3 bytes: longer than every rate, so the
      // absorb crosses block boundaries.
      {"a3x200", std::vector<uint8_t>(200, 0xa3),
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787",
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00",
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037",
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
       "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
  };
}

TEST(PqKeccak, Fips202Examples) {
  for (const auto& c : fips202_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tohex(sha3_256(c.message)), c.sha3_256);
    EXPECT_EQ(tohex(sha3_512(c.message)), c.sha3_512);
    // The null check has to come first, because comparing a std::string with a null char pointer
    // is undefined.
    if (c.shake128_32) {
      std::vector<uint8_t> out(32);
      // The size of out sets how much is squeezed: 32 bytes here, compared as 64 hex digits.
      shake128(c.message, out);
      EXPECT_EQ(tohex(out), c.shake128_32);
    }
    if (c.shake256_64) {
      std::vector<uint8_t> out(64);
      shake256(c.message, out);
      EXPECT_EQ(tohex(out), c.shake256_64);
    }
  }
}

// Uses EXPECT and not ASSERT, since ASSERT returns without a value and so does not compile in a
// function that returns a vector.
std::vector<uint8_t> openssl_digest(const EVP_MD* md, const std::vector<uint8_t>& in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // SHAKE needs the XOF call to yield a length chosen by the caller. The fixed digests write their
  // full size whatever out_len says, so callers pass exactly 32 or 64 for them.
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Random inputs of lengths around the rate boundaries, absorbed and
// squeezed in random chunks, must agree with OpenSSL's one-shot digests.
TEST(PqKeccak, MatchesOpenSslOnRandomInputsInChunks) {
  // A fixed seed makes messages, chunk sizes and output lengths repeat on every run, so a failure
  // can be reproduced.
  std::mt19937 rng(20261219);
  // The rates are 72 bytes for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for SHAKE128, each
  // tried one below, exact and one above. At 135 bytes a 136-byte block has a single byte left for
  // all the padding; at 136 the padding needs a block of its own.
  const size_t lengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1000};
  for (size_t len : lengths) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<uint8_t> msg(len);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      SCOPED_TRACE(len);
      EXPECT_EQ(tohex(sha3_256(msg)), tohex(openssl_digest(EVP_sha3_256(), msg, 32)));
      EXPECT_EQ(tohex(sha3_512(msg)), tohex(openssl_digest(EVP_sha3_512(), msg, 64)));

      // Between 1 and 700 bytes, so the longer outputs need several permutations: 700 bytes span
      // five blocks of 168 or six of 136.
      const size_t out_len = 1 + rng() % 700;
      for (int which = 0; which < 2; ++which) {
        std::vector<uint8_t> ours(out_len);
        auto run = [&](KeccakSponge& sponge) {
          size_t off = 0;
          while (off < msg.size()) {
            // The remainder can be 0, which makes an empty absorb that must change nothing; the
            // loop then simply draws again. The min keeps the last piece inside the message.
            const size_t n = std::min<size_t>(msg.size() - off, rng() % 200);
            sponge.absorb(ByteView(msg).subspan(off, n));
            off += n;
          }
          off = 0;
          while (off < ours.size()) {
            // Pieces reach 179 bytes, more than either SHAKE rate, so one squeeze can cross a
            // block boundary.
            const size_t n = std::min<size_t>(ours.size() - off, rng() % 180);
            sponge.squeeze(std::span<uint8_t>(ours).subspan(off, n));
            off += n;
          }
        };
        const EVP_MD* md;
        if (which == 0) {
          Shake128 s;
          run(s);
          md = EVP_shake128();
        } else {
          Shake256 s;
          run(s);
          md = EVP_shake256();
        }
        EXPECT_EQ(tohex(ours), tohex(openssl_digest(md, msg, out_len))) << "xof " << which;
      }
    }
  }
}

TEST(PqKeccak, ResetStartsOverAndAbsorbAfterSqueezeIsIgnored) {
  Shake256 s;
  s.absorb(ByteView(reinterpret_cast<const uint8_t*>("abc"), 3));
  std::vector<uint8_t> first(40);
  s.squeeze(first);
  // Must leave the output stream as it was: the 40 bytes read before and the 10 read after have to
  // equal one 50-byte squeeze over "abc".
  s.absorb(ByteView(reinterpret_cast<const uint8_t*>("x"), 1));
  std::vector<uint8_t> more(10);
  s.squeeze(more);
  std::vector<uint8_t> expected(50);
  shake256(ByteView(reinterpret_cast<const uint8_t*>("abc"), 3), expected);
  first.insert(first.end(), more.begin(), more.end());
  EXPECT_EQ(first, expected);

  s.reset();
  std::vector<uint8_t> empty_out(32), empty_expected(32);
  // Squeezing straight after reset, with nothing absorbed, must give the output for the empty
  // message and show no trace of "abc".
  s.squeeze(empty_out);
  shake256({}, empty_expected);
  EXPECT_EQ(empty_out, empty_expected);
}

}  // namespace
}  // namespace zuvo
