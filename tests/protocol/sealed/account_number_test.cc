// Account numbers: formatting, check digit and tolerant parsing.
#include <gtest/gtest.h>

#include "protocol/account_number.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// Pins exact texts, since people keep these numbers and a change in formatting would make them
// useless.
TEST(SealedAccountNumber, FormatsKnownValues) {
  EXPECT_EQ(format_account_number(0, 0).display, "ZU-0000-0000-0000-0000-0000");
  AccountNumber one = format_account_number(0, 1);
  EXPECT_EQ(one.display, "ZU-0000-0000-0000-0000-0012");
  EXPECT_EQ(std::string(one.canonical.begin(), one.canonical.end()), "00000000000000000012");
  // The hash covers the 20 canonical characters, without prefix or dashes. The comparison runs
  // over the length of the hash, so it may hold just the leading bytes of the digest.
  auto digest = sha256_digest(bytes_of("00000000000000000012"));
  EXPECT_TRUE(std::equal(one.hash.bytes.begin(), one.hash.bytes.end(), digest.begin()));
  // Bit 31 of the high part is ignored.
  EXPECT_EQ(format_account_number(0x80000000u, 1).display, one.display);
  EXPECT_EQ(account_number_display(one.canonical), one.display);
}

TEST(SealedAccountNumber, FormattedNumbersParseBack) {
  // Covers the smallest and the largest value, and {1, 0}, where only the lowest bit of the high
  // part is set and must not get lost between the halves.
  const std::pair<uint32_t, uint64_t> values[] = {
      {0, 0}, {0, 1}, {0x7fffffff, ~0ULL}, {0x12345678, 0x9abcdef012345678ULL}, {1, 0}};
  for (auto [hi, lo] : values) {
    AccountNumber n = format_account_number(hi, lo);
    auto p = parse_account_number(n.display);
    ASSERT_TRUE(p) << n.display;
    EXPECT_EQ(p->canonical, n.canonical);
    EXPECT_EQ(p->hash, n.hash);
  }
}

TEST(SealedAccountNumber, TypedFormsOfOneNumber) {
  AccountNumber one = format_account_number(0, 1);
  // Case, dashes, whitespace and the prefix may vary, but display always comes back in the one
  // standard form.
  const char* accepted[] = {
      "ZU-0000-0000-0000-0000-0012",
      "zu-0000-0000-0000-0000-0012",
      "Zu-0000-0000-0000-0000-0012",
      "0000-0000-0000-0000-0012",
      "ZU-0000 0000 0000 0000 0012",
      "00000000000000000012",
      "ZU-00000000-00000000-0012",
      " ZU-0000-0000-0000-0000-0012\n",
      "ZU-0000\u00a0-0000-0000-0000-0012",      // no-break space
      "ZU-0000-0000\u3000-0000-0000-0012",      // ideographic space
      "Z U-0000-0000-0000-0000-0012",           // whitespace goes before the prefix test
      "ZU-0000-0000-0000-0000-00\u200a12",
  };
  for (const char* text : accepted) {
    auto p = parse_account_number(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->display, one.display);
    EXPECT_EQ(p->hash, one.hash);
  }
}

TEST(SealedAccountNumber, Refusals) {
  // The refused texts include lengths of 19 and 21 characters and bytes that aren't valid UTF-8.
  // Look-alike letters are refused, not corrected.
  const char* refused[] = {
      "",
      "ZU0000-0000-0000-0000-0012",    // prefix without its dash stays
      "ZU-0000-0000-0000-0000-O012",   // letter O is not zero
      "ZU-0000-0000-0000-0000-00I2",   // nor I one
      "ZU-0000-0000-0000-0000-0L12",
      "ZU-0000-0000-0000-0000-0U12",
      "ZU-0000-0000-0000-0000-0013",   // check digit
      "ZU-0000-0000-0000-0000-001",
      "ZU-0000-0000-0000-0000-00120",
      "ZU-0000-0000-0000-0000-0012\uff10",  // full-width digit
      "ZU-0000-0000-0000-0000-0\u00e912",
      "XY-0000-0000-0000-0000-0012",
      "ZU-0000-0000-0000-0000-00_2",
      "\xff\xfe",
  };
  for (const char* text : refused) {
    auto p = parse_account_number(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error(), ProtocolError::AccountNumberInvalid);
  }
}

// Tries every other alphabet character in each of the 20 places, the check digit included.
TEST(SealedAccountNumber, AnySingleChangedCharacterFailsTheCheck) {
  AccountNumber n = format_account_number(0x2468ace, 0x1357924680aceULL);
  for (size_t i = 0; i < 20; ++i) {
    for (char c : kAccountNumberAlphabet) {
      // Putting the same character back would leave a valid number, which has to parse.
      if (c == n.canonical[i]) continue;
      std::string text(n.canonical.begin(), n.canonical.end());
      text[i] = c;
      // Undashed canonical text is an accepted form, so only the check can refuse it here.
      EXPECT_FALSE(parse_account_number(text)) << text;
    }
  }
}

}  // namespace
}  // namespace zuvo
