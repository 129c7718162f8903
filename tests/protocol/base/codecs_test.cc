// Strict base64, its line-wrapped form and the JSON reader's strings: known
// answers, round trips against the encoder, and every refusal next to the
// plain-ASCII runs they are read in.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/json_reader.h"

namespace zuvo {
namespace {

// Each reader is run over tables that pair a text with its expected outcome, refusals included,
// and base64 is also sent through random round trips. A refusal comes back as an empty result,
// which differs from a successful empty text. The function that explains refusals is held to the
// decoder, since its answer must be empty exactly when the text decodes. The JSON cases check the
// reader's position as well, because a string is usually read in the middle of a document.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64Strict, KnownAnswersAndRoundTrips) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    auto back = base64_decode_strict(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(text_of(*back), plain);
  }
  // The fixed seed makes a failure repeatable. Lengths 0 to 259 cover each remainder modulo 3, and
  // with it each padding form, on short and long inputs.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 260; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    auto back = base64_decode_strict(base64_encode(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b) << n;
  }
  // All 64 characters in every place of a group.
  const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto back = base64_decode_strict(all);
  ASSERT_TRUE(back);
  EXPECT_EQ(base64_encode(*back), all);
}

TEST(Base64Strict, RefusesWhatIsNotCanonical) {
  struct Case {
    std::string text;
    bool ok;
  };
  // One final byte leaves four unused bits in the second character, and they must be zero: g is 32
  // (100000) and passes, h is 33 (100001) and fails. The text with a NUL is built with its length,
  // 8, as the literal would otherwise end at the NUL.
  for (const auto& c : std::vector<Case>{
           {"Zg==", true},         {"Zh==", false},       {"Zm9=", false},      {"Zg=", false},
           {"Zg", false},          {"Z===", false},       {"====", false},      {"Zg==Zg==", false},
           {"Zm9v-_==", false},    {"Zm 9", false},       {"Zm9vZm9v", true},   {"Zm9vZ=9v", false},
           {"Zm9vZm9\n", false},   {"Zm9v\xff" "m9v", false}, {std::string("Zm9v\0m9v", 8), false},
           {"AB=C", false},        {"=AAA", false},       {"A=AA", false},      {"AAAA", true},
       })
  {
    EXPECT_EQ(base64_decode_strict(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(base64_strict_refusal(c.text).empty(), c.ok) << c.text;
  }
}

// The reason a log gives for a refused text: the first defect, with the
// offset and value of the byte it lies in.
TEST(Base64Strict, NamesWhyItRefuses) {
  // Offsets count from zero and byte values are decimal. In "Zg==Zg==" the padding at offset 2 has
  // more text after it, so that '=' (61) is named. In "Zm9v-_==" both '-' and '_' are outside the
  // alphabet, and the first, 45 at offset 4, is reported.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg=", "InvalidLength"},
      {"Z===", "InvalidPadding"},
      {"====", "InvalidPadding"},
      {"Zg==Zg==", "InvalidByte(2, 61)"},
      {"Zm 9", "InvalidByte(2, 32)"},
      {"Zm9v-_==", "InvalidByte(4, 45)"},
      {"Zh==", "InvalidLastSymbol(1, 104)"},
      {"Zm9=", "InvalidLastSymbol(2, 57)"},
      {"Zm8=", ""},
  };
  for (const auto& [text, why] : cases) EXPECT_EQ(base64_strict_refusal(text), why) << text;
}

// Checks the encoder alone, as a round trip would not notice a mistake that encoder and decoder
// share.
TEST(Base64Strict, EncodesTheRfcVectors) {
  const std::pair<std::string, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors)
    EXPECT_EQ(base64_encode(ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size())), coded);
}

// Line ends may stand anywhere, the padding included; nothing else is skipped.
TEST(Base64LineEnds, SkipsCarriageReturnsAndLineFeedsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> plain;
  };
  // The length rule applies to what is left after line ends are dropped: "Zm9vYg=\n=" counts as 8
  // characters and passes, "Zg\n" as 2 and fails. Padding still ends the data, so a second padded
  // group on the next line is refused.
  const std::vector<Case> cases = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"\nZm9vYg==\r\n", "foob"},
      {"Zm9vYg=\n=", "foob"},
      {"Z\rm\n8\r\n=", "fo"},
      {"", ""},
      {"\r\n\n", ""},
      {"Zm9 v", std::nullopt},
      {"Zm9v\tYmFy", std::nullopt},
      {std::string("Zm9v\0YmFy", 9), std::nullopt},
      {"Zh==\n", std::nullopt},
      {"Zg\n", std::nullopt},
      {"Zg==\nZg==", std::nullopt},
      {"Zm9v-_==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64_decode_skipping_line_ends(c.text);
    ASSERT_EQ(got.has_value(), c.plain.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(text_of(*got), *c.plain) << c.text;
    }
  }
}

TEST(JsonReaderStrings, ReadsRunsEscapesAndUtf8AndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // none: refused
  };
  // The escaped pair d83d, dcdd joins to 0x10000 + 0x3d * 0x400 + 0xdd = U+1F4DD, written as four
  // UTF-8 bytes. A high half alone is refused. Raw 0x7f is allowed, while raw bytes such as 0x01
  // and line feed are not.
  for (const auto& c : std::vector<Case>{
           {R"("")", ""},
           {R"("plain ascii ~ 0123")", "plain ascii ~ 0123"},
           {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
           {"\"caf\xc3\xa9 and \xf0\x9f\x93\x9d!\"", "caf\xc3\xa9 and \xf0\x9f\x93\x9d!"},
           {R"("x\u00e9y\ud83d\udcdd")", "x\xc3\xa9y\xf0\x9f\x93\x9d"},
           {"\"\x7f\"", "\x7f"},
           {"\"abc\xff\"", std::nullopt},
           {"\"abc\xc3\"", std::nullopt},
           {"\"abc\x01\"", std::nullopt},
           {"\"abc\ndef\"", std::nullopt},
           {R"("abc)", std::nullopt},
           {R"("abc\)", std::nullopt},
           {R"("abc\q")", std::nullopt},
           {R"("abc\ud83d")", std::nullopt},
       }) {
    JsonReader r(c.text);
    auto v = r.read_string();
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(*v, *c.value) << c.text;
      // Shows that the closing quote was consumed too.
      EXPECT_TRUE(r.at_end()) << c.text;
    }
  }
  // Kept raw where the options say so, within and after a run.
  JsonReader raw("\"ab\x01" "cd\"", JsonReadOptions{.raw_control_chars = true});
  auto v = raw.read_string();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "ab\x01" "cd");
  // A string ends where its quote is, and the reader goes on from there.
  JsonReader two(R"(["first run","second"])");
  ASSERT_TRUE(two.begin_array());
  ASSERT_TRUE(*two.has_next_element());
  EXPECT_EQ(*two.read_string(), "first run");
  ASSERT_TRUE(*two.has_next_element());
  EXPECT_EQ(*two.read_string(), "second");
}

}  // namespace
}  // namespace zuvo
