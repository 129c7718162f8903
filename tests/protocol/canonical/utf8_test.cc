// Known-answer tests of the shared UTF-8 helper and the hex digit values.
#include <gtest/gtest.h>

#include <string>

#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo {
namespace {

// Runs decoding, sequence length, validation and encoding over the same inputs, chosen where a
// sequence changes length or stops being well-formed, so that the four must agree. A second test
// checks both hex digit lookups, one of which takes capitals.
TEST(Utf8Helper, SequencesAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t len;  // 0: ill-formed
    char32_t code_point;
  };
  const Case cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"NUL", std::string("\0", 1), 1, 0},
      {"two bytes, lowest", "\xC2\x80", 2, 0x80},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, 0x800},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"highest scalar", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"bad continuation", "\xE2\x28\xA1", 0, 0},
      {"lone continuation", "\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a code point, so a decoder that returns a length without setting cp is noticed.
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(utf8_decode(c.bytes, 0, cp), c.len);
    EXPECT_EQ(utf8_sequence_len(c.bytes, 0), c.len);
    // An input is valid when its first sequence covers all of it. Ill-formed rows have length 0,
    // which never equals their size, so false is expected.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.len == c.bytes.size());
    // Encoding the decoded value must give back the same bytes; ill-formed rows have no value to
    // encode.
    if (c.len) {
      EXPECT_EQ(cp, c.code_point);
      std::string again;
      append_utf8(again, cp);
      EXPECT_EQ(again, c.bytes);
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("ok \xC3"));
}

TEST(Utf8Helper, HexDigitValues) {
  const std::string digits = "0123456789abcdef";
  for (size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i));
    EXPECT_EQ(lower_hex_digit_value(digits[i]), static_cast<int>(i));
  }
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(lower_hex_digit_value('F'), -1);
  // Holds the neighbours of the accepted ranges: '/' and ':' around the digits, '@' and 'G' around
  // the capitals, '`' and 'g' around the small letters.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << c;
    EXPECT_EQ(lower_hex_digit_value(c), -1) << c;
  }
}

}  // namespace
}  // namespace zuvo
