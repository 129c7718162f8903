// Hex codecs, version vectors and signing-key texts.
#include <gtest/gtest.h>

#include "protocol/hex.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// 32 digits for the bytes 00 to 0f. The last digit is a letter, so changing it to 'F' alters only
// the case.
const std::string k32Lower = "000102030405060708090a0b0c0d0e0f";

TEST(SealedHex, FixedLengthDecodersLengthAndCase) {
  std::string upper = k32Lower;
  upper[31] = 'F';
  EXPECT_TRUE(parse_lower_hex_16(k32Lower));
  EXPECT_FALSE(parse_lower_hex_16(upper));
  EXPECT_TRUE(parse_hex_16(upper));
  EXPECT_EQ((*parse_hex_16(upper))[15], 0x0f);
  EXPECT_FALSE(parse_lower_hex_16(k32Lower.substr(0, 31)));
  EXPECT_FALSE(parse_lower_hex_16(k32Lower + "0"));
  EXPECT_FALSE(parse_hex_16(k32Lower + "0"));
  std::string bad = k32Lower;
  bad[5] = 'g';
  EXPECT_FALSE(parse_hex_16(bad));
  // The space replaces the first digit, so the length is still 32 and only the character can cause
  // the refusal.
  EXPECT_FALSE(parse_hex_16(" " + k32Lower.substr(1)));
  EXPECT_TRUE(parse_lower_hex_32(k32Lower + k32Lower));
  EXPECT_FALSE(parse_lower_hex_32(k32Lower));
  EXPECT_TRUE(parse_hex_32(k32Lower + upper));
}

TEST(SealedHex, PrefixDecodersAndVectors) {
  // The decode_hex_16 form reads the first 32 digits and ignores what follows, even "zz"; the
  // parse forms above want the exact length.
  EXPECT_TRUE(decode_hex_16(k32Lower + "zz"));
  EXPECT_FALSE(decode_hex_16(k32Lower.substr(0, 30)));
  EXPECT_TRUE(decode_hex_24(k32Lower + k32Lower.substr(0, 16)));
  EXPECT_TRUE(decode_hex_32(k32Lower + k32Lower));
  EXPECT_EQ(decode_hex_vec("")->size(), 0u);
  EXPECT_FALSE(decode_hex_vec("abc"));
  EXPECT_FALSE(decode_hex_vec("0g"));
  EXPECT_EQ(*decode_hex_vec("00AbfF"), (Bytes{0x00, 0xab, 0xff}));
  // The second argument counts bytes, not digits: "0011" is 2 bytes.
  EXPECT_TRUE(decode_hex_exact("0011", 2));
  EXPECT_FALSE(decode_hex_exact("0011", 1));
  EXPECT_FALSE(decode_hex_exact("001", 2));
}

TEST(SealedHex, EncoderAndPredicates) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(id_to_hex(counting<16>(0)), k32Lower);
  // Empty text counts as hex, so a caller that needs digits must check the length as well.
  EXPECT_TRUE(is_lower_hex(""));
  EXPECT_TRUE(is_lower_hex("09af"));
  EXPECT_FALSE(is_lower_hex("09aF"));
  EXPECT_TRUE(is_hex("09aF"));
  EXPECT_FALSE(is_hex("09aG"));
  EXPECT_EQ(sha256_hex(bytes_of("abc")).size(), 64u);
}

VersionEntry e(uint8_t actor, uint64_t counter) {
  VersionEntry v;
  // Every byte of the id gets the same value, so equal numbers mean the same actor.
  v.actor_id.fill(actor);
  v.counter = counter;
  return v;
}

TEST(SealedHex, CompareVersionVectors) {
  using V = std::vector<VersionEntry>;
  struct Row {
    V first, second;
    VersionOrder want;
  };
  // NotAhead covers both equal and behind. An actor missing on one side counts as 0, so {1:0} is
  // not ahead of an empty vector while {1:1} is. An empty first vector is reported as such before
  // anything is compared. In the row with a repeated actor, 1 is compared with 2; taking the later
  // 9 would give Ahead.
  const Row rows[] = {
      {{e(1, 2)}, {e(1, 2)}, VersionOrder::NotAhead},
      {{e(1, 2)}, {e(1, 1)}, VersionOrder::Ahead},
      {{e(1, 1)}, {e(1, 2)}, VersionOrder::NotAhead},
      {{e(1, 2), e(2, 0)}, {e(1, 1), e(2, 1)}, VersionOrder::Concurrent},
      {{}, {}, VersionOrder::FirstEmpty},
      {{}, {e(1, 1)}, VersionOrder::FirstEmpty},
      {{e(1, 1)}, {}, VersionOrder::Ahead},
      {{e(1, 0)}, {}, VersionOrder::NotAhead},
      // First entry of a repeated actor counts.
      {{e(1, 1), e(1, 9)}, {e(1, 2)}, VersionOrder::NotAhead},
      {{e(1, 1)}, {e(2, 1)}, VersionOrder::Concurrent},
  };
  for (const auto& r : rows) EXPECT_EQ(compare_version_vectors(r.first, r.second), r.want);
}

TEST(SealedHex, SigningKeysTexts) {
  std::string ed(64, 'a');
  // 3904 digits are the 1952 bytes of an ML-DSA key. Both texts must have their exact length and
  // be lower case.
  std::string dsa(3904, '0');
  auto keys = parse_signing_keys_hex(ed, dsa);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->ml_dsa.size(), 1952u);
  EXPECT_EQ(keys->ed25519[0], 0xaa);
  EXPECT_FALSE(parse_signing_keys_hex(ed, dsa + "0"));
  EXPECT_FALSE(parse_signing_keys_hex(ed, dsa.substr(1)));
  EXPECT_FALSE(parse_signing_keys_hex(std::string(64, 'A'), dsa));
  // One capital deep inside the long text is enough to refuse the pair, so the whole text is
  // checked.
  std::string dsa_upper = dsa;
  dsa_upper[100] = 'B';
  EXPECT_FALSE(parse_signing_keys_hex(ed, dsa_upper));
}

}  // namespace
}  // namespace zuvo
