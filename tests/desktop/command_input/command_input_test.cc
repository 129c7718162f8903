// Hostile command lines through zuvo_headless: each one answers an error
// record, and the process lives on to answer the next line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/headless_driver.h"

namespace zuvo::headless_test {
namespace {

// Answers ok (false on a fresh profile) when it runs at all.
const std::string kProbe = R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","window":"main"})";

// The brackets balance, so nested_args(3) puts [[[]]] under "args": the text is well-formed JSON
// and depth is the only ground for refusing it. The object around it adds one more level.
std::string nested_args(size_t levels) {
  return R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","args":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

struct HostileLine {
  const char* name;
  // Held as a std::string because some cases carry NUL bytes, which a plain C string would cut
  // short.
  std::string line;
  // Matched with starts_with, so whatever the message says after this text, such as the depth
  // limit, is not pinned.
  std::string error_prefix;
};

TEST(CommandInputHeadless, HostileLinesAnswerAnErrorAndTheNextLineRuns) {
  const std::vector<HostileLine> cases = {
      {"nesting 10,000 levels", nested_args(10'000), "invalid invocation: nested deeper than"},
      {"nesting 50,000 levels", nested_args(50'000), "invalid invocation: nested deeper than"},
      {"nesting 200,000 levels", nested_args(200'000), "invalid invocation: nested deeper than"},
      {"objects nested 50,000 levels",
       R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","args":)" + [] {
         // The same depth made of objects: two rounds would give {"a":{"a":0}}. The 0 is there
         // because the innermost key needs a value to stay valid JSON.
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += R"({"a":)";
         return s + "0" + std::string(50'000, '}');
       }() + "}",
       "invalid invocation: nested deeper than"},
      {"window a number",
       R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","window":5})",
       "invalid invocation: \"window\" must be a text"},
      {"window an object",
       R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","window":{"label":"main"}})",
       "invalid invocation: \"window\" must be a text"},
      {"origin not a text",
       R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","origin":true})",
       "invalid invocation: \"origin\" must be a text"},
      {"NUL after the object", kProbe + std::string("\0", 1), "invalid invocation: expected an object"},
      {"NUL then more bytes", kProbe + std::string("\0garbage", 8), "invalid invocation: expected an object"},
  };
  fs::path root = make_root("command-input");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lines go to one run, so the probe's answer comes from the process that has just refused
    // the hostile line.
    auto out = answers_of(run_lines(root, {c.line, kProbe}));
    // Fatal, because out[0] and out[1] are indexed below; a process that died on the first line
    // would leave fewer than two answers.
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[0].contains("error")) << out[0].dump();
    ASSERT_TRUE(out[0]["error"].is_string()) << out[0].dump();
    EXPECT_TRUE(out[0]["error"].get<std::string>().starts_with(c.error_prefix)) << out[0].dump();
    EXPECT_EQ(out[1], json({{"ok", false}}));
  }
  fs::remove_all(root);
}

TEST(CommandInputHeadless, NestingWithinTheCapStillReachesTheCommand) {
  // Brackets inside a string do not count as nesting.
  fs::path root = make_root("command-input");
  // The arrays under "x" are real nesting within the cap, while the 5,000 unmatched brackets under
  // "y" are string content. A depth count that ignored quotes would refuse this line.
  auto out = answers_of(run_lines(
      root, {R"({"cmd":"plugin:diagnostics|diagnostic_log_enabled_get","args":{"x":[[[[[[[[]]]]]]]],"y":")" +
                 std::string(5'000, '[') + R"("}})"}));
  ASSERT_EQ(out.size(), 1u);
  // The fresh profile's false shows that the command itself ran, not merely that the text was
  // parsed.
  EXPECT_EQ(out[0], json({{"ok", false}}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::headless_test
