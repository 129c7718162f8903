// A frontmatter value with line breaks is written in one line and read back
// as it was given, so a later compare-and-set on it matches; values stored
// before in double quotes keep their reading.
#include <gtest/gtest.h>

#include <string>

#include "core/plugins/notes/frontmatter.h"

namespace zuvo::notes {
namespace {

TEST(NoteFieldNewline, ValuesWithLineBreaksRoundTrip) {
  const std::string note = "---\ntitle: Plan\nstatus: open\n---\n# Plan\n";
  for (const std::string value : {"two\nlines", "carriage\rreturn", "dos\r\nline", "\nleading break",
                                  "next\xC2\x85line", "line\xE2\x80\xA8separator", "para\xE2\x80\xA9separator",
                                  "a \"quote\" and a \\ backslash\nthen a break", "a backslash then n: \\n"}) {
    SCOPED_TRACE(value);
    auto patched = patch_field_guarded(note, "status", value, "open");
    ASSERT_TRUE(patched.text);
    EXPECT_EQ(read_frontmatter_scalar(*patched.text, "status"), value);
    EXPECT_EQ(read_frontmatter_scalar(*patched.text, "title"), "Plan") << "the other keys stay";
    auto again = patch_field_guarded(*patched.text, "status", "done", value);
    ASSERT_TRUE(again.text) << "the compare-and-set matches the value it wrote";
    EXPECT_EQ(*again.text, "---\ntitle: Plan\nstatus: done\n---\n# Plan\n");
  }
}

TEST(NoteFieldNewline, StoredDoubleQuotedValuesKeepTheirReading) {
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {"key: \"a \\\"b\\\" c\"", "a \"b\" c"},
      {"key: \"C:\\\\notes\\\\x\"", "C:\\notes\\x"},
      {"key: \"\\t and \\z stand for themselves\"", "t and z stand for themselves"},
      {"key: \"two\\nlines\" # a comment", "two\nlines"},
      {"key: 'single \\n stays'", "single \\n stays"},
      {"key: plain \\n stays", "plain \\n stays"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_frontmatter_scalar("---\n" + std::string(c.line) + "\n---\n", "key"), c.value) << c.line;
  EXPECT_FALSE(read_frontmatter_scalar("---\nkey: \"ends in a backslash\\\n---\n", "key"));
}

}  // namespace
}  // namespace zuvo::notes
