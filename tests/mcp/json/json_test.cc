// The server's own JSON reader and writer, its White_Space trim and the
// UTF-8 check it shares with the local sockets.
#include "mcp/json.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/ipc/utf8_check.h"

namespace zuvo::mcp {
namespace {

std::string round_trip(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return "<refused>";
  auto out = write_json(*v);
  return out ? *out : "<unwritable>";
}

TEST(McpJsonReader, WritesCompactSortedAndKeepsNumbersAsWritten) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"( {"b" : 1, "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {"1.0", "1.0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"-1.5E+300", "-1.5E+300"},
      {R"({"Z":1,"a":2,"_":3,"é":4})", R"({"Z":1,"_":3,"a":2,"é":4})"},  // byte order
      {R"("\u00e9\ud83d\ude00\/")", "\"é😀/\""},
      {R"("\b\f\n\r\t\u0001\u001f\u007f")", R"("\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {R"("quote \" and \\")", R"("quote \" and \\")"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(McpJsonReader, RefusesWhatIsNotExactlyOneValue) {
  const std::string_view bad[] = {
      "",
      "{} {}",
      R"({"a":1)",
      R"({"a":1,})",
      "[1,]",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "tru",
      "NaN",
      R"("raw)" "\n" R"(line")",
      R"("\x")",
      R"("\ud800")",          // lone high surrogate
      R"("\udc00")",          // lone low surrogate
      R"("\ud800\u0041")",    // high surrogate without its pair
      "\"\xC3\x28\"",         // ill-formed UTF-8 in a string
      R"({"id":1,"id":2})",   // one name twice
      "\xC2\xA0{}",            // no-break space is not JSON white space
  };
  for (auto text : bad) EXPECT_FALSE(parse_json(text)) << text;
}

TEST(McpJsonReader, NestsAtMost127Levels) {
  const auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
  };
  EXPECT_TRUE(parse_json(nested(127, '[', ']')));
  EXPECT_FALSE(parse_json(nested(128, '[', ']')));
  std::string objects;
  for (int k = 0; k < 127; ++k) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json(objects));
  EXPECT_FALSE(parse_json("[" + objects + "]"));
}

TEST(McpJsonWriter, RefusesWhatCannotBeEncoded) {
  EXPECT_FALSE(write_json(Json(std::string("\xFF"))));
  EXPECT_FALSE(write_json(Json(JsonNumber{"1.0.0"})));
  EXPECT_FALSE(write_json(Json::object({{std::string("\xC0\x80"), Json(true)}})));
}

TEST(McpWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x80\xE3\x80\x80", "x"},  // U+0085, U+00A0, U+2000, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},                  // U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                  // nor is the byte-order mark
      {"a b", "a b"},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(McpUtf8, AcceptsWellFormedSequencesOnly) {
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::is_valid_utf8(c.text), c.ok) << c.text;
  EXPECT_EQ(ipc::lossy_utf8("a\xFF\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace zuvo::mcp
