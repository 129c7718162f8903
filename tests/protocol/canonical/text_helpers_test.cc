// The shared text helpers: the three lossy UTF-8 policies side by side, the
// JSON string escape tables and ASCII lowercasing.
#include <gtest/gtest.h>

#include <string>

#include "protocol/ascii.h"
#include "protocol/canonical_json.h"
#include "protocol/utf8.h"

namespace zuvo {
namespace {

// Pins by exact bytes how ill-formed UTF-8 is replaced, which escapes the JSON string writer uses
// for controls, and what ASCII lowercasing leaves alone. A table row holds one input and the
// expected result under each policy, so the policies can be compared along the row. R is the UTF-8
// form of U+FFFD, the replacement character, and rep repeats it.
constexpr const char* R = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(LossyUtf8, PoliciesSideBySide) {
  // The policies differ in how many bytes one replacement covers. per_byte marks each bad byte,
  // maximal_subparts marks a cut-short but so far valid start once, and by_lead_length takes the
  // continuation bytes the lead byte calls for as one unit. E2 82 gives 2, 1 and 1 marks; the
  // overlong E0 80 AF gives 3, 3 and 1.
  struct Case {
    const char* name;
    std::string in;
    std::string per_byte, maximal_subparts, by_lead_length;
  };
  // Inputs with a NUL pass their length, as a plain literal would end there. "\xE2" "A" is split
  // because A is a hex digit and would join the escape.
  const Case cases[] = {
      {"ASCII and NUL kept", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3),
       std::string("a\0b", 3)},
      {"well-formed kept", "\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + rep(1) + "z", "a" + rep(1) + "z", "a" + rep(1) + "z"},
      {"cut short at the end", "a\xE2\x82", "a" + rep(2), "a" + rep(1), "a" + rep(1)},
      {"four bytes cut short", "\xF0\x9F\x98", rep(3), rep(1), rep(1)},
      {"cut short before ASCII", "\xE2\x82z", rep(2) + "z", rep(1) + "z", rep(1) + "z"},
      {"missing second byte", "\xE2" "A", rep(1) + "A", rep(1) + "A", rep(1) + "A"},
      {"overlong two bytes", "\xC0\x80", rep(2), rep(2), rep(1)},
      {"overlong three bytes", "\xE0\x80\xAF", rep(3), rep(3), rep(1)},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", rep(4), rep(4), rep(1)},
      {"surrogate", "\xED\xA0\x80", rep(3), rep(3), rep(1)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", rep(4), rep(4), rep(1)},
      {"lead F5", "\xF5\x80\x80\x80", rep(4), rep(4), rep(1)},
      {"lead F8 and FF", "\xF8\x80\xFF", rep(3), rep(3), rep(3)},
      {"surrogate cut short", "\xED\xA0", rep(2), rep(2), rep(1)},
      {"bad lead before a well-formed pair", "\xC2\xC2\x80", rep(1) + "\xC2\x80", rep(1) + "\xC2\x80",
       rep(1) + "\xC2\x80"},
      {"bad stretch then text", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", rep(8) + "A", rep(4) + "A", rep(4) + "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8_per_byte(c.in), c.per_byte);
    EXPECT_EQ(lossy_utf8_maximal_subparts(c.in), c.maximal_subparts);
    EXPECT_EQ(lossy_utf8_by_lead_length(c.in), c.by_lead_length);
    // Checks the table itself: every expected text must be valid UTF-8.
    for (const auto& out : {c.per_byte, c.maximal_subparts, c.by_lead_length}) EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(JsonStringWriter, EscapeTables) {
  struct Case {
    const char* name;
    std::string in;
    std::string short_forms, line_feed, none;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"line feed", "a\nb", R"("a\nb")", R"("a\nb")", R"("a\u000ab")"},
      {"tab, return, backspace, form feed", "\t\r\b\f", R"("\t\r\b\f")", R"("\u0009\u000d\u0008\u000c")",
       R"("\u0009\u000d\u0008\u000c")"},
      {"other controls in lowercase hex", std::string("\0\x1F", 2), R"("\u0000\u001f")", R"("\u0000\u001f")",
       R"("\u0000\u001f")"},
      {"slash, DEL and UTF-8 as they are", "/\x7F\xC3\xA9", "\"/\x7F\xC3\xA9\"", "\"/\x7F\xC3\xA9\"",
       "\"/\x7F\xC3\xA9\""},
      {"ill-formed bytes copied", "\xFF", "\"\xFF\"", "\"\xFF\"", "\"\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading x shows that the writer appends and keeps what the string already holds.
    std::string out = "x";
    write_json_string(out, c.in);
    EXPECT_EQ(out, "x" + c.short_forms);
    out.clear();
    write_json_string(out, c.in, JsonControlEscapes::LineFeed);
    EXPECT_EQ(out, c.line_feed);
    out.clear();
    write_json_string(out, c.in, JsonControlEscapes::None);
    EXPECT_EQ(out, c.none);
  }
  // The canonical writer is the short table over the per-byte lossy text.
  std::string canonical, shared;
  write_canonical_json_string(canonical, "\t\"\xE2\x82\x01");
  write_json_string(shared, lossy_utf8_per_byte("\t\"\xE2\x82\x01"));
  EXPECT_EQ(canonical, shared);
  EXPECT_EQ(canonical, "\"\\t\\\"" + rep(2) + "\\u0001\"");
}

TEST(AsciiLower, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Html @[`{"), "content-type: text/html @[`{");
  // Non-ASCII bytes, Latin-1 capitals included, are never folded.
  EXPECT_EQ(ascii_lower("\xC3\x89\xC9"), "\xC3\x89\xC9");
  // '@' and '[' are the direct neighbours of 'A' and 'Z', so a range that is off by one fails to
  // compile.
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('@') == '@' && ascii_lower('[') == '[');
}

}  // namespace
}  // namespace zuvo
