// Known answers from the standards for every primitive the sealed records call.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "protocol/aead.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/subkey.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// These 114 bytes are the plaintext of the ChaCha20 and both AEAD vectors. They fill one 64-byte
// block and 50 bytes of a second, so a partial last block is covered. Changing a character
// invalidates each ciphertext and tag below.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

TEST(SealedKat, ChaCha20Rfc8439Section242) {
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so any result from 0 up is good whatever order the tests run in.
  ASSERT_GE(sodium_init(), 0);
  auto key = counting<32>(0);
  auto nonce = arr<12>("000000000000004a00000000");
  Bytes pt = bytes_of(kSunscreen);
  Bytes ct(pt.size());
  // The block counter starts at 1, as it does for the payload in the AEAD construction, where
  // block 0 supplies the Poly1305 key. Starting at 0 would give a different keystream.
  crypto_stream_chacha20_ietf_xor_ic(ct.data(), pt.data(), pt.size(), nonce.data(), 1, key.data());
  EXPECT_EQ(hex(ct),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593d"
            "abcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16cc"
            "f806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST(SealedKat, Poly1305Rfc8439Section252) {
  ASSERT_GE(sodium_init(), 0);
  // The first 16 bytes are the multiplier r, which Poly1305 clamps, and the last 16 are s, which
  // is added at the end.
  auto key = arr<32>("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  Bytes msg = bytes_of("Cryptographic Forum Research Group");
  uint8_t tag[16];
  crypto_onetimeauth_poly1305(tag, msg.data(), msg.size(), key.data());
  EXPECT_EQ(hex(ByteView(tag, 16)), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST(SealedKat, ChaCha20Poly1305AeadRfc8439Section282) {
  auto key = counting<32>(0x80);
  auto nonce = arr<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  // The detached form returns ciphertext and tag apart, so a mismatch shows which half is wrong:
  // the associated data affects only the tag, the keystream affects both.
  auto out = detail::chacha20_poly1305_detached(key, nonce, bytes_of(kSunscreen), aad);
  EXPECT_EQ(hex(out.ciphertext),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hex(out.tag), "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(SealedKat, HChaCha20XChaChaDraftSection221) {
  auto key = counting<32>(0);
  // HChaCha20 takes 16 bytes where ChaCha20 takes a counter and a nonce. In XChaCha20 they are the
  // first 16 bytes of the 24-byte nonce, and the 32-byte result is the subkey for the rest.
  auto input = arr<16>("000000090000004a0000000031415927");
  EXPECT_EQ(hex(detail::hchacha20(key, input)),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// Two tests share this value: the plain AEAD and the committing seal must produce the same
// ciphertext and differ only in what follows it.
constexpr const char* kXChaChaCiphertext =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e"
    "39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3"
    "fff921f9664c97637da9768812f615c68b13b52e";

TEST(SealedKat, XChaCha20Poly1305DraftAppendixA31) {
  auto key = counting<32>(0x80);
  auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  // XChaCha20 derives a subkey from the first 16 nonce bytes and runs the 12-byte-nonce AEAD with
  // four zero bytes followed by the last 8, so this vector covers the two steps tested above
  // working together.
  auto out = detail::xchacha20_poly1305_detached(key, nonce, bytes_of(kSunscreen), aad);
  EXPECT_EQ(hex(out.ciphertext), kXChaChaCiphertext);
  EXPECT_EQ(hex(out.tag), "c0875924c1c7987947deafd8780acf49");

  // libsodium's own composition agrees on the same bytes.
  Bytes pt = bytes_of(kSunscreen);
  Bytes c(pt.size());
  uint8_t tag[16];
  unsigned long long taglen = 0;
  // The null argument is the secret-nonce slot, which this algorithm does not use. Ciphertext and
  // tag go to separate buffers, matching the detached wrapper.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(c.data(), tag, &taglen, pt.data(), pt.size(),
                                                      aad.data(), aad.size(), nullptr,
                                                      nonce.data(), key.data());
  EXPECT_EQ(c, out.ciphertext);
  EXPECT_EQ(hex(ByteView(tag, 16)), hex(out.tag));
}

// The committing seal on the draft's vector: C unchanged, the tag replaced by
// SHA-256(key ‖ nonce ‖ u32be(12) ‖ aad ‖ T).
TEST(SealedKat, CommittingSealOnXChaChaVector) {
  auto key = counting<32>(0x80);
  auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto sealed = aead_seal(key, nonce, bytes_of(kSunscreen), aad);
  ASSERT_TRUE(sealed);
  // A sealed value is 32 bytes longer than its plaintext, here 114 + 32 = 146. The 16-byte
  // Poly1305 tag is not stored beside the hash, so a 32-byte key seals to 64 bytes.
  ASSERT_EQ(sealed->size(), kSunscreen.size() + 32);
  EXPECT_EQ(hex(ByteView(*sealed).first(kSunscreen.size())), kXChaChaCiphertext);
  EXPECT_EQ(hex(ByteView(*sealed).last(32)),
            "380f329f416f27c72e97e2787f19e3824bb07eee7d150cd7daa1c3ed8ff975d6");
  // The opener receives only the hash and cannot get T back out of it, so it has to recompute T
  // from the key, nonce, aad and ciphertext before it can compare.
  auto opened = aead_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), kSunscreen);
}

TEST(SealedKat, HkdfRfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t len;
    const char* prk;
    const char* okm;
  };
  // The three inputs run through 00..4f, 60..af and b0..ff. The last one ends exactly at 0xff,
  // since 0xb0 + 79 = 255, so no value wraps.
  Bytes ikm2(80), salt2(80), info2(80);
  for (int i = 0; i < 80; ++i) {
    ikm2[i] = static_cast<uint8_t>(i);
    salt2[i] = static_cast<uint8_t>(0x60 + i);
    info2[i] = static_cast<uint8_t>(0xb0 + i);
  }
  // A SHA-256 block is 32 bytes, so 42 bytes of output need two expand rounds (32 + 10) and 82
  // need three (32 + 32 + 18). The last case has an empty salt, which HKDF treats as 32 zero
  // bytes, and an empty info.
  const Case cases[] = {
      {Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), Bytes{}, Bytes{}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt comes first and the input key material second. Swapping them gives a different key
    // without any error.
    EXPECT_EQ(hex(hkdf_sha256_extract(c.salt, c.ikm)), c.prk);
    // The info given in two segments is the same as one.
    size_t half = c.info.size() / 2;
    // The 10-byte info splits into 5 + 5 and the 80-byte one into 40 + 40, while the empty one
    // gives two empty segments. The segments must be joined with no separator or length between
    // them.
    ByteView segments[] = {ByteView(c.info).first(half), ByteView(c.info).subspan(half)};
    auto okm = hkdf_sha256(c.salt, c.ikm, segments, c.len);
    EXPECT_EQ(hex(okm.view()), c.okm);
  }
}

TEST(SealedKat, HmacSha256Rfc4231Case2) {
  // HMAC-SHA256 is the HKDF extract step keyed by the salt.
  auto mac = hkdf_sha256_extract(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"));
  EXPECT_EQ(hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SealedKat, Argon2idRfc9106Section53) {
  // The RFC vector also sets a secret (eight 03 bytes) and associated data (twelve 04 bytes),
  // which is why it calls the raw function. The costs are 32 KiB, 3 passes and 4 lanes, with a
  // 32-byte tag.
  auto tag = detail::argon2id_raw(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03), Bytes(12, 0x04),
                                  32, 3, 4, 32);
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(SealedKat, Sha256Fips1804Examples) {
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes: with the 0x80 byte and the 8-byte length it comes to 65, one over a
  // 64-byte block, so the padding spills into a second block. "abc" needs only one.
  EXPECT_EQ(sha256_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Empty input is valid and has its own digest, not an error or an empty string.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // update returns the hasher, so calls can be chained, and the split between calls must not
  // affect the digest: "ab" then "c" equals "abc".
  h.update(std::string_view("ab")).update(std::string_view("c"));
  EXPECT_EQ(hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The digests share one fetched implementation per algorithm: many threads
// hashing at once still get the standard's answers.
TEST(SealedKat, DigestsAgreeFromManyThreadsAtOnce) {
  // The threads only add to this counter, and the single assertion runs after they have all
  // finished. It is atomic because eight threads may increment it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 300; ++i) {
        Sha256 h;
        h.update(std::string_view("a")).update(std::string_view("bc"));
        if (hex(h.finish()) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") ++wrong;
        if (sha256_hex({}) != "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") ++wrong;
        // Only the first 32 hex digits, 16 of the 64 digest bytes, are compared here; the full
        // value is checked in the SHA-512 test.
        if (hex(sha512_digest(bytes_of("abc"))).substr(0, 32) != "ddaf35a193617abacc417349ae204131") ++wrong;
      }
    });
  // The threads hold a reference to the counter, so they must be joined before it is read or goes
  // out of scope. Destroying a thread that is still joinable would also end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SealedKat, Sha512Fips1804Examples) {
  EXPECT_EQ(hex(sha512_digest(bytes_of("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
            "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // This message is 112 bytes: with the 0x80 byte and the 16-byte length it makes 129, one over
  // the 128-byte SHA-512 block, so a second block is needed.
  EXPECT_EQ(hex(sha512_digest(bytes_of(
                "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmno"
                "pqrlmnopqrsmnopqrstnopqrstu"))),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99"
            "dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

}  // namespace
}  // namespace zuvo

namespace zuvo {
namespace {

// Cross-check of the wrapper (no secret key, no associated data, several
// lanes) against the Debian argon2 command on the same inputs.
TEST(SealedKat, Argon2idAgreesWithTheArgon2Command) {
  // Without the command the test is reported as skipped, not passed. This check comes first
  // because the loop treats a failing pipe as an error.
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the argon2 command is not installed";
  const std::string password = "pass word";
  const std::string salt = "0123456789abcdef";
  const KdfParams params[] = {{8192, 1, 1, 0x13}, {8192, 2, 4, 0x13}, {16384, 3, 2, 0x13}};
  for (const auto& p : params) {
    // printf sends the password without a trailing newline, which would otherwise be hashed as
    // part of it. The quotes keep its space, so a password containing a single quote would break
    // the command.
    std::string cmd = "printf '%s' '" + password + "' | argon2 " + salt + " -id -t " +
                      std::to_string(p.iterations) + " -k " + std::to_string(p.memory_kib) +
                      " -p " + std::to_string(int(p.lanes)) + " -l 32 -r";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[128] = {0};
    // One byte of the buffer is left unread, though n sets the length of the string. The raw
    // output is 64 hex digits and a newline, well within 127 bytes.
    size_t n = fread(out, 1, sizeof out - 1, pipe);
    // pclose waits for the command and returns its status, so it must follow the read; a non-zero
    // status means the output cannot be used as the expected key.
    ASSERT_EQ(pclose(pipe), 0);
    std::string expected(out, n);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' '))
      expected.pop_back();
    // The command takes the salt as text, so its bytes are character codes: '0' is 0x30. Encoding
    // to hex and decoding again turns the 16 characters into the fixed-size array, and arr throws
    // if the length is not 16.
    auto key = argon2id_derive(bytes_of(password), arr<16>(hex(bytes_of(salt))), p);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->view()), expected) << p.memory_kib << "/" << p.iterations << "/" << int(p.lanes);
  }
}

}  // namespace
}  // namespace zuvo
