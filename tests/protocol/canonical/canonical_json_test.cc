// Tests of canonical JSON writing and its strict reader.
#include "protocol/canonical_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo {
namespace {

// Pins the exact bytes the writer puts out and the texts the strict reader takes. On the writing
// side, single strings keep their spelling, lists are normalised to NFC, and sets are also sorted
// and freed of duplicates; ill-formed UTF-8 is replaced rather than refused. The reader does the
// opposite and refuses it. A reader object carries its position, depth and limits in the open,
// reads one value per call and leaves the rest of the text to its caller.
std::string str(std::string_view text) {
  JsonBuffer out;
  write_canonical_json_string(out, text);
  return out;
}

std::string u64(uint64_t v) {
  JsonBuffer out;
  write_json_u64(out, v);
  return out;
}

// These two spellings display alike but differ in bytes, three against two. NFC turns the first
// into the second.
const std::string kDecomposedE = "e\xCC\x81";  // e + U+0301
const std::string kComposedE = "\xC3\xA9";     // U+00E9

TEST(CanonicalJsonWriter, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"\x1F", "\"\\u001f\""},
      {"\x0B", "\"\\u000b\""},
      {"\x1B", "\"\\u001b\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x7F", "\"\x7F\""},
      {kComposedE, "\"" + kComposedE + "\""},
      {"a/b", "\"a/b\""},
      {"\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
      // Both texts' combined example: tab, quote, backslash, U+001F, e-acute.
      {"\t\"\\\x1F" + kComposedE, "\"\\t\\\"\\\\\\u001f\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(c.in), c.out);
    // The length function must agree with the writer to the byte, quotes included: for 0x1F that
    // is 1 + 6 + 1 = 8.
    EXPECT_EQ(canonical_json_string_len(c.in), c.out.size());
  }
}

TEST(CanonicalJsonWriter, StringWriterDoesNotNormalise) {
  EXPECT_EQ(str(kDecomposedE), "\"" + kDecomposedE + "\"");
}

TEST(CanonicalJsonWriter, IllFormedUtf8BecomesReplacementCharacter) {
  const std::string bad = "a\xFF" "b\xC3";  // stray byte and truncated sequence
  EXPECT_EQ(str(bad), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_EQ(canonical_json_string_len(bad), str(bad).size());
  // One replacement for each byte, three in all: A0 can't follow ED in well-formed UTF-8, and
  // neither A0 nor 80 can start a character.
  EXPECT_EQ(str("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // encoded surrogate
  // Normalised and written as a list, the output is still strict JSON.
  JsonBuffer list;
  write_string_list_canonical_json(list, {bad, "e\xCC\x81\xFF"});
  StrictJsonReader r{list};
  // The strict reader refuses ill-formed UTF-8, so its accepting the list shows that both elements
  // were repaired.
  EXPECT_TRUE(parse_strict_json_value(r).has_value()) << list;
}

TEST(CanonicalJsonWriter, Integers) {
  EXPECT_EQ(u64(0), "0");
  EXPECT_EQ(u64(7), "7");
  EXPECT_EQ(u64(10), "10");
  EXPECT_EQ(u64(UINT64_MAX), "18446744073709551615");
}

TEST(CanonicalJsonWriter, SortedStringList) {
  using V = std::vector<std::string>;
  // Capital B (0x42) sorts before a (0x61) because bytes are compared without regard to case, and
  // the second "b" is dropped.
  EXPECT_EQ(sorted_string_list({"b", "a", "b", "B"}), (V{"B", "a", "b"}));
  EXPECT_EQ(sorted_string_list({"b", "a", "b", "ab"}), (V{"a", "ab", "b"}));
  EXPECT_EQ(sorted_string_list({"abc", "ab"}), (V{"ab", "abc"}));
  EXPECT_EQ(sorted_string_list({}), V{});
  // One normalised element for two spellings of one character.
  EXPECT_EQ(sorted_string_list({kDecomposedE, kComposedE}), (V{kComposedE}));
  // Unsigned bytes: ASCII before every non-ASCII character.
  EXPECT_EQ(sorted_string_list({kComposedE, "z"}), (V{"z", kComposedE}));
  // Byte order, not code-unit order: U+FF5E (EF BD 9E) before U+1F600 (F0 ...).
  EXPECT_EQ(sorted_string_list({"\xF0\x9F\x98\x80", "\xEF\xBD\x9E"}), (V{"\xEF\xBD\x9E", "\xF0\x9F\x98\x80"}));
}

TEST(CanonicalJsonWriter, ListsAndSets) {
  JsonBuffer out;
  write_string_list_canonical_json(out, {});
  EXPECT_EQ(out, "[]");
  // Emptied between calls so that each comparison sees the output of one write.
  out.clear();
  write_string_list_canonical_json(out, {kDecomposedE});
  EXPECT_EQ(out, "[\"" + kComposedE + "\"]");
  out.clear();
  write_string_list_canonical_json(out, {"b", "a", "b"});
  // A list keeps the caller's order and duplicates; the set written below from the same input does
  // not.
  EXPECT_EQ(out, "[\"b\",\"a\",\"b\"]");
  out.clear();
  write_string_set_canonical_json(out, {"b", "a", "b"});
  EXPECT_EQ(out, "[\"a\",\"b\"]");
}

TEST(CanonicalJsonWriter, Nfc) {
  EXPECT_EQ(normalize_nfc(kDecomposedE), kComposedE);
  EXPECT_EQ(normalize_nfc("plain"), "plain");
  // Hangul jamo compose; canonical reordering of marks.
  EXPECT_EQ(normalize_nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  // The marks are U+0323 (below) and U+0307 (above). NFC puts them into one fixed order, so either
  // input order gives the same bytes.
  EXPECT_EQ(normalize_nfc("a\xCC\xA3\xCC\x87"), normalize_nfc("a\xCC\x87\xCC\xA3"));
}

// --- Strict reader ---------------------------------------------------------

struct ReadOpts {
  uint32_t max_depth = 64;
  // When set, magnitudes up to the u64 maximum are taken, for negative numbers too; otherwise
  // numbers must fit i64.
  bool large = false;
};

// Starts a new reader for each text, so no position or depth carries over. It doesn't look at what
// follows the value, so a text counts as refused only if reading the value itself fails.
std::expected<StrictJsonValue, StrictJsonError> read(std::string_view text, ReadOpts o = {}) {
  StrictJsonReader r{text};
  r.max_depth = o.max_depth;
  r.allow_large_unsigned = o.large;
  return parse_strict_json_value(r);
}

// Magnitude and sign are kept apart, so minus zero stays distinct from zero and the i64 minimum is
// held as 9223372036854775808 with the sign set.
StrictJsonValue num(uint64_t m, bool neg = false) { return StrictJsonValue{StrictJsonNumber{m, neg}}; }

// Number cases lie one past a limit: 9223372036854775808 is 2^63, just above i64, and
// 18446744073709551616 is 2^64, refused even with large numbers allowed. A fraction or exponent
// fails the whole number instead of ending it early. Surrogate escapes are refused even as a
// proper pair, so such characters have to stand as raw UTF-8.
TEST(CanonicalStrictReader, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    ReadOpts opts;
  } cases[] = {
      {"empty", "", {}},
      {"whitespace only", " \t\r\n", {}},
      {"form feed is not whitespace", "\f1", {}},
      {"bad start byte", "x", {}},
      {"plus sign", "+1", {}},
      {"leading full stop", ".5", {}},
      {"lone minus", "-", {}},
      {"minus then letter", "-a", {}},
      {"fraction", "1.0", {}},
      {"exponent lower", "1e3", {}},
      {"exponent upper", "1E3", {}},
      {"exponent after zero", "0e0", {}},
      {"above i64", "9223372036854775808", {}},
      {"below i64", "-9223372036854775809", {}},
      {"above u64", "18446744073709551616", {64, true}},
      {"above u64 negative", "-18446744073709551616", {64, true}},
      {"truncated true", "tru", {}},
      {"truncated false", "fals", {}},
      {"truncated null", "nul", {}},
      {"capital literal", "True", {}},
      {"unterminated string", "\"abc", {}},
      {"unterminated escape", "\"\\", {}},
      {"bad escape", "\"\\x\"", {}},
      {"escaped apostrophe", "\"\\'\"", {}},
      {"short unicode escape", "\"\\u12\"", {}},
      {"non-hex unicode escape", "\"\\u12g4\"", {}},
      {"high surrogate escape", "\"\\uD83D\"", {}},
      {"low surrogate escape", "\"\\uDE00\"", {}},
      {"surrogate pair escape", "\"\\uD83D\\uDE00\"", {}},
      {"invalid utf8 byte", "\"\xFF\"", {}},
      {"overlong utf8", "\"\xC0\xAF\"", {}},
      {"raw encoded surrogate", "\"\xED\xA0\x80\"", {}},
      {"truncated utf8", "\"\xE2\x82\"", {}},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", {}},
      {"unterminated array", "[1,2", {}},
      {"unterminated object", "{\"a\":1", {}},
      {"array trailing comma", "[1,]", {}},
      {"object trailing comma", "{\"a\":1,}", {}},
      {"array missing comma", "[1 2]", {}},
      {"array leading comma", "[,1]", {}},
      {"missing colon", "{\"a\" 1}", {}},
      {"non-string key", "{1:2}", {}},
      {"single-quoted key", "{'a':1}", {}},
      {"missing value", "{\"a\":}", {}},
      {"depth 65 arrays", std::string(65, '[') + std::string(65, ']'), {}},
      {"depth 9 with limit 8", std::string(9, '[') + std::string(9, ']'), {8, true}},
      {"depth 65 objects", [] {
         // Nests 65 objects around the number 1, one level more than the default limit.
         std::string s;
         for (int i = 0; i < 65; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(65, '}');
         return s;
       }(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read(c.text, c.opts).has_value()) << c.name;
  }
}

// The reader takes more than the writer would produce: leading zeros, spaces, upper-case hex
// escapes, and raw control bytes inside strings. The depth cases sit exactly on the limit, so 64
// levels pass where 65 fail above.
TEST(CanonicalStrictReader, Accepts) {
  struct Case {
    const char* name;
    std::string text;
    StrictJsonValue want;
    ReadOpts opts;
  } cases[] = {
      {"leading zeros", "007", num(7), {}},
      {"minus zero", "-0", num(0, true), {}},
      {"i64 max", "9223372036854775807", num(9223372036854775807ULL), {}},
      {"i64 min", "-9223372036854775808", num(9223372036854775808ULL, true), {}},
      {"u64 max with flag", "18446744073709551615", num(UINT64_MAX), {64, true}},
      {"negative u64 max with flag", "-18446744073709551615", num(UINT64_MAX, true), {64, true}},
      {"i64 max plus one with flag", "9223372036854775808", num(9223372036854775808ULL), {64, true}},
      {"escaped e-acute", "\"\\u00e9\"", StrictJsonValue{std::string("\xC3\xA9")}, {}},
      {"upper-case hex escape", "\"\\u00E9\"", StrictJsonValue{std::string("\xC3\xA9")}, {}},
      {"escaped nul", "\"\\u0000\"", StrictJsonValue{std::string("\0", 1)}, {}},
      {"all simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", StrictJsonValue{std::string("\"\\/\b\f\n\r\t")}, {}},
      {"raw emoji", "\"\xF0\x9F\x98\x80\"", StrictJsonValue{std::string("\xF0\x9F\x98\x80")}, {}},
      {"raw tab and line feed", "\"a\tb\nc\"", StrictJsonValue{std::string("a\tb\nc")}, {}},
      {"raw control byte", "\"\x01\"", StrictJsonValue{std::string("\x01")}, {}},
      {"numbers without spaces", "[1,2]", StrictJsonValue{StrictJsonValue::Array{num(1), num(2)}}, {}},
      {"spaced array", " [ 1 , 2 ] ", StrictJsonValue{StrictJsonValue::Array{num(1), num(2)}}, {}},
      {"empty containers", "[[],{}]",
       StrictJsonValue{StrictJsonValue::Array{StrictJsonValue{StrictJsonValue::Array{}},
                                              StrictJsonValue{StrictJsonValue::Object{}}}},
       {}},
      {"null", "null", StrictJsonValue{StrictJsonNull{}}, {}},
      {"depth 64", std::string(64, '[') + std::string(64, ']'), {}, {}},
      {"depth 8 with limit 8", std::string(8, '[') + std::string(8, ']'), {}, {8, true}},
  };
  for (const auto& c : cases) {
    auto v = read(c.text, c.opts);
    ASSERT_TRUE(v.has_value()) << c.name;
    // The depth cases carry an empty expected value and are checked for acceptance only. They are
    // picked out by the start of their name, so a new case whose name begins with "depth" skips
    // the comparison too.
    if (std::string_view(c.name).starts_with("depth")) continue;
    EXPECT_EQ(*v, c.want) << c.name;
  }
}

// The reader keeps repeated keys as separate members instead of refusing or merging them, so a
// caller that wants unique keys has to check for itself. Lookup returns a pointer to the first
// match, here the value 1, or null when the key is absent.
TEST(CanonicalStrictReader, DuplicateKeysKeptInOrderFirstWinsOnLookup) {
  auto v = read("{\"a\":1,\"b\":true,\"a\":2}");
  ASSERT_TRUE(v);
  const auto& m = v->as_object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "a");
  EXPECT_EQ(m[2].first, "a");
  EXPECT_EQ(m[2].second, num(2));
  ASSERT_NE(find_member(m, "a"), nullptr);
  EXPECT_EQ(*find_member(m, "a"), num(1));
  EXPECT_EQ(find_member(m, "c"), nullptr);
}

TEST(CanonicalStrictReader, PositionAfterValueAndTrailingBytesLeftToCaller) {
  StrictJsonReader r{"true false"};
  auto v = parse_strict_json_value(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, StrictJsonValue{true});
  // Stops right after the four bytes of "true", on the space. Text after a value is no error here,
  // so a caller that wants exactly one value must check the position.
  EXPECT_EQ(r.pos, 4u);
  // A literal is recognised by its bytes alone.
  StrictJsonReader n{"nullx"};
  ASSERT_TRUE(parse_strict_json_value(n));
  EXPECT_EQ(n.pos, 4u);
  // A number stops at a non-digit that is not a fraction or exponent.
  StrictJsonReader k{"12]"};
  ASSERT_TRUE(parse_strict_json_value(k));
  EXPECT_EQ(k.pos, 2u);
  // Depth is restored after a container.
  StrictJsonReader d{"[[1]] [2]"};
  ASSERT_TRUE(parse_strict_json_value(d));
  // Two levels were open at the deepest point. If closing them did not bring the count back to 0,
  // a reader used for several values in turn would run into max_depth.
  EXPECT_EQ(d.depth, 0u);
}

TEST(CanonicalStrictReader, ScanString) {
  StrictJsonReader r{"\"a\\nb\":"};
  auto s = scan_strict_json_string(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\nb");
  // The six bytes are the two quotes, a, the backslash, n and b, so the reader now stands on the
  // colon. The decoded text has only three.
  EXPECT_EQ(r.pos, 6u);
  // Without an opening quote there is no string to scan, so the call fails.
  StrictJsonReader no{"abc"};
  EXPECT_FALSE(scan_strict_json_string(no));
}

}  // namespace
}  // namespace zuvo
